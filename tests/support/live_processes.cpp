/*
 * Answers questions about processes from Linux's /proc and from signal and wait calls. The
 * listing, the liveness check and the session lookup share one file reader, and treat a process
 * that ended midway as absent.
 */
#include "support/live_processes.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>

namespace support {

std::string read_proc_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A failed read drops what was already gathered, so callers get the whole file or an empty
        // string, not a part.
        if (n < 0) {
            out.clear();
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<int> live_processes_where(const std::function<bool(const std::filesystem::path& proc)>& keep) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::string stat = read_proc_file(entry.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or ")", so the last
        // ")" is the one to count from. In "12 (a) b) S 1" the state S lies two characters after
        // it.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        if (keep(entry.path())) found.push_back(pid);
    }
    return found;
}

size_t live_processes_naming(const std::string& needle) {
    return live_processes_where([&](const std::filesystem::path& proc) {
               return read_proc_file(proc / "cmdline").find(needle) != std::string::npos;
           }).size();
}

bool process_gone(int pid) {
    // Signal 0 only probes. A refusal other than ESRCH, such as EPERM, means the process exists.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

int session_of(int pid) {
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    // After the name: state, parent, group, session.
    int sid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %d", &sid) != 1) return 0;
    return sid;
}

bool process_gone_soon(int pid) {
    for (int i = 0; i < 200; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop sleeps 200 times 10 ms; this last look covers the final sleep.
    return process_gone(pid);
}

bool no_children_left() {
    // WNOWAIT leaves an ended child unreaped for its owner to collect, and WNOHANG keeps running
    // children from blocking the call. ECHILD is the answer that means there are none.
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

}  // namespace support
