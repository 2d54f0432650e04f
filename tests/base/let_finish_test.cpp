// A run let finish (a git that writes the user's repository) keeps its deadline whether or
// not we live: its watchdog ends it there by SIGTERM, so that it can remove its own lock
// files, and by SIGKILL after the grace when it does not go. Nothing of ours stays open in
// the watchdog, and the watchdog ends as its run does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


base::ProcessSpec let_finish(std::string script, std::chrono::milliseconds deadline) {
    base::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.outlives_us = true;
    spec.timeout = deadline;
    return spec;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool appears_within(const fs::path& path, std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (!read_file(path).empty() && read_file(path).back() == '\n') return true;
    return false;
}

// A stand-in for git that holds a lock of the repository and removes it on SIGTERM, as git
// does; with IGNORE it ignores SIGTERM, as a process stuck where no signal is taken would.
std::string lock_holder(const fs::path& folder, bool ignore) {
    const std::string lock = (folder / "index.lock").string();
    std::string script = "echo $$ > '" + (folder / "pid").string() + ".tmp'; mv '" + (folder / "pid").string() +
                         ".tmp' '" + (folder / "pid").string() + "'; : > '" + lock + "'; ";
    script += ignore ? "trap '' TERM; " : "trap 'rm -f \"" + lock + "\"; exit 143' TERM; ";
    // The sleep is a child in the run's group: it is ended with it.
    return script + "while :; do sleep 1; done";
}

// A run that holds its lock for two seconds, then removes it and says it is done.
std::string slow_lock_holder(const fs::path& folder, const std::string& name) {
    const std::string lock = (folder / (name + ".lock")).string();
    return ": > '" + lock + "'; : > '" + (folder / (name + ".began")).string() + "'; sleep 2; rm -f '" + lock +
           "'; : > '" + (folder / (name + ".done")).string() + "'";
}

// The rigs: this test program started again as a program of its own, which does one thing
// before any test runs and exits. The first starts a hanging run let finish and waits for
// it, to be SIGKILLed meanwhile; the second starts two at once, each holding a lock of its
// own (a merge's, a branch deletion's), and then ends as the program's every way out does.
constexpr const char* kHangingRigVariable = "ZORVA_LET_FINISH_HANGING_RIG";
constexpr const char* kEndingRigVariable = "ZORVA_LET_FINISH_ENDING_RIG";

const bool kRig = [] {
    if (const char* folder = std::getenv(kHangingRigVariable)) {
        base::become_child_subreaper();
        (void)base::run_process(let_finish(lock_holder(folder, true), 1500ms));
        std::_Exit(0);
    }
    if (const char* folder = std::getenv(kEndingRigVariable)) {
        base::become_child_subreaper();
        for (const char* name : {"merge", "branch"})
            std::thread([folder, name] { (void)base::run_process(let_finish(slow_lock_holder(folder, name), 30s)); })
                .detach();
        for (const char* name : {"merge", "branch"})
            while (!fs::exists(fs::path(folder) / (std::string(name) + ".began"))) std::this_thread::sleep_for(5ms);
        base::end_all_children();
        std::_Exit(0);
    }
    return false;
}();

pid_t start_rig(const char* variable, const fs::path& folder) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(variable, folder.c_str(), 1);
        ::execl("/proc/self/exe", "let_finish_rig", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(LetFinish, ItsDeadlineEndsItBySigtermSoItsLockGoes) {
    support::TempDir dir;
    const auto started = Clock::now();
    auto result = base::run_process(let_finish(lock_holder(dir.path(), false), 500ms));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->success());
    EXPECT_EQ(result->exit_code, 143) << "it took SIGTERM and ended by itself";
    EXPECT_FALSE(fs::exists(dir.path() / "index.lock"));
    EXPECT_LT(Clock::now() - started, 500ms + base::kLetFinishGrace);
    EXPECT_TRUE(support::process_gone(std::stoi(read_file(dir.path() / "pid"))));
    EXPECT_TRUE(support::no_children_left()) << "the watchdog ends with its run";
}

TEST(LetFinish, OneThatIgnoresSigtermIsKilledAfterTheGrace) {
    support::TempDir dir;
    const auto started = Clock::now();
    auto result = base::run_process(let_finish(lock_holder(dir.path(), true), 300ms));
    const auto took = Clock::now() - started;
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_GE(took, 300ms + base::kLetFinishGrace);
    EXPECT_LT(took, 300ms + base::kLetFinishGrace + 2s);
    EXPECT_TRUE(support::process_gone(std::stoi(read_file(dir.path() / "pid"))));
    EXPECT_TRUE(support::no_children_left());
}

TEST(LetFinish, OneThatFinishesInTimeTellsItsStatusAndOneThatCannotStartFails) {
    auto finished = base::run_process(let_finish("exit 7", 10s));
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_FALSE(finished->timed_out);
    EXPECT_EQ(finished->exit_code, 7);
    base::ProcessSpec missing = let_finish("", 10s);
    missing.program = "/nonexistent/git";
    auto refused = base::run_process(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errno_value, ENOENT);
    EXPECT_TRUE(support::no_children_left());
}

TEST(LetFinish, TheRunAndItsWatchdogHoldNothingOfOurs) {
    // A descriptor of ours left open (a data folder's lock, a pipe a reader waits on) would
    // outlive us in the watchdog.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // inherited by a plain fork, not close-on-exec
    support::TempDir dir;
    const fs::path seen = dir.path() / "fds";
    auto result = base::run_process(let_finish("ls /proc/$PPID/fd > '" + seen.string() + "'", 10s));
    ASSERT_TRUE(result) << result.error().message;
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(read_file(seen), "0\n1\n2\n3\n") << "the watchdog keeps its three streams and its report";
}

TEST(LetFinish, AHangingRunIsGoneWithinItsDeadlineAndTheGraceAfterWeAreKilled) {
    support::TempDir dir;
    const auto started = Clock::now();
    const pid_t us = start_rig(kHangingRigVariable, dir.path());
    ASSERT_GT(us, 0);
    ASSERT_TRUE(appears_within(dir.path() / "pid", 10s));
    const pid_t run = std::stoi(read_file(dir.path() / "pid"));
    ::kill(us, SIGKILL);
    int status = 0;
    ::waitpid(us, &status, 0);
    EXPECT_FALSE(support::process_gone(run)) << "the run is let finish";
    // The watchdog went to a reaper above us: the run's end is looked for, not waited for.
    bool gone = false;
    const auto limit = started + 1500ms + base::kLetFinishGrace + 1s;
    while (!gone && Clock::now() < limit + 2s) {
        gone = support::process_gone(run);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_LT(Clock::now(), limit) << "gone within its deadline and the grace";
    EXPECT_TRUE(fs::exists(dir.path() / "index.lock")) << "it ignored SIGTERM and was killed";
}

TEST(LetFinish, TheProgramsEndingLeavesRunsLetFinishToFinish) {
    support::TempDir dir;
    const pid_t us = start_rig(kEndingRigVariable, dir.path());
    ASSERT_GT(us, 0);
    int status = 0;
    ::waitpid(us, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* name : {"merge", "branch"}) {
        SCOPED_TRACE(name);
        const fs::path done = dir.path() / (std::string(name) + ".done");
        for (auto end = Clock::now() + 10s; !fs::exists(done) && Clock::now() < end;) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(done)) << "it ran to its end";
        EXPECT_FALSE(fs::exists(dir.path() / (std::string(name) + ".lock")));
    }
}

}  // namespace
