#pragma once
// The git questions asked before a plan worktree is created, reused, integrated or
// removed. Every run goes through the hardened git driver; status and merge runs happen
// in a private scratch repository, so no probe changes the checkout, its index or refs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/git/command.hpp"
#include "zorva/git/merge_probe.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/replies.hpp"

namespace zorva::plan_worktrees {

struct CommitBasis {
    std::string commitId;
    std::string repositorySnapshotId;
    std::string repositoryWorldModelId;
};
struct CommitCheck {
    std::string commitId;
    std::string repositorySnapshotId;
    std::string repositoryWorldModelId;
    std::string treeId;
    std::optional<std::string> note;  // always absent
    bool operator==(const CommitCheck&) const = default;
};
// Fails with "plan_worktree_git_untrusted" or "plan_worktree_commit_unavailable".
[[nodiscard]] base::Result<CommitCheck, std::string> check_commit_exists(const CommitBasis& basis,
                                                                         const std::filesystem::path& repository_root);

[[nodiscard]] CatalogResult<std::string> catalog_default_branch(const PlanWorktreeRoot& root,
                                                                std::string_view repository_root);

struct BranchDivergence {
    git::MergeProbeOutcome left_outs;
    uint32_t ahead = 0;
    uint32_t behind = 0;
    bool checkout_clean = false;
    bool on_target = false;
    bool conflict = false;
    std::string target_commit, source_commit;  // the two branches' commits as resolved
    std::string merge_base;                    // of those two; empty when they share none
    bool operator==(const BranchDivergence&) const = default;
};
[[nodiscard]] CatalogResult<BranchDivergence> branch_divergence(const std::filesystem::path& checkout,
                                                                std::string_view target_branch,
                                                                std::string_view source_branch);

// Whether CHECKOUT shows an unfinished operation, or holds something other than a regular
// file where a merge writes one of its files. With TARGET_BRANCH, a merge onto that branch:
// HEAD's reflog, the branch's reflog and ref are looked at too, and the folders above an
// absent reflog.
[[nodiscard]] CatalogResult<bool> pending_git_operation(const std::filesystem::path& checkout,
                                                        std::optional<std::string_view> target_branch = std::nullopt);

// Whether the checkout's HEAD is the branch BRANCH: "symbolic-ref HEAD" compared with
// "refs/heads/" + BRANCH (a tag of the same name does not get in the way). A detached
// HEAD is no; a git failure is git_failed. COMMAND is the base command to run it with.
[[nodiscard]] CatalogResult<bool> head_is_branch(git::GitCommand command, std::string_view branch);
// head_is_branch for CHECKOUT, answered from its kept facts while they stand (no git run),
// else by COMMAND.
[[nodiscard]] CatalogResult<bool> checkout_on_branch(const std::filesystem::path& checkout, git::GitCommand command,
                                                     std::string_view branch);

[[nodiscard]] CatalogResult<PlanWorktreeChangeCounts> worktree_change_counts(const std::filesystem::path& checkout);
// The counting rule over NUL-separated "status --porcelain=v1 -z" output.
[[nodiscard]] PlanWorktreeChangeCounts count_porcelain_changes(std::string_view output);

[[nodiscard]] bool is_adoptable_worktree(const std::filesystem::path& folder, const PlanWorktreeCreateRequest& request);

enum class PhysicalCheckOutcome : uint8_t { intact, partial, absent };
[[nodiscard]] CatalogResult<PhysicalCheckOutcome> classify_plan_worktree_physical(
    const PlanWorktreeRoot& root, const std::optional<std::string>& worktree_path, std::string_view workspace_id,
    std::string_view base_commit);

}  // namespace zorva::plan_worktrees
