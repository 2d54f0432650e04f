// The plan-worktree commands through their table entries: argument reading comes
// first, then the bodies answer as their functions do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "action_world.hpp"
#include "zorva/base/json.hpp"
#include "zorva/plan_worktrees/commands.hpp"
#include "support/booby_trap.hpp"
#include "support/quiet_shell.hpp"
#include "support/live_processes.hpp"
#include "zorva/git/command.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;

using support::Answer;
using support::QuietShell;

// Drives the registered plan-worktree commands as a caller would, by name and JSON arguments, and
// compares the reply text. The fixture joins a prepared world, a command table and an application
// that holds the world's state; call() takes a command through all of them and waits for its
// answer. Commands that change something need the digest of an earlier preflight, so the tests
// take one first and pass it on. Further tests leave the state out, or plant a FIFO in the
// checkout and check that each command tried still answers in time and leaves no process behind.
struct Commands : ::testing::Test {
    ActionWorld w;
    QuietShell shell;
    commands::Application application{shell, w.runtime, {}};
    commands::CommandTable table;

    Commands() {
        // Registering fills the table, while the handlers find their state through the
        // application. Without the manage call they would answer broker_command_unavailable, as
        // CommandsWithoutState shows.
        register_commands(table);
        application.states.manage(w.state);
    }

    // Runs one command on the world's runtime and blocks this thread until the reply arrives, with
    // 30 seconds given to the Answer. The text starts with "ok " or "err ". The args must be valid
    // JSON, because the parse result is dereferenced unchecked.
    std::string call(const std::string& name, const std::string& args) {
        auto answer = std::make_shared<Answer>(std::chrono::seconds(30));
        platform::Invocation invocation{name, "review", platform::Payload::object(*base::json::parse(args)),
                                        platform::Reply(answer), ""};
        const commands::Command* command = table.find(name);
        EXPECT_TRUE(command && command->async);
        // EXPECT_TRUE records a failure but carries on, and ASSERT cannot be used in a function
        // that returns a value, so the null case needs its own return before the dereference.
        if (!command) return {};
        commands::AsyncHandler handler = command->async;
        // The closure owns the handler and the call, so neither depends on this stack frame. It is
        // mutable because the call is moved out of it when it runs.
        w.runtime.spawn([handler, call = commands::CommandCall(application, std::move(invocation))]() mutable {
            return handler(std::move(call));
        });
        return answer->wait();
    }
    // Yields the two members without braces, so that a test can wrap them alone or append more
    // keys after a comma.
    std::string ids() const { return R"("planId":"plan-1","planWorktreeId":")" + w.id() + R"(")"; }
};

TEST_F(Commands, TheSixEntries) {
    EXPECT_EQ(table.size(), 6u);
    // Comparing whole vectors fixes the order as well as the names: names() has to give them
    // alphabetically.
    EXPECT_EQ(table.names(), (std::vector<std::string>{
                                 "zorva_local_plan_worktree_archive", "zorva_local_plan_worktree_integrate",
                                 "zorva_local_plan_worktree_preflight", "zorva_local_plan_worktree_remove",
                                 "zorva_local_plan_worktree_reveal", "zorva_local_plan_worktree_status"}));
}

TEST_F(Commands, ArgumentsAreReadFirst) {
    // The confirm value is the string "true", not a boolean. rfind with position 0 can match only
    // at the start, so a result of 0 means the reply begins with this text. The digest "d" is made
    // up, and the complaint is still about the argument.
    EXPECT_EQ(call("zorva_local_plan_worktree_integrate",
                   "{" + ids() + R"(,"targetBranch":"main","preflightDigest":"d","confirm":"true"})")
                  .rfind("err \"invalid args `confirm`", 0),
              0u);
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"merge"})").rfind(
                  "err \"invalid args `action`", 0),
              0u);
    EXPECT_EQ(call("zorva_local_plan_worktree_remove", "{" + ids() + R"(,"confirm":true})"),
              R"(err "command zorva_local_plan_worktree_remove missing required key preflightDigest")");
    // targetBranch may be left out, but when present it must have the right type, even for a
    // removal.
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove","targetBranch":7})")
                  .rfind("err \"invalid args `targetBranch`", 0),
              0u);
}

TEST_F(Commands, PreflightThenRemove) {
    // targetBranch may be missing or null.
    const std::string shown = call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove"})");
    // The prefix "ok " is three characters long, which is why substr(3) below leaves just the
    // JSON. A failure has to stop the test here, before that text is parsed.
    ASSERT_EQ(shown.rfind("ok {\"schemaVersion\":1,", 0), 0u) << shown;
    // The whole reply is compared, digest included, so two preflights of an unchanged worktree
    // must give the same digest.
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove","targetBranch":null})"),
              shown);
    auto parsed = base::json::parse(shown.substr(3));
    ASSERT_TRUE(parsed);
    const base::json::Value* digest = parsed->find("preflightDigest");
    ASSERT_TRUE(digest && digest->is_string());
    EXPECT_EQ(call("zorva_local_plan_worktree_remove",
                   "{" + ids() + R"(,"preflightDigest":")" + std::string(digest->as_string()) + R"(","confirm":true})"),
              R"(ok {"schemaVersion":1,"status":"applied","reason":null,"worktree":null})");
    // The worktree id is real but belongs to plan-1, so naming plan-9 makes the pair unbound.
    // Refusals by the command body are JSON objects with a reason, unlike the quoted strings for
    // bad arguments.
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", R"({"planId":"plan-9","planWorktreeId":")" + w.id() +
                                                               R"(","action":"integrate"})"),
              R"(err {"reason":"plan_worktree_not_bound"})");
}

TEST_F(Commands, IntegrateAnswersThroughTheTable) {
    // The commit gives the merge something to bring in, and has to come before the digest, which
    // must describe the state that the integration will find.
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(PlanWorktreePreflightAction::integrate, "main");
    const std::string reply = call("zorva_local_plan_worktree_integrate",
                                   "{" + ids() + R"(,"targetBranch":"main","preflightDigest":")" + digest +
                                       R"(","confirm":true})");
    // The expected prefix ends in an opening brace: an integrated worktree is still described in
    // the reply, where a removal answers null.
    EXPECT_EQ(reply.rfind(R"(ok {"schemaVersion":1,"status":"applied","reason":null,"worktree":{)", 0), 0u) << reply;
}

TEST(CommandsWithoutState, EveryCommandIsUnavailable) {
    base::Runtime runtime;
    QuietShell shell;
    commands::Application application{shell, runtime, {}};
    commands::CommandTable table;
    register_commands(table);
    // The id has the full form, pwt_ and 32 hex digits, so that the arguments pass and the call
    // gets as far as the absent state.
    const std::string ids = R"("planId":"p","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef")";
    for (auto [name, args] : {std::pair<std::string, std::string>{"zorva_local_plan_worktree_preflight",
                                                                  "{" + ids + R"(,"action":"integrate"})"},
                              {"zorva_local_plan_worktree_remove", "{" + ids + R"(,"preflightDigest":"d","confirm":true})"},
                              {"zorva_local_plan_worktree_integrate",
                               "{" + ids + R"(,"targetBranch":"main","preflightDigest":"d","confirm":true})"}}) {
        auto answer = std::make_shared<Answer>(std::chrono::seconds(30));
        platform::Invocation invocation{name, "main", platform::Payload::object(*base::json::parse(args)),
                                        platform::Reply(answer), ""};
        commands::AsyncHandler handler = table.find(name)->async;
        runtime.spawn([handler, call = commands::CommandCall(application, std::move(invocation))]() mutable {
            return handler(std::move(call));
        });
        EXPECT_EQ(answer->wait(), R"(err {"reason":"broker_command_unavailable"})") << name;
    }
}

}  // namespace
}  // namespace zorva::plan_worktrees

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Live processes whose working folder lies under ROOT (every git run of ours in a world
// works in one of its folders), each with its pid, state, parent, group and command line.
std::vector<std::string> processes_working_in(const fs::path& root) {
    std::vector<std::string> found;
    for (int pid : support::live_processes_where([&](const fs::path& proc) {
             std::error_code ec;
             // A process can exit, or refuse to have its folder read, during the scan. The error
             // code overload turns that into no match instead of an exception.
             const fs::path cwd = fs::read_symlink(proc / "cwd", ec);
             return !ec && cwd.string().starts_with(root.string());
         })) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        std::string cmdline = support::read_proc_file(proc / "cmdline");
        // The kernel separates the arguments with zero bytes, which would garble the failure
        // message.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // After the command's name in parentheses: state, parent, group.
        const std::string stat = support::read_proc_file(proc / "stat");
        // The name may itself contain parentheses, so the last one counts: "12 (sh) S 1 12" leaves
        // "S 1 12". If the process has gone and the text is empty, npos + 2 wraps to 1 and min
        // brings it to 0, so substr does not throw.
        std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
        std::string state, parent, group;
        fields >> state >> parent >> group;
        found.push_back(fmt::format("{} {} parent {} group {} waiting in {}: {}", pid, state, parent, group,
                                    support::read_proc_file(proc / "wchan"), cmdline));
    }
    return found;
}

// A FIFO where git reads a file, planted in the user's checkout after the digests were
// shown: every plan-worktree command answers within its one deadline for all its git runs
// (plus a margin for the rest of its work), and leaves no git run behind. One process a
// spot: the git sandbox sets HOME and the other variables process-wide.
class CommandsOverAFifo : public Commands, public ::testing::WithParamInterface<support::FifoSpot> {};

TEST_P(CommandsOverAFifo, EachAnswersWithinItsOneDeadline) {
    const support::FifoSpot spot = GetParam();
    const std::chrono::milliseconds deadline{3000};
    w.world.commit_on_plan("plan.txt", "plan\n");
    // Both digests are taken before the FIFO exists, since producing them needs git to read the
    // checkout freely.
    const std::string integrate = w.digest(PlanWorktreePreflightAction::integrate, "main");
    const std::string remove = w.digest(PlanWorktreePreflightAction::remove);
    // Only the commands' own git runs get the short deadline: the world's set-up above
    // must not fail on a loaded machine.
    git::use_git_run_deadline(deadline);
    // Opening a FIFO for reading normally blocks until a writer turns up, so a git run that
    // reaches this spot hangs until it is killed.
    support::PlantedFifo fifo(w.world.checkout(), w.world.checkout() / ".git", spot);
    const std::pair<std::string, std::string> calls[] = {
        {"zorva_local_plan_worktree_status", R"({"planId":"plan-1"})"},
        {"zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"integrate","targetBranch":"main"})"},
        {"zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove"})"},
        {"zorva_local_plan_worktree_integrate",
         "{" + ids() + R"(,"targetBranch":"main","preflightDigest":")" + integrate + R"(","confirm":true})"},
        {"zorva_local_plan_worktree_remove", "{" + ids() + R"(,"preflightDigest":")" + remove + R"(","confirm":true})"},
        {"zorva_local_plan_worktree_archive", "{" + ids() + "}"},
    };
    for (const auto& [name, args] : calls) {
        const auto started = Clock::now();
        const std::string answer = call(name, args);
        const auto took = Clock::now() - started;
        EXPECT_FALSE(answer.empty()) << spot << " " << name;
        // The limit is 3 + 5 = 8 seconds for the whole command, however many git runs it makes. A
        // fresh deadline for each run could add up to more.
        EXPECT_LE(took, deadline + std::chrono::seconds(5))
            << spot << " " << name << " took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << answer;
        // A killed run's own children may take a moment to die: none may stay.
        std::vector<std::string> left = processes_working_in(w.world.sandbox().root());
        // Polls for at most 300 times 10 ms, about 3 seconds, and stops as soon as nothing is
        // left.
        for (int i = 0; i < 300 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            left = processes_working_in(w.world.sandbox().root());
        }
        EXPECT_THAT(left, ::testing::IsEmpty()) << spot << " " << name << " answered " << answer;
    }
    // The deadline is process-wide, so it is put back for whatever test runs next in this process.
    git::use_git_run_deadline(git::kDefaultGitRunDeadline);
}

INSTANTIATE_TEST_SUITE_P(Spots, CommandsOverAFifo, ::testing::ValuesIn(support::kFifoSpots),
                         [](const ::testing::TestParamInfo<support::FifoSpot>& info) {
                             // The result becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores, and it must differ
                             // for each spot.
                             return std::string(support::fifo_spot_name(info.param));
                         });

}  // namespace
}  // namespace zorva::plan_worktrees
