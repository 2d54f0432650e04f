// A repository prepared by someone hostile, and a parent environment polluted the same
// way: every operation of the driver runs over it, and none of their programs may run.
#include "support/booby_trap.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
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

class BoobyTrapBase : public testing::GitTest {
protected:
    // A checkout with one linked worktree holding committed, changed and new work, then
    // armed: nothing of the setup may spring a trap, and an ordinary git run must.
    void SetUp() override {
        set_up_armed_repository();
    }
    void set_up_armed_repository() {
        root = repo();
        trap.install_hooks(root / "NUL", "nul-hooks");
        write(root / "shared.txt", "base\n");
        base = commit_all(root, "base");
        worktree = add_worktree(root, "agent");
        write(worktree / "shared.txt", "agent\n");
        write(worktree / "secret.env", "ignored in the checkout\n");
        write(root / ".git" / "info" / "exclude", "secret.env\n");
        fs::create_symlink("/etc", worktree / "escape");
        git(worktree, {"add", "-f", "shared.txt", "secret.env", "escape"});
        git(worktree, {"commit", "-q", "-m", "agent work"});
        agent_tip = git(worktree, {"rev-parse", "HEAD"});
        write(worktree / "shared.txt", "agent again\n");
        write(worktree / "new.txt", "new\n");
        write(root / "shared.txt", "user edit\n");
        trap.arm(sandbox, root);
        ASSERT_TRUE(trap.sprung().empty()) << "setup itself ran a trap: " << trap.sprung().front();
    }

    struct Operation {
        const char* name;
        std::function<bool()> run;  // true when it succeeded as it should over a sound repository
    };

    // Every operation of the driver, in an order that leaves the removal for last.
    std::vector<Operation> every_operation() {
        auto layout = [this] { return locate_repository_layout(root); };
        auto ok = [](const auto& result) { return result.has_value(); };
        return {
            {"locate_repository_layout", [=] { return ok(layout()); }},
            {"read_head_commit", [=, this] { return ok(read_head_commit(root)); }},
            {"branch_tip_commit", [=, this] { return ok(branch_tip_commit(root, "agent")); }},
            {"local_branch_exists", [this] { return local_branch_exists(root, "agent"); }},
            {"commit_is_ancestor_of_head", [this] { return commit_is_ancestor_of_head(root, base); }},
            {"check_ancestry", [this] { return check_ancestry(root, base, "HEAD").value_or(false); }},
            {"resolve_common_git_dir", [=, this] { return ok(resolve_common_git_dir(worktree)); }},
            {"has_custom_merge_driver",
             [=] {
                 auto l = layout();
                 return l && has_custom_merge_driver(*l).value_or(false);
             }},
            {"global_excludes_file", [] { return (void)global_excludes_file(), true; }},
            {"is_linked_worktree_of", [this] { return is_linked_worktree_of(root, worktree); }},
            {"scratch_runs",
             [this] {
                 auto scratch = create_scratch_repository(worktree);
                 if (!scratch) return false;
                 bool fine = list_escaping_untracked_links(*scratch).has_value();
                 fine = run_scratch_git(*scratch, {"diff", "HEAD"}).has_value() && fine;
                 return git_status_porcelain(std::move(*scratch)).has_value() && fine;
             }},
            {"diff_tree_entries",
             [=, this] { return ok(diff_tree_entries(plain_git_command_builder(root), base, agent_tip, {"secret.env"})); }},
            {"run_untrusted_git",
             [=, this] { return ok(run_untrusted_git(root, {"diff", "--no-ext-diff", "--no-textconv", "HEAD"})); }},
            {"list_ignored_checkout_paths", [=, this] { return ok(list_ignored_checkout_paths(root)); }},
            {"probe_merge_conflicts", [=, this] { return ok(probe_merge_conflicts(root, agent_tip)); }},
            {"collect_worktree_changes",
             [this] {
                 auto changes = collect_worktree_changes(worktree, base);
                 return changes && !changes->patch.empty();
             }},
            {"commit_without_left_outs",
             [=, this] {
                 auto l = layout();
                 if (!l) return false;
                 auto integrated = commit_without_left_outs(*l, base, agent_tip);
                 return integrated && !integrated->kinds.empty();
             }},
            {"keep_worktree_commit", [this] { return keep_worktree_commit(worktree, root, "agent", "keep it").value_or(false); }},
            {"screen_branch",
             [=, this] {
                 auto l = layout();
                 return l && screen_branch(*l, "agent", base, worktree).has_value();
             }},
            {"check_removal_safe",
             [this] {
                 RemoveCataloguedWorktree remover = [](const fs::path&, const fs::path& wt, const fs::path& repo_root,
                                                       std::string_view, bool) -> GitResult<void> {
                     auto status = TRY(run_git_status(
                         hardened_git_command(repo_root).append({"worktree", "remove", "--force", wt.string()})));
                     if (status != 0) return base::fail(UntrustedGitError::preserved_partial);
                     return {};
                 };
                 auto verdict = check_removal_safe("/catalog", {worktree, root, "agent", "ws"}, true, remover);
                 return verdict && *verdict == RemovalVerdict::removed;
             }},
        };
    }

    support::BoobyTrap trap{sandbox.root()};
    fs::path root, worktree;
    std::string base, agent_tip;
};

class BoobyTrapTest : public BoobyTrapBase, public ::testing::WithParamInterface<bool> {};

TEST_P(BoobyTrapTest, NoProgramOfTheRepositoryOrTheParentEnvironmentRuns) {
    {
        std::unique_ptr<support::PollutedEnvironment> polluted;
        if (GetParam()) polluted = std::make_unique<support::PollutedEnvironment>(trap);
        for (const auto& operation : every_operation()) EXPECT_TRUE(operation.run()) << operation.name;
        if (polluted) {
            EXPECT_FALSE(polluted->decoys_touched());
        }
    }
    EXPECT_TRUE(trap.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap.sprung());
    EXPECT_TRUE(scratch_folders().empty());
    // The user's index and HEAD are as they were.
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), base);
    EXPECT_EQ(git(root, {"diff", "--cached", "--name-only"}), "");
    // The traps are live: an ordinary git run springs one.
    (void)sandbox.git(root, {"diff"});
    EXPECT_FALSE(trap.sprung().empty());
}

// Content filters of the repository's own configuration: only the keep runs one (it decides
// what the commit holds), and no other operation does.
TEST_F(BoobyTrapBase, OnlyTheKeepRunsTheRepositorysContentFilter) {
    trap.arm_filters(sandbox, root);
    for (const auto& operation : every_operation()) {
        if (std::string_view(operation.name) == "keep_worktree_commit") break;
        // A raw diff over the checkout's files is the caller's own command: git cleans them.
        if (std::string_view(operation.name) == "run_untrusted_git") continue;
        EXPECT_TRUE(operation.run()) << operation.name;
    }
    EXPECT_TRUE(trap.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap.sprung());
    (void)keep_worktree_commit(worktree, root, "agent", "keep it");
    for (const auto& name : trap.sprung()) EXPECT_TRUE(name == "filter-process") << name;
}

INSTANTIATE_TEST_SUITE_P(ParentEnvironment, BoobyTrapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polluted" : "Clean"; });


// A FIFO wherever git reads a file: every run that meets it is stopped at its deadline, so
// each operation ends (failing, or succeeding where it never read that file), nothing is
// left running and no trap springs.
class FifoTrapTest : public BoobyTrapBase,
                     public ::testing::WithParamInterface<std::tuple<support::FifoSpot, bool>> {};

TEST_P(FifoTrapTest, EveryOperationEndsAtItsDeadline) {
    auto [spot, polluted_parent] = GetParam();
    use_git_run_deadline(std::chrono::milliseconds(500));
    std::vector<std::string> failed;
    {
        std::vector<std::unique_ptr<support::PlantedFifo>> fifos;
        fifos.push_back(std::make_unique<support::PlantedFifo>(root, root / ".git", spot));
        if (spot == support::FifoSpot::gitignore || spot == support::FifoSpot::gitattributes ||
            spot == support::FifoSpot::head)
            fifos.push_back(std::make_unique<support::PlantedFifo>(worktree, root / ".git" / "worktrees" / "wt-agent", spot));
        std::unique_ptr<support::PollutedEnvironment> polluted;
        if (polluted_parent) polluted = std::make_unique<support::PollutedEnvironment>(trap);
        for (const auto& operation : every_operation()) {
            if (!operation.run()) failed.push_back(operation.name);
        }
    }
    use_git_run_deadline(kDefaultGitRunDeadline);
    EXPECT_FALSE(failed.empty());
    // A FIFO that the collection's runs read stops it (its scratch repository takes no
    // exclude file it cannot read as a regular file, and reads no objects from alternates).
    if (spot != support::FifoSpot::alternates && spot != support::FifoSpot::info_exclude) {
        EXPECT_NE(std::find(failed.begin(), failed.end(), std::string("collect_worktree_changes")), failed.end());
    }
    EXPECT_TRUE(trap.sprung().empty()) << "sprung: " << ::testing::PrintToString(trap.sprung());
    EXPECT_TRUE(scratch_folders().empty());
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a git run was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Spots, FifoTrapTest, ::testing::Combine(::testing::ValuesIn(support::kFifoSpots), ::testing::Values(false, true)),
    [](const auto& info) {
        return std::string(support::fifo_spot_name(std::get<0>(info.param))) +
               (std::get<1>(info.param) ? "Polluted" : "Clean");
    });

}  // namespace
}  // namespace zorva::git
