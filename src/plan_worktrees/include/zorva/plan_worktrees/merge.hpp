#pragma once
// The one write integration makes to the user's own repository: the plan branch merged
// into the checked-out branch of the project checkout as a merge commit. It first proves
// the checkout and the plan branch are still what the preflight showed, that no custom
// merge driver would run, that no local work would be overwritten and that no other git
// operation is unfinished. Links leading out of the project and changes to ignored files
// are left out of what is merged. No hook runs. A stopped merge is never aborted: the
// user finds git's merging state, MERGE_HEAD included, and resolves it.
#include <filesystem>
#include <variant>
#include <string>
#include <string_view>

#include "zorva/base/guarded.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/plan_worktrees/errors.hpp"

namespace zorva::plan_worktrees {

struct PlanWorktreeMergeOutcome {
    enum class Kind : uint8_t { merged, conflict, merge_driver_unsupported, unfinished_operation };
    Kind kind = Kind::merged;
    std::string newHead;          // merged only
    git::LeftOutChanges leftOut;  // merged only: each path left out with its kind
    bool operator==(const PlanWorktreeMergeOutcome&) const = default;
};

// Held by every merge from its first step to its last, so merges of the process happen
// one at a time. Taken only while the broker lock is held.
[[nodiscard]] base::Guarded<std::monostate>& plan_worktree_merge_lock();

// WORKTREE_ROOT holds plan-worktrees/hooks-empty, the hooks folder the merge is given.
[[nodiscard]] CatalogResult<PlanWorktreeMergeOutcome> merge_plan_worktree(
    const std::filesystem::path& worktree_root, const std::filesystem::path& checkout, std::string_view target_branch,
    std::string_view plan_branch, std::string_view expected_target_head, std::string_view source_commit);

}  // namespace zorva::plan_worktrees
