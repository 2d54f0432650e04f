// A repository prepared by someone hostile, and a parent environment polluted the same
// way: every operation of the driver runs over it, and none of their programs may run.
#include "support/booby_trap.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "git_test_util.hpp"
#include "zorva/git/merge_probe.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/screening.hpp"
#include "zorva/git/worktree.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

// Runs once with a clean and once with a polluted parent environment, as the parameter says. SetUp
// builds the history first and arms the traps last, and the test body then drives the operations
// and looks at what was sprung.
class BoobyTrapTest : public testing::GitTest, public ::testing::WithParamInterface<bool> {
protected:
    // A checkout with one linked worktree holding committed, changed and new work, then
    // armed: nothing of the setup may spring a trap, and an ordinary git run must.
    void SetUp() override {
        root = repo();
        // NUL is the null device on Windows but an ordinary relative name elsewhere, so a hooks
        // path spelled that way would find these hooks in the checkout.
        trap.install_hooks(root / "NUL", "nul-hooks");
        write(root / "shared.txt", "base\n");
        base = commit_all(root, "base");
        worktree = add_worktree(root, "agent");
        write(worktree / "shared.txt", "agent\n");
        write(worktree / "secret.env", "ignored in the checkout\n");
        // The exclude file of the main git directory also applies to linked worktrees, so
        // secret.env is ignored there and needs the -f below to be committed.
        write(root / ".git" / "info" / "exclude", "secret.env\n");
        // A link that leads out of the worktree, committed along with the rest.
        fs::create_symlink("/etc", worktree / "escape");
        git(worktree, {"add", "-f", "shared.txt", "secret.env", "escape"});
        git(worktree, {"commit", "-q", "-m", "agent work"});
        agent_tip = git(worktree, {"rev-parse", "HEAD"});
        // Edits made after agent_tip was recorded leave the worktree with a changed tracked file
        // and an untracked one, and the checkout with an unstaged change, so the operations have
        // something to find in each.
        write(worktree / "shared.txt", "agent again\n");
        write(worktree / "new.txt", "new\n");
        write(root / "shared.txt", "user edit\n");
        // Has to come after the git calls above, since an ordinary git run in an armed repository
        // springs a trap.
        trap.arm(sandbox, root);
        ASSERT_TRUE(trap.sprung().empty()) << "setup itself ran a trap: " << trap.sprung().front();
    }

    // Every operation of the driver, each expected to succeed.
    void drive_every_operation() {
        auto layout = locate_repository_layout(root);
        ASSERT_TRUE(layout);
        EXPECT_TRUE(read_head_commit(root));
        EXPECT_TRUE(branch_tip_commit(root, "agent"));
        EXPECT_TRUE(local_branch_exists(root, "agent"));
        EXPECT_TRUE(commit_is_ancestor_of_head(root, base));
        EXPECT_TRUE(check_ancestry(root, base, "HEAD"));
        EXPECT_TRUE(resolve_common_git_dir(worktree));
        // value() looks at the answer itself, which must be true; testing the result alone would
        // only show that the call succeeded.
        EXPECT_TRUE(has_custom_merge_driver(*layout).value());
        (void)global_excludes_file();
        EXPECT_TRUE(is_linked_worktree_of(root, worktree));
        {
            auto scratch = create_scratch_repository(worktree);
            ASSERT_TRUE(scratch);
            EXPECT_TRUE(list_escaping_untracked_links(*scratch));
            EXPECT_TRUE(run_scratch_git(*scratch, {"diff", "HEAD"}));
            // The scratch repository is moved into the call, so this has to be its last use in the
            // block.
            EXPECT_TRUE(git_status_porcelain(std::move(*scratch)));
        }
        EXPECT_TRUE(diff_tree_entries(plain_git_command_builder(root), base, agent_tip, {"secret.env"}));
        // The two flags switch off external diff programs and textconv filters, both of which a
        // repository's configuration and attributes can name.
        EXPECT_TRUE(run_untrusted_git(root, {"diff", "--no-ext-diff", "--no-textconv", "HEAD"}));
        EXPECT_TRUE(list_ignored_checkout_paths(root));
        EXPECT_TRUE(probe_merge_conflicts(root, agent_tip));
        auto changes = collect_worktree_changes(worktree, base);
        ASSERT_TRUE(changes);
        EXPECT_FALSE(changes->patch.empty());
        // The agent's commit holds a force-added ignored file and a link out of the worktree, and
        // the result must report at least one kind.
        auto integrated = commit_without_left_outs(*layout, base, agent_tip);
        ASSERT_TRUE(integrated);
        EXPECT_FALSE(integrated->kinds.empty());
        auto kept = keep_worktree_commit(worktree, root, "agent", "keep it");
        ASSERT_TRUE(kept);
        EXPECT_TRUE(*kept);
        EXPECT_TRUE(screen_branch(*layout, "agent", base, worktree));
        // Stands in for the catalogue's removal and uses the hardened command, so the removal
        // itself is covered by the trap check. --force makes git remove a worktree that still has
        // modified or untracked files; any nonzero status becomes preserved_partial.
        RemoveCataloguedWorktree remover = [](const fs::path&, const fs::path& wt, const fs::path& repo_root,
                                              std::string_view, bool) -> GitResult<void> {
            auto status =
                TRY(run_git_status(hardened_git_command(repo_root).append({"worktree", "remove", "--force", wt.string()})));
            if (status != 0) return base::fail(UntrustedGitError::preserved_partial);
            return {};
        };
        // Comes last because it deletes the worktree that the operations above work in.
        auto verdict = check_removal_safe("/catalog", {worktree, root, "agent", "ws"}, true, remover);
        ASSERT_TRUE(verdict);
        EXPECT_EQ(*verdict, RemovalVerdict::removed);
    }

    // The sandbox belongs to the base class, so it already exists when this initializer asks for
    // its root.
    support::BoobyTrap trap{sandbox.root()};
    fs::path root, worktree;
    std::string base, agent_tip;
};

TEST_P(BoobyTrapTest, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    {
        // Held in this block so that the pollution covers the operations and is gone before the
        // plain git calls below. decoys_touched has to be asked while the object still lives.
        std::unique_ptr<support::PollutedEnvironment> polluted;
        if (GetParam()) polluted = std::make_unique<support::PollutedEnvironment>(trap);
        drive_every_operation();
        if (polluted) {
            EXPECT_FALSE(polluted->decoys_touched());
        }
    }
    EXPECT_TRUE(trap.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap.sprung());
    EXPECT_TRUE(scratch_folders().empty());
    // The user's index and HEAD are as they were.
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), base);
    // Nothing is staged: the user's edit to shared.txt must still be an unstaged change.
    EXPECT_EQ(git(root, {"diff", "--cached", "--name-only"}), "");
    // The traps are live: an ordinary git run springs one.
    (void)sandbox.git(root, {"diff"});
    // Without this control, traps that never worked would let the test pass.
    EXPECT_FALSE(trap.sprung().empty());
}

INSTANTIATE_TEST_SUITE_P(ParentEnvironment, BoobyTrapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polluted" : "Clean"; });

}  // namespace
}  // namespace zorva::git
