// A repository prepared by someone hostile and a polluted parent environment: every probe
// and removal of plan worktrees runs over it, and none of their programs may run.
#include "support/booby_trap.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/plan_worktree_world.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/probes.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;

// The parameter says whether the probes run under a polluted parent environment (true) or the
// plain one (false).
class PlanWorktreeBoobyTrapTest : public ::testing::TestWithParam<bool> {
protected:
    // Plan and target change opposite ends of shared.txt, so they merge without conflict, while
    // the clash branch replaces the whole text and collides with the target's change.
    void SetUp() override {
        world.commit_on_plan("shared.txt", "ONE\ntwo\nthree\nfour\nfive\n");
        plan_tip = world.commit_on_plan("plan.txt", "plan\n");
        world.commit_on_target("shared.txt", "one\ntwo\nthree\nfour\nFIVE\n");
        fs::path second = world.root().worktrees_base / "second";
        world.git(world.checkout(), {"worktree", "add", "-q", "-b", "clash", second.string(), world.base_commit()});
        world.sandbox().commit_file(second, "shared.txt", "clash\n");
        // Armed only after the commits and the second worktree exist, so that making them cannot
        // spring a trap.
        trap.arm(world.sandbox(), world.checkout());
        // The message is evaluated only when the assertion fails, so front() is never called on an
        // empty list.
        ASSERT_TRUE(trap.sprung().empty()) << "setup itself ran a trap: " << trap.sprung().front();
    }

    // The order counts: the probes need the worktree in place, the adoption check needs it clean
    // again, and the removals at the end destroy it. A failed ASSERT leaves only this helper; the
    // test body goes on with its own checks.
    void drive_every_probe_and_removal() {
        const fs::path& checkout = world.checkout();
        const fs::path& worktree = world.worktree();
        EXPECT_TRUE(check_commit_exists({world.base_commit(), "s", "w"}, checkout));
        EXPECT_TRUE(catalog_default_branch(world.root(), checkout.string()));
        auto clean = branch_divergence(checkout, "main", world.branch());
        ASSERT_TRUE(clean);
        EXPECT_FALSE(clean->conflict);
        auto clash = branch_divergence(checkout, "main", "clash");
        ASSERT_TRUE(clash);
        EXPECT_TRUE(clash->conflict);
        EXPECT_FALSE(pending_git_operation(checkout).value());
        EXPECT_FALSE(pending_git_operation(worktree).value());
        world.dirty("README", "changed\n");
        EXPECT_EQ(worktree_change_counts(worktree).value(), (PlanWorktreeChangeCounts{1, 0, 0, 0}));
        world.dirty("README", "hello\n");  // as committed; no git of the test's own runs here
        PlanWorktreeCreateRequest request = world.request();
        // Two commits have moved the plan branch past its base, and adoption wants the folder to
        // stand at the requested commit, so the request has to name the tip.
        request.baseCommit = plan_tip;
        EXPECT_TRUE(is_adoptable_worktree(worktree, request));
        EXPECT_TRUE(std::holds_alternative<PlanWorktreeReservation>(reserve_plan_worktree(world.root(), request).value()));
        // Here the original base is right: commits on top of it still count as intact.
        EXPECT_EQ(classify_plan_worktree_physical(world.root(), worktree.string(), world.workspace_id(),
                                                  world.base_commit())
                      .value(),
                  PhysicalCheckOutcome::intact);
        // Removal: refused while dirty, then made, then the row of a folder git forgot.
        world.untracked("stray.txt", "x\n");
        EXPECT_EQ(remove_catalogued_worktree(world.root(), worktree, checkout, world.workspace_id(),
                                             RemovalMode::require_clean)
                      .error(),
                  PlanWorktreeCatalogError::preserved_partial);
        fs::remove(worktree / "stray.txt");
        EXPECT_TRUE(remove_catalogued_worktree(world.root(), worktree, checkout, world.workspace_id(),
                                               RemovalMode::require_clean));
        // Folder and row went with the call before, and the repeat still succeeds.
        EXPECT_TRUE(remove_catalogued_worktree(world.root(), worktree, checkout, world.workspace_id(),
                                               RemovalMode::discard));
    }

    // Declared before the trap, whose initializer uses the world's sandbox.
    support::PlanWorktreeWorld world;
    support::BoobyTrap trap{world.sandbox().root()};
    std::string plan_tip;
};

TEST_P(PlanWorktreeBoobyTrapTest, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    const std::string head = world.git(world.checkout(), {"rev-parse", "HEAD"});
    {
        // The inner scope ends the pollution before the git calls below. A pointer is used because
        // only one of the two runs creates the object, and its decoys are checked while it is
        // still alive.
        std::unique_ptr<support::PollutedEnvironment> polluted;
        if (GetParam()) polluted = std::make_unique<support::PollutedEnvironment>(trap);
        drive_every_probe_and_removal();
        if (polluted) {
            EXPECT_FALSE(polluted->decoys_touched());
        }
    }
    EXPECT_TRUE(trap.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap.sprung());
    EXPECT_TRUE(fs::is_empty(world.tmp())) << "a scratch folder was left behind";
    // The probes must also leave the main checkout as it was: the same head, and nothing staged.
    EXPECT_EQ(world.git(world.checkout(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(world.git(world.checkout(), {"diff", "--cached", "--name-only"}), "");
    // The traps are live: an ordinary git run springs one.
    (void)world.sandbox().git(world.checkout(), {"diff"});
    // Without this check, an empty list above could just mean that the traps do not work. It has
    // to stay last, since the earlier check could not hold once a trap has sprung.
    EXPECT_FALSE(trap.sprung().empty());
}

// The suffix makes the runs readable in test output, ending in Clean and Polluted rather than in
// an index.
INSTANTIATE_TEST_SUITE_P(ParentEnvironment, PlanWorktreeBoobyTrapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polluted" : "Clean"; });

}  // namespace
}  // namespace zorva::plan_worktrees
