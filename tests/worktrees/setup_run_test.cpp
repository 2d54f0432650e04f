/*
 * Runs small shell scripts in a temporary folder and checks their outcome, their transcript and
 * the lines sent live. The fixture blocks until a run has ended and returns its result. Tests that
 * watch the live side open a progress channel, pass in the sender and drain the receiver
 * afterwards, so they can compare two views of one output. Custom limits replace the search path
 * or shorten the deadline to force the failing cases.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "async_run.hpp"
#include "quenox/worktree-ops/setup_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::SetupOutcome;
using quenox::SetupRun;

class Setup : public ::testing::Test {
protected:
    SetupRun run(const std::string& script, std::optional<quenox::ProgressSender> progress = std::nullopt,
                 quenox::detail::SetupRunLimits limits = {}) {
        return async_run::run(quenox::detail::run_setup_script(dir_.path(), script, std::move(progress), limits));
    }
    // Drains what is already queued and stops at the first empty read, so it belongs after run()
    // has returned. Events of other kinds are passed over.
    static std::vector<std::string> lines(quenox::ProgressReceiver& rx) {
        std::vector<std::string> out;
        while (auto event = rx.try_recv())
            if (auto* line = std::get_if<quenox::ProvisionEvent::SetupOutput>(&event->value)) out.push_back(line->line);
        return out;
    }
    support::TempDir dir_;
};

TEST_F(Setup, SuccessKeepsEveryLineOfBothStreamsAndSendsThemLive) {
    auto [tx, rx] = quenox::progress_channel();
    const auto result = run("echo one; echo two >&2; printf 'x\\n\\nlast\\n'; pwd -P", tx);
    EXPECT_EQ(result.outcome, SetupOutcome::succeeded());
    EXPECT_EQ(quenox::setup_exit_message(result.outcome), "setup succeeded");
    // Both streams arrive in order of receipt; only the relative order within one is fixed.
    EXPECT_NE(result.output.find("one\n"), std::string::npos);
    EXPECT_NE(result.output.find("two\n"), std::string::npos);
    EXPECT_NE(result.output.find("x\n\n"), std::string::npos);
    EXPECT_NE(result.output.find("last\n" + fs::canonical(dir_.path()).string() + "\n"), std::string::npos)
        << result.output;  // it ran in the worktree
    const auto live = lines(rx);
    EXPECT_EQ(live.size(), 6u);
    std::string joined;
    // A live line comes without its line feed, so one is put back before the lengths are compared.
    for (const auto& l : live) joined += l + "\n";
    EXPECT_EQ(joined.size(), result.output.size());
}

TEST_F(Setup, ANonZeroExitAndASignal) {
    const auto three = run("echo failing; exit 3");
    EXPECT_EQ(three.outcome, SetupOutcome::exited(3));
    EXPECT_EQ(quenox::setup_exit_message(three.outcome), "setup exited 3");
    EXPECT_EQ(three.output, "failing\n");
    EXPECT_EQ(three.script, "echo failing; exit 3");
    // $$ is the shell's own process id, so the shell dies by SIGKILL and leaves no exit code to
    // report.
    const auto killed = run("kill -9 $$");
    EXPECT_EQ(killed.outcome, SetupOutcome::exited(std::nullopt));
    EXPECT_EQ(quenox::setup_exit_message(killed.outcome), "setup was terminated by a signal");
}

TEST_F(Setup, NoShellOnTheSearchPath) {
    quenox::detail::SetupRunLimits limits;
    // This folder is never created, so the search finds no shell.
    limits.search_path = (dir_.path() / "empty-bin").string();
    const auto result = run("echo hi", std::nullopt, limits);
    EXPECT_EQ(result.outcome.kind, SetupOutcome::Kind::Failed);
    EXPECT_TRUE(quenox::setup_exit_message(result.outcome).starts_with("setup could not start: "));
    EXPECT_EQ(result.output, "");
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing; the call only tests whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    // Reparented to an init that has not reaped it yet: a zombie runs nothing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name in parentheses may itself hold a parenthesis, so the last one is taken: in
    // `12 (sleep) Z 1` it is at index 9 and the state letter at 11.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(Setup, TheDeadlineKillsABackgroundChildThatHoldsThePipes) {
    quenox::detail::SetupRunLimits limits;
    limits.deadline = std::chrono::milliseconds(800);
    const auto pid_file = dir_.path() / "child.pid";
    const auto started = std::chrono::steady_clock::now();
    // The shell exits at once, but sleep inherits its output pipes and keeps them open, so only
    // the deadline of 800 ms ends the run.
    const auto result = run("sleep 60 & echo $! > child.pid; echo started", std::nullopt, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(result.outcome, SetupOutcome::timed_out());
    EXPECT_EQ(quenox::setup_exit_message(result.outcome), "setup did not finish within 15 minutes and was killed");
    EXPECT_EQ(result.output, "started\n");
    const pid_t child = std::stoi(support::read_file(pid_file));
    // The child's death may show a little after the result, so this polls for up to 2 seconds (100
    // times 20 ms).
    for (int i = 0; i < 100 && !process_gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(child));
}

TEST_F(Setup, LineEndsAndInvalidUtf8) {
    // A carriage return is dropped right before a line feed or at the very end, and kept
    // elsewhere. Each of the two invalid bytes becomes one U+FFFD, and the unfinished last line
    // gains a line feed.
    const auto result = run("printf 'crlf\\r\\nlone\\rcr\\n\\377\\376ok\\nend\\r'");
    EXPECT_EQ(result.output, "crlf\nlone\rcr\n\xEF\xBF\xBD\xEF\xBF\xBDok\nend\n");
    const auto trailing = run("printf 'a\\n\\r'");
    EXPECT_EQ(trailing.output, "a\n");  // a final lone carriage return is no extra line
}

TEST_F(Setup, ALongLineIsCutWhileOneStreamIsSilent) {
    auto [tx, rx] = quenox::progress_channel();
    // The long run of a's has no line feed until after the pause, so its first piece can only have
    // been cut by length.
    const auto result = run("head -c 100000 /dev/zero | tr '\\0' a; sleep 0.3; echo; echo after", tx);
    const auto live = lines(rx);
    ASSERT_GE(live.size(), 2u);
    EXPECT_EQ(live[0].size(), quenox::kSetupLongLine);
    EXPECT_EQ(live.back(), "after");
    size_t total_a = 0;
    // The last line is left out of the sum because `after` holds an a of its own.
    for (size_t i = 0; i + 1 < live.size(); ++i) total_a += std::count(live[i].begin(), live[i].end(), 'a');
    EXPECT_EQ(total_a, 100000u);
}

TEST_F(Setup, MoreOutputThanTheTranscriptHoldsIsNotedOnceAndStillSentLive) {
    auto [tx, rx] = quenox::progress_channel();
    // 4.5 MiB in lines of 1023 bytes and a line feed, then one short line.
    const auto result = run("yes \"$(head -c 1023 /dev/zero | tr '\\0' b)\" | head -n 4608; echo tail", tx);
    EXPECT_EQ(result.outcome, SetupOutcome::succeeded());
    const std::string note(quenox::kSetupTruncationNote);
    const auto first = result.output.find(note);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(result.output.find(note, first + 1), std::string::npos);
    // The last line that fitted may end exactly one byte past the limit (its line feed).
    EXPECT_EQ(first, quenox::kSetupTranscriptLimit + 1);
    EXPECT_TRUE(result.output.ends_with(note));
    const auto live = lines(rx);
    EXPECT_EQ(live.size(), 4609u);
    EXPECT_EQ(live.back(), "tail");
}

TEST_F(Setup, AClosedReceiverOnlyDropsEvents) {
    auto [tx, rx] = quenox::progress_channel();
    rx.close();
    const auto result = run("echo hi", tx);
    EXPECT_EQ(result.output, "hi\n");
    EXPECT_EQ(result.outcome, SetupOutcome::succeeded());
}

}  // namespace
