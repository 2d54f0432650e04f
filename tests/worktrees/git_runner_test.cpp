/*
 * Checks how git processes are started, watched and stopped, and how their output, exit codes and
 * environment are handled. Tests of the process itself put a shell script in git's place through
 * resolve_git_executable, whose result is shared by the whole process and so has to be restored
 * afterwards. Tests of the configuration guard either parse a prepared listing or count the runs
 * of a real git, and the concurrency test runs real git from several threads. Tests that kill a
 * child have the script write its pid to a file, then ask the system whether that process is gone.
 */
#include "quenox/git/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "async_run.hpp"
#include "support/counting_git.hpp"
#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::WorktreeGitCommand;
using quenox::WorktreeGitError;
using Kind = WorktreeGitError::Kind;
using namespace std::chrono_literals;

// A stand-in "git" first on the runner's search path: a shell script per test.
class Runner : public ::testing::Test {
protected:
    void TearDown() override {
        // Runs even when an ASSERT ends a test early, so neither the fake git nor a redirecting
        // variable reaches later tests, some of which run real git in this same process.
        const char* path = std::getenv("PATH");
        quenox::resolve_git_executable(path ? path : "");
        ::unsetenv("GIT_DIR");
        ::unsetenv("GIT_WORK_TREE");
    }

    // May be called again within a test to swap the script, since the path stays the same. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void fake_git(const std::string& body) {
        auto script = dir_.write("bin/git", "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the script could not be started as a program.
        fs::permissions(script, fs::perms::owner_all);
        // The search path is the bin folder alone, so the real git cannot be picked up by mistake.
        ASSERT_EQ(quenox::resolve_git_executable((dir_ / "bin").string()), script);
    }

    fs::path pid_file() const { return dir_ / "pid"; }

    // The fake's pid, once it has written it.
    pid_t wait_for_pid() const {
        // Waits up to about 5 seconds, 500 tries of 10 ms. Callers must check for the 0 returned
        // on failure before using it: kill with pid 0 addresses the caller's own process group,
        // not a child.
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(pid_file());
            pid_t pid = 0;
            // The shell creates the file before echo fills it, so an empty read means "try again".
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    // Gone means neither running nor a zombie: kill(pid, 0) still succeeds on a zombie.
    static bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

    support::TempDir dir_;
};

// Text after the last newline is dropped: "a\nb\nc" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

TEST_F(Runner, FixedOptionsEnvironmentAndWorkingDirectory) {
    // Each argument gets its own line, so one containing a space can be told from two. ${v-unset}
    // without a colon prints "unset" only for a variable that does not exist; one set to an empty
    // string would show as empty and fail the comparison.
    fake_git(R"sh(for a in "$@"; do echo "arg:$a"; done
echo "pwd:$(pwd)"
for v in LANG LC_ALL GIT_TERMINAL_PROMPT GIT_PAGER GIT_OPTIONAL_LOCKS GIT_CONFIG_NOSYSTEM GIT_DIR GIT_WORK_TREE \
         GIT_EXEC_PATH GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT GIT_CONFIG_KEY_0 GIT_TRACE GIT_TRACE2_EVENT \
         GIT_TRACE_PACKET GIT_EXTERNAL_DIFF GIT_CONFIG HOME; do
  eval "echo env:$v=\${$v-unset}"
done)sh");
    // A parent environment that would redirect git, bring in programs or have it write traces.
    const std::vector<std::pair<const char*, const char*>> polluted = {
        {"GIT_DIR", "/elsewhere/.git"}, {"GIT_WORK_TREE", "/elsewhere"}, {"GIT_EXEC_PATH", "/tmp/evil"},
        {"GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp/evil'"}, {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_TRACE", "/tmp/trace"}, {"GIT_TRACE2_EVENT", "/tmp/t2"},
        {"GIT_TRACE_PACKET", "1"}, {"GIT_EXTERNAL_DIFF", "/tmp/evil"}, {"GIT_CONFIG", "/dev/null"}};
    for (auto [name, value] : polluted) ::setenv(name, value, 1);
    fs::create_directories(dir_ / "work");
    auto out = async_run::run(quenox::run_git_cli(WorktreeGitCommand(dir_ / "work")));
    // Cleared before the ASSERT below, which could otherwise return with the variables still set
    // for later tests.
    for (auto [name, value] : polluted) ::unsetenv(name);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->status, 0u);
    // The order matters, as the whole output is compared: the fixed option, then a "-c" pair per
    // engine setting, then the lines for the folder and the variables in the script's order.
    std::vector<std::string> expected{"arg:-c", "arg:core.quotePath=false"};
    for (const auto& setting : quenox::engine_git_settings()) {
        expected.push_back("arg:-c");
        expected.push_back("arg:" + setting);
    }
    // HOME is passed through unchanged, and "unset" mirrors what the script prints when there is
    // none.
    const char* home = std::getenv("HOME");
    for (const std::string& line :
         {"pwd:" + (dir_ / "work").string(), std::string("env:LANG=C"), std::string("env:LC_ALL=C"),
          std::string("env:GIT_TERMINAL_PROMPT=0"), std::string("env:GIT_PAGER=cat"),
          std::string("env:GIT_OPTIONAL_LOCKS=0"), std::string("env:GIT_CONFIG_NOSYSTEM=1"),
          std::string("env:GIT_DIR=unset"), std::string("env:GIT_WORK_TREE=unset"),
          std::string("env:GIT_EXEC_PATH=unset"), std::string("env:GIT_CONFIG_PARAMETERS=unset"),
          std::string("env:GIT_CONFIG_COUNT=unset"), std::string("env:GIT_CONFIG_KEY_0=unset"),
          std::string("env:GIT_TRACE=unset"), std::string("env:GIT_TRACE2_EVENT=unset"),
          std::string("env:GIT_TRACE_PACKET=unset"), std::string("env:GIT_EXTERNAL_DIFF=unset"),
          std::string("env:GIT_CONFIG=unset"),
          std::string("env:HOME=") + (home ? home : "unset")})
        expected.push_back(line);
    EXPECT_EQ(lines_of(out->stdout_bytes), expected);

    auto with_args = async_run::run(quenox::run_git_cli(WorktreeGitCommand(dir_ / "work").arg("status").arg("-- x")));
    // Skips the fixed options: two lines for core.quotePath and two per engine setting, so with 3
    // settings the caller's first argument is at index 8.
    const size_t first = 2 + 2 * quenox::engine_git_settings().size();
    EXPECT_EQ(lines_of(with_args->stdout_bytes)[first], "arg:status");
    // The space does not split the argument, so no shell takes the command line apart.
    EXPECT_EQ(lines_of(with_args->stdout_bytes)[first + 1], "arg:-- x");
}

// Which settings of the repository's own configuration are undone, and to what.
TEST(RepositoryPrograms, OnlyTheRepositorysOwnProgramsAreUndone) {
    using namespace std::string_literals;
    // Records alternate between a scope and a key with its value, each ended by a NUL, with a
    // newline between key and value. The s suffix keeps the embedded NULs; a plain conversion to
    // std::string would stop at the first one.
    const std::string listing =
        "global\0filter.lfs.smudge\ngit-lfs smudge -- %f\0"s
        "global\0filter.lfs.required\0"s                     // a key without a value is true
        "local\0core.bare\nfalse\0"s
        "local\0filter.lfs.smudge\nevil-lfs\0"s              // overrides the user's: undone to the user's
        "local\0filter.lfs.required\nfalse\0"s
        "local\0filter.Trap.smudge\ntouch s\0"s              // repository only: undone to nothing
        "local\0filter.Trap.process\ntouch s\0"s
        "local\0filter.Trap.required\ntrue\0"s
        "worktree\0diff.trap.textconv\ntouch s\0"s
        "local\0merge.trap.driver\ntouch s\0"s
        "local\0core.sshCommand\ntouch s\0"s
        "local\0remote.origin.uploadpack\ntouch s\0"s
        "local\0remote.origin.url\n/x\0"s
        "global\0diff.mine.textconv\nmine\0"s;               // the user's own, untouched
    // Overrides keep the order of the listing. A key the user also sets returns to the user's
    // value, and one without a value is written without "=". Otherwise a program is emptied or,
    // for ssh and git-upload-pack, set to the usual program, and "required" becomes false, since
    // git would fail on a required filter that has no command. core.bare and the remote's url name
    // no program and are left out.
    EXPECT_EQ(quenox::repository_program_overrides(listing),
              (std::vector<std::string>{"filter.lfs.smudge=git-lfs smudge -- %f", "filter.lfs.required",
                                        "filter.Trap.smudge=", "filter.Trap.process=", "filter.Trap.required=false",
                                        "diff.trap.textconv=", "merge.trap.driver=", "core.sshCommand=ssh",
                                        "remote.origin.uploadpack=git-upload-pack"}));
    EXPECT_TRUE(quenox::repository_program_overrides("").empty());
    // A last record without its closing NUL still counts, so a cut-off listing does not let a
    // program through.
    EXPECT_EQ(quenox::repository_program_overrides("local\0filter.x.smudge"s),
              (std::vector<std::string>{"filter.x.smudge="}));
}

// The guard's reading of the user's global configuration is kept while the global files
// stand as they were: a rewrite, even within the same clock tick at the same size, or a
// configuration that includes another file is read again at once. Each guarded command
// still lists the repository's own configuration, so what the checkout sets is never stale.
TEST(RepositoryPrograms, GlobalEntriesKeptUntilTheGlobalConfigurationChanges) {
    support::GitSandbox sandbox;
    // Stands in front of the sandbox's git and records the runs made through it. take() hands over
    // those since the previous take(), so each count below covers one step.
    support::CountingGit counting(sandbox.git_path());
    auto repo = sandbox.init_repo("r");
    // The repository's own value has to be undone, so a guarded read should show the user's global
    // value and never "touch trapped".
    sandbox.git_ok(repo, {"config", "filter.trap.smudge", "touch trapped"});
    const fs::path global = sandbox.home() / ".gitconfig";
    auto write_global = [&](const std::string& value) {
        std::ofstream(global, std::ios::trunc) << "[filter \"trap\"]\n\tsmudge = " << value << "\n";
    };
    write_global("first");
    ASSERT_EQ(quenox::resolve_git_executable(counting.program().parent_path().string()), counting.program());
    // Reads the key through the guard. A failed run yields the text "failed", which then shows up
    // in the comparison.
    auto guarded_value = [&] {
        auto out = async_run::run(quenox::run_git_checked(
            WorktreeGitCommand(repo).arg_list({"config", "--get", "filter.trap.smudge"}).guard_repository_programs()));
        return out ? quenox::trimmed_output_text(*out) : std::string("failed");
    };
    struct Step {
        std::string written;  // the global value written before the step, or nothing
        std::string seen;
        size_t runs;
    };
    // Steps build on each other: a step that writes nothing tests what the one before it left
    // behind. "first" and "other" have five letters each, so the file size does not give the
    // rewrite away.
    const std::vector<Step> steps = {
        {"", "first", 3},       // the global entries, the repository's listing, the command
        {"", "first", 2},       // kept
        {"other", "other", 3},  // same size, same modification time
        {"", "other", 2},
    };
    for (const Step& step : steps) {
        if (!step.written.empty()) {
            // Rewritten in place with its modification time put back: only the content tells.
            const auto before = fs::last_write_time(global);
            write_global(step.written);
            fs::last_write_time(global, before);
        }
        EXPECT_EQ(guarded_value(), step.seen) << step.written;
        EXPECT_EQ(counting.take().size(), step.runs) << step.written;
    }
    // A repository change is seen without any change to the global files.
    sandbox.git_ok(repo, {"config", "--unset", "filter.trap.smudge"});
    EXPECT_EQ(guarded_value(), "other");  // now the user's own value, not undone
    // Two runs, the repository's listing and the command: a change in the repository does not
    // discard the kept global entries.
    EXPECT_EQ(counting.take().size(), 2u);
    sandbox.git_ok(repo, {"config", "filter.trap.smudge", "touch trapped"});
    // A global configuration that includes another file is never kept: the included file's
    // change is seen as well.
    std::ofstream(global, std::ios::app) << "[include]\n\tpath = more\n";
    // The relative include path is resolved against the folder of .gitconfig, so "more" belongs in
    // the sandbox's home. "included" and "changed!" are equally long, so again the size tells
    // nothing.
    std::ofstream(sandbox.home() / "more") << "[filter \"trap\"]\n\tsmudge = included\n";
    EXPECT_EQ(guarded_value(), "included");
    std::ofstream(sandbox.home() / "more", std::ios::trunc) << "[filter \"trap\"]\n\tsmudge = changed!\n";
    EXPECT_EQ(guarded_value(), "changed!");
    // Three runs for each of the two reads, as the global entries are listed anew both times.
    EXPECT_EQ(counting.take().size(), 6u);
    // No fixture here, so the test itself has to point the resolver back at the real git.
    const char* path = std::getenv("PATH");
    quenox::resolve_git_executable(path ? path : "");
}

TEST_F(Runner, ScrubbingRemovesRepositoryRedirections) {
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                          "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"})
        ::setenv(v, "/x", 1);
    ::setenv("GIT_AUTHOR_NAME_KEPT", "y", 1);
    // Changes this process's own environment, not just a child's. The variable that is kept shows
    // that names are not removed merely for starting with GIT_.
    quenox::scrub_inherited_git_environment();
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                          "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"})
        EXPECT_EQ(std::getenv(v), nullptr) << v;
    EXPECT_STREQ(std::getenv("GIT_AUTHOR_NAME_KEPT"), "y");
    ::unsetenv("GIT_AUTHOR_NAME_KEPT");
}

TEST_F(Runner, ExitStatusAndStderrSummary) {
    fake_git(R"sh(printf 'out\377put'; printf '  fatal: \377 bad  \n' >&2; exit 1)sh");
    auto cli = async_run::run(quenox::run_git_cli(WorktreeGitCommand(dir_.path())));
    // run_git_cli treats any exit code as a result and hands back raw bytes; run_git_checked turns
    // a non-zero one into an error whose text is trimmed, with the invalid byte \377 replaced by
    // U+FFFD.
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->status, 1u);
    EXPECT_EQ(cli->stdout_bytes, "out\xffput");
    EXPECT_EQ(cli->stderr_bytes, "  fatal: \xff bad  \n");
    auto checked = async_run::run(quenox::run_git_checked(WorktreeGitCommand(dir_.path())));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), WorktreeGitError::non_zero(1, "fatal: \uFFFD bad"));
    EXPECT_EQ(checked.error().display(), "git exited with code 1: fatal: \uFFFD bad");

    // A stderr of nothing but whitespace becomes an empty summary, and the message still ends in a
    // colon and a space.
    fake_git("printf ' \\n\\t ' >&2; exit 3");
    auto blank = async_run::run(quenox::run_git_checked(WorktreeGitCommand(dir_.path())));
    EXPECT_EQ(blank.error().display(), "git exited with code 3: ");

    fake_git("printf 'out\\377'");
    // On success the output is not decoded, so the invalid byte survives.
    EXPECT_EQ(async_run::run(quenox::run_git_checked(WorktreeGitCommand(dir_.path()))).value(), "out\xff");
}

TEST(StderrSummary, CutsAtFiveHundredTwelveCharacters) {
    EXPECT_EQ(quenox::summarize_stderr(std::string(600, 'a')), std::string(512, 'a') + "\u2026");
    // Exactly 512 characters fit, so no ellipsis is added.
    EXPECT_EQ(quenox::summarize_stderr(std::string(512, 'a')), std::string(512, 'a'));
    std::string two_byte;
    // The limit counts characters, not bytes: 300 two-byte letters are 600 bytes and stay whole,
    // while 513 of them are cut to 512, which is 1024 bytes, and never in the middle of a letter.
    for (int i = 0; i < 300; ++i) two_byte += "\u00e9";
    EXPECT_EQ(quenox::summarize_stderr(two_byte), two_byte);
    std::string many;
    for (int i = 0; i < 513; ++i) many += "\u00e9";
    EXPECT_EQ(quenox::summarize_stderr(many), many.substr(0, 1024) + "\u2026");
    // Trimming covers Unicode spaces too, here the ideographic and the no-break space.
    EXPECT_EQ(quenox::summarize_stderr("\u3000 x \u00a0\n"), "x");
    // The unfinished two-byte sequence at the end becomes one replacement character, not two.
    EXPECT_EQ(quenox::summarize_stderr("a\xff" "b\xe2\x82"), "a\uFFFDb\uFFFD");
    // Command output is trimmed but not shortened, unlike the stderr summary.
    EXPECT_EQ(quenox::trimmed_output_text(std::string(600, 'b') + "\n"), std::string(600, 'b'));
}

TEST_F(Runner, DeadlineKillsTheChildAndReportsWholeSeconds) {
    // exec lets sleep take over the shell's pid, so the recorded pid is the process that must die;
    // otherwise killing the shell could leave sleep running.
    fake_git("echo $$ > '" + pid_file().string() + "'; echo partial; exec sleep 30");
    auto start = std::chrono::steady_clock::now();
    auto out = async_run::run(quenox::run_git_cli(WorktreeGitCommand(dir_.path()).with_timeout(2500ms)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    // The reported time is cut to whole seconds, 2500 ms giving 2, although the child does get its
    // full 2.5 seconds.
    EXPECT_EQ(out.error(), WorktreeGitError::timeout(2));
    EXPECT_EQ(out.error().display(), "git command timed out after 2s");
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 10s);
    pid_t pid = wait_for_pid();
    ASSERT_GT(pid, 0);
    // Checked without waiting: the child must already be reaped when the result arrives.
    EXPECT_TRUE(gone(pid));
}

TEST_F(Runner, StartFailuresAreSpawnErrors) {
    fake_git("exit 0");
    // A missing working folder fails as a spawn error with the system's own text, the same text
    // that a missing git gives below.
    auto missing_dir = async_run::run(quenox::run_git_cli(WorktreeGitCommand(dir_ / "missing")));
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().kind, Kind::Spawn);
    EXPECT_EQ(missing_dir.error().display(), "failed to spawn git: NotFound: No such file or directory (os error 2)");

    fs::create_directories(dir_ / "empty-bin");
    EXPECT_FALSE(quenox::resolve_git_executable((dir_ / "empty-bin").string()));
    auto no_git = async_run::run(quenox::run_git_cli(WorktreeGitCommand(dir_.path())));
    ASSERT_FALSE(no_git);
    EXPECT_EQ(no_git.error(), WorktreeGitError::spawn(quenox::IoErrorKind::NotFound,
                                                      "No such file or directory (os error 2)"));
}

TEST_F(Runner, CancellingTheRunKillsAndReapsTheChild) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Endless output keeps the runner reading, so the child never ends by itself and cancellation
    // arrives in the middle of a transfer.
    fake_git("echo $$ > '" + pid_file().string() + "'; while :; do echo output output output; done");
    boost::asio::io_context io;
    bool timer_won = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 700ms);
            // The first side to finish cancels the other, and the expression returns only once
            // both are done. Index 1 is the timer.
            auto winner = co_await (quenox::run_git_cli(WorktreeGitCommand(dir_.path())) ||
                                    timer.async_wait(boost::asio::use_awaitable));
            timer_won = winner.index() == 1;
        },
        boost::asio::detached);
    // Returns when no work is left, so the cancelled run has finished cleaning up before the pid
    // is checked.
    io.run();
    EXPECT_TRUE(timer_won);
    pid_t pid = wait_for_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
}

TEST_F(Runner, DroppingTheCoroutineKillsAndReapsTheChild) {
    fake_git("echo $$ > '" + pid_file().string() + "'; while :; do echo output output output; done");
    // Declared outside the block because it is checked after the io_context is destroyed.
    pid_t pid = 0;
    {
        boost::asio::io_context io;
        bool finished = false;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                (void)co_await quenox::run_git_cli(WorktreeGitCommand(dir_.path()));
                finished = true;
            },
            boost::asio::detached);
        // Stops after half a second with the coroutine still suspended. The fake stays alive, at
        // worst blocked on a full pipe, so the checks below prove that it was the destruction that
        // killed it.
        io.run_for(500ms);
        pid = wait_for_pid();
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(gone(pid));
        EXPECT_FALSE(finished);
    }  // the io_context goes away with the suspended coroutine
    // Nothing runs the event loop any more, so killing and reaping must happen within the
    // destruction itself.
    EXPECT_TRUE(gone(pid));
}

TEST(RunnerConcurrency, FiftyRunsAtOnceAllFinish) {
    support::GitSandbox sandbox;
    auto repo = sandbox.init_repo("r");
    auto head = sandbox.commit_file(repo, "a.txt", "a");
    boost::asio::io_context io;
    // Atomic because the coroutines may resume on any of the four threads.
    std::atomic<int> good{0};
    for (int i = 0; i < 50; ++i) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto out = co_await quenox::run_git_checked(WorktreeGitCommand(repo).arg("rev-parse").arg("HEAD"));
                // Comparing with the known commit also catches output that got mixed up between
                // runs.
                if (out && quenox::trimmed_output_text(*out) == head) ++good;
            },
            boost::asio::detached);
    }
    std::vector<std::thread> workers;
    // The runs are queued before the threads start, since run() returns at once when there is no
    // work.
    for (int t = 0; t < 4; ++t) workers.emplace_back([&] { io.run(); });
    // Joining first makes sure that all the runs are over before they are counted and before the
    // locals they refer to go away.
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), 50);
}

}  // namespace
