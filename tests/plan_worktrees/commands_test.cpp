// The plan-worktree commands through their table entries: argument reading comes
// first, then the bodies answer as their functions do.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "action_world.hpp"
#include "zorva/base/json.hpp"
#include "zorva/plan_worktrees/commands.hpp"
#include "support/quiet_shell.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;

using support::Answer;
using support::QuietShell;

struct Commands : ::testing::Test {
    ActionWorld w;
    QuietShell shell;
    commands::Application application{shell, w.runtime, {}};
    commands::CommandTable table;

    Commands() {
        register_commands(table);
        application.states.manage(w.state);
    }

    std::string call(const std::string& name, const std::string& args) {
        auto answer = std::make_shared<Answer>(std::chrono::seconds(30));
        platform::Invocation invocation{name, "review", platform::Payload::object(*base::json::parse(args)),
                                        platform::Reply(answer), ""};
        const commands::Command* command = table.find(name);
        EXPECT_TRUE(command && command->async);
        if (!command) return {};
        commands::AsyncHandler handler = command->async;
        w.runtime.spawn([handler, call = commands::CommandCall(application, std::move(invocation))]() mutable {
            return handler(std::move(call));
        });
        return answer->wait();
    }
    std::string ids() const { return R"("planId":"plan-1","planWorktreeId":")" + w.id() + R"(")"; }
};

TEST_F(Commands, TheSixEntries) {
    EXPECT_EQ(table.size(), 6u);
    EXPECT_EQ(table.names(), (std::vector<std::string>{
                                 "zorva_local_plan_worktree_archive", "zorva_local_plan_worktree_integrate",
                                 "zorva_local_plan_worktree_preflight", "zorva_local_plan_worktree_remove",
                                 "zorva_local_plan_worktree_reveal", "zorva_local_plan_worktree_status"}));
}

TEST_F(Commands, ArgumentsAreReadFirst) {
    EXPECT_EQ(call("zorva_local_plan_worktree_integrate",
                   "{" + ids() + R"(,"targetBranch":"main","preflightDigest":"d","confirm":"true"})")
                  .rfind("err \"invalid args `confirm`", 0),
              0u);
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"merge"})").rfind(
                  "err \"invalid args `action`", 0),
              0u);
    EXPECT_EQ(call("zorva_local_plan_worktree_remove", "{" + ids() + R"(,"confirm":true})"),
              R"(err "command zorva_local_plan_worktree_remove missing required key preflightDigest")");
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove","targetBranch":7})")
                  .rfind("err \"invalid args `targetBranch`", 0),
              0u);
}

TEST_F(Commands, PreflightThenRemove) {
    // targetBranch may be missing or null.
    const std::string shown = call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove"})");
    ASSERT_EQ(shown.rfind("ok {\"schemaVersion\":1,", 0), 0u) << shown;
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", "{" + ids() + R"(,"action":"remove","targetBranch":null})"),
              shown);
    auto parsed = base::json::parse(shown.substr(3));
    ASSERT_TRUE(parsed);
    const base::json::Value* digest = parsed->find("preflightDigest");
    ASSERT_TRUE(digest && digest->is_string());
    EXPECT_EQ(call("zorva_local_plan_worktree_remove",
                   "{" + ids() + R"(,"preflightDigest":")" + std::string(digest->as_string()) + R"(","confirm":true})"),
              R"(ok {"schemaVersion":1,"status":"applied","reason":null,"worktree":null})");
    EXPECT_EQ(call("zorva_local_plan_worktree_preflight", R"({"planId":"plan-9","planWorktreeId":")" + w.id() +
                                                               R"(","action":"integrate"})"),
              R"(err {"reason":"plan_worktree_not_bound"})");
}

TEST_F(Commands, IntegrateAnswersThroughTheTable) {
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(PlanWorktreePreflightAction::integrate, "main");
    const std::string reply = call("zorva_local_plan_worktree_integrate",
                                   "{" + ids() + R"(,"targetBranch":"main","preflightDigest":")" + digest +
                                       R"(","confirm":true})");
    EXPECT_EQ(reply.rfind(R"(ok {"schemaVersion":1,"status":"applied","reason":null,"worktree":{)", 0), 0u) << reply;
}

TEST(CommandsWithoutState, EveryCommandIsUnavailable) {
    base::Runtime runtime;
    QuietShell shell;
    commands::Application application{shell, runtime, {}};
    commands::CommandTable table;
    register_commands(table);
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
