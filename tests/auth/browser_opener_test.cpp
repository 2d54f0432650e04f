// The browser opener against stand-ins for xdg-open with a real one's manners: one that
// leaves a browser behind holding every descriptor it had, one that stays in the
// foreground of the browser it started, one that fails, and targets that look like options.
#include "support/temp_dir.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/platform/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder with an "xdg-open" of the given body, first on PATH while it lives.
class StandIn {
public:
    explicit StandIn(const std::string& body) {
        fs::create_directories(bin_);
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n" << body;
        ::chmod((bin_ / "xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    ~StandIn() {
        ::setenv("PATH", old_path_.c_str(), 1);
        for (int pid : pids())
            if (pid > 0) ::kill(pid, SIGKILL);
    }
    fs::path file(const std::string& name) const { return dir_.path() / name; }
    // Pids the stand-in wrote to "pids" (the programs it left behind).
    std::vector<int> pids() const {
        std::istringstream in(read_text(file("pids")));
        std::vector<int> out;
        for (int pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }

private:
    support::TempDir dir_{"zorva-opener"};
    fs::path bin_ = dir_.path() / "bin";
    std::string old_path_;
};

bool alive(int pid) { return ::kill(pid, 0) == 0; }

std::string link_of(int pid, int fd) {
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec).string();
}

}  // namespace

// The browser left behind keeps xdg-open's descriptors, so those must be nothing of ours:
// /dev/null for its streams, no descriptor we hold (an inheritable pipe here), another
// session. Begin must not wait for it, and it must outlive the call.
TEST(BrowserOpener, ABrowserLeftBehindHoldsNothingOfOursAndIsNotWaitedFor) {
    int ours[2];
    ASSERT_EQ(::pipe(ours), 0);  // inheritable on purpose: the opener must close it
    StandIn stand_in("printf '%s\\n' \"$1\" > \"$(dirname \"$0\")/../opened\"\n"
                     "sleep 30 &\n"
                     "echo $! > \"$(dirname \"$0\")/../pids\"\n"
                     "exit 0\n");
    auto open = auth::xdg_browser_opener();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(open("https://id.example/authorize?state=s"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // it used to take 30 s
    EXPECT_EQ(read_text(stand_in.file("opened")), "https://id.example/authorize?state=s\n");
    auto pids = stand_in.pids();
    ASSERT_EQ(pids.size(), 1u);
    int browser = pids[0];
    EXPECT_TRUE(alive(browser));
    for (int fd : {0, 1, 2}) EXPECT_EQ(link_of(browser, fd), "/dev/null") << "stream " << fd;
    std::string pipe_read = link_of(::getpid(), ours[0]);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(browser) / "fd", ec))
        EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), pipe_read) << "the browser holds our pipe";
    EXPECT_NE(::getsid(browser), ::getsid(0));
    EXPECT_NE(::getpgid(browser), ::getpgid(0));
    ::close(ours[0]);
    ::close(ours[1]);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(alive(browser)) << "nothing the opener started may be killed";
}

// xdg-open's generic path runs the browser in its foreground: past the deadline it counts as
// handed on and is left running, not killed.
TEST(BrowserOpener, AnOpenerStillRunningAtItsDeadlineIsLeftRunning) {
    StandIn stand_in("echo $$ > \"$(dirname \"$0\")/../pids\"\nexec sleep 30\n");
    auto opener = platform::make_xdg_opener("xdg-open", 300ms);
    EXPECT_TRUE(opener->open("https://id.example/"));
    auto pids = stand_in.pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(alive(pids[0]));
}

TEST(BrowserOpener, FailuresAndRefusals) {
    StandIn stand_in("echo \"$@\" >> \"$(dirname \"$0\")/../ran\"\nexit 3\n");
    auto open = auth::xdg_browser_opener();
    EXPECT_FALSE(open("https://id.example/"));  // status 3
    EXPECT_FALSE(open("http://id.example/"));   // not https: never run
    auto opener = platform::make_xdg_opener();
    EXPECT_FALSE(opener->open("--help"));
    EXPECT_FALSE(opener->open(""));
    EXPECT_FALSE(opener->open(std::string_view("/tmp\0x", 6)));
    EXPECT_EQ(read_text(stand_in.file("ran")), "https://id.example/\n");
    EXPECT_FALSE(platform::make_xdg_opener("zorva-no-such-opener")->open("https://id.example/"));
}
