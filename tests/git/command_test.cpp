/*
 * Checks how git processes are started and how their ends are reported. Most tests run a fake git
 * that records arguments, environment and working directory, so a call can be compared exactly;
 * the deadline tests use small shell scripts that stall, and the excludes lookup also runs a real
 * git. The executable and the run deadline are process-wide settings, so tests that shorten the
 * deadline put it back before they end. The tables at the end cover the plain text checks, which
 * start no process.
 */
#include "zorva/git/command.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "git_test_util.hpp"
#include "support/fake_git.hpp"
#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::git {
namespace {

// Compared as a whole, so order and the repeated core.fsmonitor entry count. An empty
// credential.helper clears the list of helpers, ':' is the shell's no-op used as editor, and
// protocol.allow=never refuses transports that have no setting of their own.
const std::vector<std::string> kLeading = {
    "-c", "core.fsmonitor=false", "-c", "commit.gpgsign=false",  "-c", "core.fsmonitor=false",
    "-c", "core.hooksPath=/dev/null", "-c", "protocol.allow=never", "-c", "submodule.recurse=false",
    "-c", "diff.ignoreSubmodules=all", "-c", "credential.helper=", "-c", "core.pager=cat",
    "-c", "core.editor=:", "-c", "sequence.editor=:", "-c", "gc.auto=0",
    "-c", "maintenance.auto=false", "-c", "core.untrackedCache=false"};

// Variables the parent carries that no hardened run may pass on.
const std::vector<std::string> kPolluted = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG_PARAMETERS", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",
    "SSH_ASKPASS", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EXEC_PATH", "GIT_TRACE",
    "GIT_TRACE_PACKFILE", "GIT_TRACE_SOMETHING_LATER", "GIT_CONFIG", "GIT_NAMESPACE", "GIT_PROXY_COMMAND"};

// Each test starts with the fake as the process's git and a parent environment full of variables
// that would redirect a real one.
class FakeGitTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_git_executable(fake.program());
        for (const auto& name : kPolluted) ::setenv(name.c_str(), "/polluted", 1);
        ::setenv("GIT_CONFIG_COUNT", "3", 1);
        // Three entries, so that a run which sets its own count to 1 could still leak numbers 1
        // and 2.
        for (int i = 0; i < 3; ++i) {
            ::setenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str(), "core.fsmonitor", 1);
            ::setenv(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str(), "/polluted", 1);
        }
    }
    // Git reads the numbered KEY and VALUE entries only up to GIT_CONFIG_COUNT, so removing the
    // count disables them. The empty executable setting means that no git is available.
    void TearDown() override {
        for (const auto& name : kPolluted) ::unsetenv(name.c_str());
        ::unsetenv("GIT_CONFIG_COUNT");
        use_git_executable(std::nullopt);
    }
    support::FakeGit fake;
    support::TempDir dir;
};

// The -c options are global ones that git accepts only before the subcommand, hence the tail goes
// after them.
std::vector<std::string> leading_then(std::vector<std::string> tail) {
    std::vector<std::string> all = kLeading;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST_F(FakeGitTest, HardenedRunHasExactLeadingArgumentsAndEnvironment) {
    fake.answer("abc\n");
    auto out = run_untrusted_git(dir.path(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "abc\n");
    auto calls = fake.calls();
    // One request must be one process; a helper run on the side would show up here.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, leading_then({"rev-parse", "HEAD"}));
    EXPECT_EQ(calls[0].cwd, dir.path().string());
    const auto& env = calls[0].env;
    for (const auto& name : kPolluted) EXPECT_FALSE(env.contains(name)) << name;
    // The count of 1 replaces the inherited 3, and entry 0 now carries core.longpaths in place of
    // the polluted core.fsmonitor. GIT_OPTIONAL_LOCKS=0 keeps commands such as status from taking
    // the index lock just to refresh it. A missing name makes at() throw, which fails the test.
    const std::map<std::string, std::string> expected = {
        {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"},
        {"GIT_PAGER", "cat"},         {"LANG", "C"},                {"LC_ALL", "C"},
        {"GIT_CONFIG_COUNT", "1"},    {"GIT_CONFIG_KEY_0", "core.longpaths"},
        {"GIT_CONFIG_VALUE_0", "true"}, {"GIT_EDITOR", ":"},        {"GIT_SEQUENCE_EDITOR", ":"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(env.at(name), value) << name;
    // The other inherited entries are gone, not merely left uncounted.
    EXPECT_FALSE(env.contains("GIT_CONFIG_KEY_1"));
    EXPECT_FALSE(env.contains("GIT_CONFIG_VALUE_2"));
    EXPECT_TRUE(calls[0].stdin_data.empty());
}

TEST_F(FakeGitTest, VariantsSetTheirOwnDirectories) {
    // The first path becomes GIT_WORK_TREE; the second serves as both GIT_DIR and GIT_COMMON_DIR,
    // as the checks below show.
    RepositoryLayout layout{dir.path(), dir.path() / ".git"};
    ASSERT_TRUE(run_git_in_dirs(layout, {"status"}));
    CommitIdentity identity{"A", "a@x", "C", "c@x"};
    std::filesystem::create_directories(dir.path() / "wt");
    ASSERT_TRUE(run_git_command_text(
        git_command_with_identity(dir.path() / "wt", dir.path() / "admin", layout, identity).append({"write-tree"})));
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, leading_then({"status"}));
    EXPECT_EQ(calls[0].env.at("GIT_DIR"), (dir.path() / ".git").string());
    EXPECT_EQ(calls[0].env.at("GIT_COMMON_DIR"), (dir.path() / ".git").string());
    EXPECT_EQ(calls[0].env.at("GIT_WORK_TREE"), dir.path().string());
    EXPECT_FALSE(calls[0].env.contains("GIT_INDEX_FILE"));
    // Here the two directories differ, as in a linked worktree: its own HEAD and index live in the
    // admin directory, while objects and refs are shared through the common one.
    EXPECT_EQ(calls[1].env.at("GIT_DIR"), (dir.path() / "admin").string());
    EXPECT_EQ(calls[1].env.at("GIT_COMMON_DIR"), (dir.path() / ".git").string());
    EXPECT_EQ(calls[1].env.at("GIT_AUTHOR_NAME"), "A");
    EXPECT_EQ(calls[1].env.at("GIT_COMMITTER_EMAIL"), "c@x");
}

TEST_F(FakeGitTest, ScratchRunsSwitchOffGlobalConfigurationAttributesAndExcludes) {
    ScratchRepository scratch(dir.path() / "scratch", dir.path(), std::string(40, 'a'));
    std::filesystem::create_directories(scratch.git_dir());
    ASSERT_TRUE(run_git_in_scratch(scratch, {"status"}));
    auto call = fake.calls().at(0);
    // Git falls back to default attributes and excludes files under the user's configuration
    // folder even when no configuration names them. An empty global configuration is therefore not
    // enough, and both keys have to point at /dev/null.
    EXPECT_EQ(call.argv, leading_then({"-c", "core.attributesFile=/dev/null", "-c", "core.excludesFile=/dev/null", "status"}));
    EXPECT_EQ(call.env.at("GIT_DIR"), scratch.git_dir().string());
    EXPECT_EQ(call.env.at("GIT_WORK_TREE"), dir.path().string());
    EXPECT_EQ(call.env.at("GIT_CONFIG_GLOBAL"), "/dev/null");
    EXPECT_EQ(call.env.at("GIT_ATTR_NOSYSTEM"), "1");
    EXPECT_FALSE(call.env.contains("GIT_INDEX_FILE"));
}

// A nonzero exit, output that is not UTF-8, an unset executable and a missing program all give
// git_failed, so callers cannot tell them apart by the error.
TEST_F(FakeGitTest, FailuresAreOneKind) {
    fake.answer("", 1);
    EXPECT_EQ(run_untrusted_git(dir.path(), {"x"}).error(), UntrustedGitError::git_failed);
    // The exit status is 0, but the bytes are not valid UTF-8: the text run refuses them, while
    // the byte run below hands them over unchanged.
    fake.answer("\xff\xfe", 0);
    EXPECT_EQ(run_untrusted_git(dir.path(), {"x"}).error(), UntrustedGitError::git_failed);
    auto bytes = run_git_bytes(plain_git_command_builder(dir.path()), {"x"});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "\xff\xfe");
    use_git_executable(std::nullopt);
    EXPECT_EQ(run_untrusted_git(dir.path(), {"x"}).error(), UntrustedGitError::git_failed);
    EXPECT_FALSE(global_excludes_file());
    use_git_executable(dir.path() / "no-such-git");
    EXPECT_EQ(run_untrusted_git(dir.path(), {"x"}).error(), UntrustedGitError::git_failed);
}

// The background sleep inherits the output pipe, so a reader that waits for end of file would hang
// for 300 seconds although the answer has already arrived.
TEST_F(FakeGitTest, ARunPastItsDeadlineFailsWithNothingLeftRunning) {
    // A git that has answered but lingers, with a child of its own holding the output open.
    auto program = dir.write("lingering-git", "#!/bin/sh\necho abc\nsleep 300 &\nexec sleep 300\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    use_git_executable(program);
    use_git_run_deadline(std::chrono::milliseconds(300));
    auto text = run_untrusted_git(dir.path(), {"status"});
    auto status = run_git_status(hardened_git_command(dir.path()).arg("status"));
    // Restored before the assertions, because a failing ASSERT leaves the test at once and would
    // pass the short deadline on to later tests.
    use_git_run_deadline(kDefaultGitRunDeadline);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), UntrustedGitError::git_failed);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), UntrustedGitError::git_failed);
    errno = 0;
    // With WNOHANG, -1 and ECHILD mean that this process has no children at all; 0 would mean one
    // still runs, and a positive pid one that was never reaped. errno is cleared first so that an
    // old value cannot pass.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// One deadline for every run of a command: each run gets what is left of it, and after a
// run that timed out no later run of the command starts at all.
TEST_F(FakeGitTest, ACommandsRunsShareOneDeadline) {
    // The script appends one line per start, so the file's content counts the runs that really
    // began.
    const std::filesystem::path started = dir.path() / "started";
    auto program = dir.write("stalling-git", "#!/bin/sh\necho run >> '" + started.string() + "'\nexec sleep 300\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    use_git_executable(program);
    use_git_run_deadline(std::chrono::milliseconds(400));
    auto deadline = new_command_git_deadline();
    {
        GitDeadlineScope scope(deadline);
        EXPECT_EQ(current_git_deadline(), deadline);
        // Uses up the whole 400 ms. The two runs after it must fail without starting, which the
        // single line in the file confirms.
        EXPECT_FALSE(run_untrusted_git(dir.path(), {"status"}));
        EXPECT_TRUE(deadline->expired());
        EXPECT_FALSE(run_untrusted_git(dir.path(), {"status"}));
        EXPECT_FALSE(run_git_status(hardened_git_command(dir.path()).arg("status")));
    }
    EXPECT_EQ(current_git_deadline(), nullptr);
    EXPECT_EQ(support::read_file(started), "run\n") << "only the first run started";
    // Without a deadline of its command a run has the process-wide one to itself.
    EXPECT_FALSE(run_untrusted_git(dir.path(), {"status"}));
    EXPECT_EQ(support::read_file(started), "run\nrun\n");
    // A run's own deadline below the command's.
    GitCommand capped = hardened_git_command(dir.path()).arg("status");
    // With the process-wide deadline back at its default, these 50 ms are what should cut the run.
    // The 60 second bound leaves room for a slow machine yet stays far below the script's 300
    // seconds.
    capped.deadline = std::chrono::milliseconds(50);
    use_git_run_deadline(kDefaultGitRunDeadline);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_git_status(capped));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A run let finish tells how it ended: its status, a signal (no status), or its deadline,
// reported only once the run has cleaned up after its SIGTERM, and which ends the command's
// git work like any cut run.
TEST_F(FakeGitTest, ARunLetFinishTellsWhetherItsDeadlineEndedIt) {
    const std::filesystem::path cleaned = dir.path() / "cleaned";
    // The stalling branch sleeps in the background and waits, because a shell runs a trap only
    // after its foreground command ends, whereas wait is interrupted at once. The trap takes 0.3
    // seconds before it creates the file, so reporting too early would be noticed.
    auto program = dir.write("ending-git", "#!/bin/sh\ncase \"$1\" in\n  exit) exit 3;;\n  signal) kill -9 $$;;\n"
                                           "  stall) trap 'sleep 0.3; : > \"" + cleaned.string() +
                                           "\"; exit 1' TERM; while :; do sleep 1 & wait $!; done;;\nesac\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    use_git_executable(program);
    auto let_finish = [this](const char* how) {
        GitCommand command = hardened_git_command(dir.path());
        command.outlives_us = true;
        // Assigned rather than appended: the script looks at $1, which must be this word and not
        // the first leading -c.
        command.args = {how};
        return run_git_to_its_end(command);
    };
    auto exited = let_finish("exit");
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->exit_code, 3);
    EXPECT_FALSE(exited->timed_out);
    auto signalled = let_finish("signal");
    ASSERT_TRUE(signalled);
    // kill -9 leaves no exit status to report, yet the call itself succeeds: an error is kept for
    // runs that could not take place.
    EXPECT_EQ(signalled->exit_code, std::nullopt);
    EXPECT_FALSE(signalled->timed_out);
    use_git_run_deadline(std::chrono::milliseconds(300));
    auto deadline = new_command_git_deadline();
    {
        GitDeadlineScope scope(deadline);
        auto cut = let_finish("stall");
        ASSERT_TRUE(cut);
        EXPECT_TRUE(cut->timed_out);
        // The trap ends with exit 1, but a run cut by its deadline reports no status, so that 1
        // cannot be taken for git's own answer.
        EXPECT_EQ(cut->exit_code, std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(cleaned)) << "reported before the run had cleaned up";
        EXPECT_TRUE(deadline->expired());
        EXPECT_FALSE(let_finish("exit")) << "no run of the command starts after the cut";
    }
    use_git_run_deadline(kDefaultGitRunDeadline);
    use_git_executable(dir.path() / "no-such-git");
    // A program that cannot be started is an error, unlike a run that started and ended badly.
    EXPECT_EQ(let_finish("exit").error(), UntrustedGitError::git_failed);
}

TEST_F(FakeGitTest, GlobalExcludesLookupUsesItsOwnSmallEnvironment) {
    // The blank on either side and the line end must be trimmed from the answer.
    fake.answer(" /home/u/ignores \n");
    auto found = global_excludes_file();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "/home/u/ignores");
    auto call = fake.calls().at(0);
    // The whole argument list, without the leading -c options. --path makes git expand a leading ~
    // in the value.
    EXPECT_EQ(call.argv, (std::vector<std::string>{"config", "--global", "--path", "--get", "core.excludesFile"}));
    // Zero instead of the inherited 3, so git reads no configuration from the environment.
    EXPECT_EQ(call.env.at("GIT_CONFIG_COUNT"), "0");
    EXPECT_FALSE(call.env.contains("GIT_DIR"));
    EXPECT_FALSE(call.env.contains("GIT_CONFIG_PARAMETERS"));
}

// An empty XDG_CONFIG_HOME counts as unset and leads to ~/.config, a set one replaces that folder,
// and a configured key wins over both.
TEST(GlobalExcludes, UnsetKeyFallsBackToHome) {
    support::GitSandbox sandbox;
    use_git_executable(sandbox.git_path());
    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(global_excludes_file(), sandbox.home() / ".config" / "git" / "ignore");
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(global_excludes_file(), std::filesystem::path("/xdg/git/ignore"));
    sandbox.git_ok(sandbox.home(), {"config", "--global", "core.excludesFile", "~/my-ignores"});
    EXPECT_EQ(global_excludes_file(), sandbox.home() / "my-ignores");
}

// The lookup's answer is kept while the global files and the variables that place them
// stand as they were, and asked again as soon as any of them changes.
TEST(GlobalExcludes, KeptUntilTheGlobalConfigurationChanges) {
    support::GitSandbox sandbox;
    support::CountingGit counting_git(sandbox.git_path());
    const auto& counting = counting_git.program();
    int runs = 0;
    // Adds up over the whole test, so the numbers expected below are running totals and not runs
    // since the last question.
    auto asked = [&] { return runs += static_cast<int>(counting_git.take().size()); };
    ::setenv("XDG_CONFIG_HOME", "", 1);
    sandbox.git_ok(sandbox.home(), {"config", "--global", "core.excludesFile", "~/first"});
    use_git_executable(counting);
    EXPECT_EQ(global_excludes_file(), sandbox.home() / "first");
    EXPECT_EQ(global_excludes_file(), sandbox.home() / "first");
    EXPECT_EQ(asked(), 1);
    // A rewrite of the global file is seen at once.
    sandbox.git_ok(sandbox.home(), {"config", "--global", "core.excludesFile", "~/other"});
    EXPECT_EQ(global_excludes_file(), sandbox.home() / "other");
    EXPECT_EQ(asked(), 2);
    // The XDG file counts too (git's lookup reads it when there is no ~/.gitconfig).
    std::filesystem::create_directories(sandbox.home() / ".config" / "git");
    std::filesystem::remove(sandbox.home() / ".gitconfig");
    std::ofstream(sandbox.home() / ".config" / "git" / "config") << "[core]\n\texcludesFile = /from-xdg\n";
    EXPECT_EQ(global_excludes_file(), std::filesystem::path("/from-xdg"));
    std::ofstream(sandbox.home() / ".config" / "git" / "config", std::ios::trunc) << "[core]\n\texcludesFile = /from-xdg2\n";
    EXPECT_EQ(global_excludes_file(), std::filesystem::path("/from-xdg2"));
    // Two more than before: one run for the switch to the XDG file and one for its rewrite.
    EXPECT_EQ(asked(), 4);
    // Rewritten in place at the same size with its modification time put back: the
    // content tells.
    const auto xdg_file = sandbox.home() / ".config" / "git" / "config";
    const auto written = std::filesystem::last_write_time(xdg_file);
    // Opening for both reading and writing keeps the file from being truncated; the new text has
    // the same length, since only the last digit of the path changes.
    std::ofstream(xdg_file, std::ios::in | std::ios::out) << "[core]\n\texcludesFile = /from-xdg3\n";
    std::filesystem::last_write_time(xdg_file, written);
    EXPECT_EQ(global_excludes_file(), std::filesystem::path("/from-xdg3"));
    EXPECT_EQ(global_excludes_file(), std::filesystem::path("/from-xdg3"));
    // One run for two lookups: the changed content caused a new one, and the second lookup used
    // the kept answer.
    EXPECT_EQ(asked(), 5);
    // Another HOME, or another git, is another basis.
    support::TempDir other("zorva-other-home");
    std::ofstream(other.path() / ".gitconfig") << "[core]\n\texcludesFile = /elsewhere\n";
    const std::string home = sandbox.home().string();
    ::setenv("HOME", other.path().c_str(), 1);
    // XDG_CONFIG_HOME is still empty, so HOME alone decides which global file is found.
    EXPECT_EQ(global_excludes_file(), std::filesystem::path("/elsewhere"));
    ::setenv("HOME", home.c_str(), 1);
    use_git_executable(std::nullopt);
    // Without a git there is no answer, even though one was kept for this same HOME earlier.
    EXPECT_EQ(global_excludes_file(), std::nullopt);
    use_git_executable(sandbox.git_path());
}

// The length limit is 256, with 257 refused. Letters beyond ASCII pass, but the Unicode spaces
// U+3000 and U+00A0 are refused like a plain blank. A leading dash would be read as an option, and
// ".." would turn one revision into a range.
TEST(SafeRevision, Table) {
    const std::vector<std::string> good = {"main", "feature/x", "release-1.2", "refs/heads/main", "@{u}",
                                           "caf\xc3\xa9", std::string(256, 'a')};
    for (const auto& ok : good) EXPECT_TRUE(is_safe_revision(ok)) << ok;
    // The literals are split before "b" because a hex escape takes in every hex digit that
    // follows, and b is one.
    const std::vector<std::string> refused = {"", std::string(257, 'a'), "-x", " main", "main ", "a..b", "a b", "a\tb",
                            "a\xe3\x80\x80" "b", "a*", "a:b", "a?", "a[", "a\\b", "a^", "a~1", "a\xc2\xa0" "b"};
    for (const auto& bad : refused) EXPECT_FALSE(is_safe_revision(bad)) << bad;
}

// 40 digits are a SHA-1 id and 64 a SHA-256 id, with no length in between. The last case has the
// right length and fails only for its capital letter.
TEST(ObjectId, Table) {
    EXPECT_TRUE(is_git_object_id(std::string(40, 'a')));
    EXPECT_TRUE(is_git_object_id(std::string(64, '0')));
    for (size_t n : {39u, 41u, 63u, 65u}) EXPECT_FALSE(is_git_object_id(std::string(n, 'a')));
    EXPECT_FALSE(is_git_object_id(std::string(39, 'a') + "A"));
}

// The name is trimmed, and the time and zone after '>' are ignored. Both angle brackets are
// required, so an address without them, or one left open, gives nothing.
TEST(NameEmail, Parses) {
    EXPECT_EQ(parse_name_email("  Ann Lee <ann@x.org> 1700000000 +0200\n"), (NameEmail{"Ann Lee", "ann@x.org"}));
    EXPECT_FALSE(parse_name_email("Ann ann@x.org"));
    EXPECT_FALSE(parse_name_email("Ann <ann@x.org"));
}

}  // namespace
}  // namespace zorva::git
