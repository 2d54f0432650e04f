// The merge's own failures: git killed in the middle of the merge, and a merge lock whose
// holder failed (process-wide, hence a test program of its own).
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "action_world.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/merge.hpp"

namespace zorva::plan_worktrees {
namespace {

using namespace testing;
using Action = PlanWorktreePreflightAction;

void expect_failed_intent(ActionWorld& w, const std::string& reason) {
    auto intent = w.intent(PlanWorktreeIntentKind::integrate);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, PlanWorktreeIntentState::failed);
    EXPECT_EQ(intent->reason, reason);
    EXPECT_EQ(w.stored_record().lifecycle, PlanWorktreeLifecycleState::ready);
}

TEST(MergeFailures, GitKilledDuringTheMergeIsAGitFailure) {
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string digest = w.digest(Action::integrate, "main");
    const std::string head = w.world.git(w.world.checkout(), {"rev-parse", "HEAD"});
    // A git that dies of a signal when asked to merge, leaving a child behind that holds
    // its output open.
    fs::path program = w.world.sandbox().root() / "dying-git";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "for a in \"$@\"; do\n"
                           << "  if [ \"$a\" = \"--no-ff\" ]; then (sleep 2 &) ; kill -9 $$; fi\n"
                           << "done\n"
                           << "exec '" << w.world.sandbox().git_path().string() << "' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    git::use_git_executable(program);
    const std::string answer = w.integrate_text(w.request(digest));
    git::use_git_executable(w.world.sandbox().git_path());
    EXPECT_NE(answer.find(R"("status":"refused","reason":"plan_worktree_git_failed")"), std::string::npos) << answer;
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-parse", "HEAD"}), head);
    expect_failed_intent(w, "plan_worktree_git_failed");
}

TEST(MergeFailures, APoisonedMergeLockRefusesEveryLaterMerge) {
    try {
        auto held = plan_worktree_merge_lock().lock();
        throw std::runtime_error("a merge failed half-way");
    } catch (const std::runtime_error&) {
    }
    ActionWorld w;
    w.world.commit_on_plan("plan.txt", "plan\n");
    const std::string answer = w.integrate_text(w.request(w.digest(Action::integrate, "main")));
    EXPECT_NE(answer.find(R"("status":"refused","reason":"plan_worktree_catalog_unavailable")"), std::string::npos)
        << answer;
    expect_failed_intent(w, "plan_worktree_catalog_unavailable");
    EXPECT_EQ(w.world.git(w.world.checkout(), {"rev-list", "--count", "--merges", "HEAD"}), "0");
}

}  // namespace
}  // namespace zorva::plan_worktrees
