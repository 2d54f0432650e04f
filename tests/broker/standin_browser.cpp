// A stand-in for the managed browser: it writes down the descriptors it was given (each
// with what it leads to) and its arguments into its profile folder, announces a DevTools
// endpoint there and stays until killed. With ZORVA_STANDIN_EXIT set it ends at once,
// announcing nothing, as a browser that cannot start.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (std::getenv("ZORVA_STANDIN_EXIT")) return 3;
    std::string profile;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--user-data-dir=")) profile = arg.substr(16);
    }
    if (profile.empty()) return 2;
    {
        std::ofstream args(profile + "/args.txt");
        for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    }
    std::string listing;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (dirent* entry = ::readdir(fds)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == own) continue;
            char target[4096];
            ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
            listing += name + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")) + "\n";
        }
        ::closedir(fds);
    }
    std::ofstream(profile + "/fds.txt") << listing;
    std::ofstream(profile + "/DevToolsActivePort") << "9222\n/devtools/browser/standin\n";
    ::sleep(60);
    return 0;
}
