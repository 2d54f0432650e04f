#pragma once
// The one write integration makes to the user's own repository: the plan branch merged
// into the checked-out branch of the project checkout as a merge commit. It first proves
// the checkout and the plan branch are still what the preflight showed, that no custom
// merge driver would run, that no local work would be overwritten and that no other git
// operation is unfinished. Links leading out of the project and changes to ignored files
// are left out of what is merged. No hook runs. A stopped merge is never aborted: the
// user finds git's merging state, MERGE_HEAD included, and resolves it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>
#include <string>
#include <string_view>

#include "zorva/base/guarded.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/plan_worktrees/errors.hpp"

namespace zorva::plan_worktrees {

struct IntegrationExpectation;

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

// How long the merge's own git run may take (below the command's deadline). The merge
// runs under the broker lock, so a repository that stalls it (a FIFO where git reads a
// file) must not hold every broker command for long; at the deadline it is ended.
inline constexpr std::chrono::milliseconds kMergeRunDeadline{30'000};
// The deadline merges use from now on (kMergeRunDeadline unless a test sets a shorter one).
[[nodiscard]] std::chrono::milliseconds merge_run_deadline();
void use_merge_run_deadline(std::chrono::milliseconds deadline);

// WORKTREE_ROOT holds plan-worktrees/hooks-empty, the hooks folder the merge is given.
// EXPECTATION, when given, is the one written under WORKTREE_ROOT for this merge (see
// interrupted.hpp): its marker is carried on the merge run's command line, so that a later
// start can tell whether a merge begun before a kill is still running, and it is written
// again naming the merged commit once that is made; the merge does not start unless it was.
//
// Programs the repository's own configuration names (content filters, diff and merge
// drivers, textconv, an external diff) are set back to what the user's own configuration
// says, or to nothing, for the merge run, as the engine's runner does; hooks and the file
// system monitor are off. A merge that would pass a path through a content filter that
// only the repository's configuration defines is refused before it starts, with the
// outcome merge_driver_unsupported: run without that filter it would leave the checkout
// holding what the filter was meant to change.
//
// KNOWN_MERGE_BASE, when given, is the merge base of EXPECTED_TARGET_HEAD and SOURCE_COMMIT
// as the caller read it; it is not asked again.
[[nodiscard]] CatalogResult<PlanWorktreeMergeOutcome> merge_plan_worktree(
    const std::filesystem::path& worktree_root, const std::filesystem::path& checkout, std::string_view target_branch,
    std::string_view plan_branch, std::string_view expected_target_head, std::string_view source_commit,
    const IntegrationExpectation* expectation = nullptr,
    const std::optional<std::string>& known_merge_base = std::nullopt);

}  // namespace zorva::plan_worktrees
