#pragma once
// The plan worktree a repository view shows, and the check that a recorded worktree still
// matches its catalog row. Both run under the broker lock the caller holds.
#include <filesystem>
#include <string>
#include <string_view>

#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

// The record's physical part when its catalog row names the same folder and branch, is
// active, the folder is a real directory and the accepted baseline is an ancestor of its
// HEAD; else "plan_worktree_catalog_mismatch", "plan_worktree_baseline_mismatch" or a
// catalog error.
[[nodiscard]] base::Result<PlanWorktreePhysicalV1, std::string> verify_plan_worktree_catalog(
    const PlanWorktreeRecordV1& record, const PlanWorktreeRoot& root);

// The folder of PLAN_ID's worktree, once it is ready (or archived), published for its
// accepted source and matches its catalog row. The plan id's length and the repository
// mapping are the view's own checks, made before.
[[nodiscard]] base::Result<std::filesystem::path, std::string> resolve_plan_worktree_folder(
    RecordStore& store, const PlanWorktreeRoot& root, std::string_view account, std::string_view device,
    std::string_view repository_handle_id, std::string_view plan_id);

}  // namespace zorva::plan_worktrees
