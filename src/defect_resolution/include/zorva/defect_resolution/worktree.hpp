#pragma once
// Whether a resolution's worktree is still its own: an existing folder whose HEAD is the
// record's branch, asked of git through the hardened driver.
#include <filesystem>
#include <optional>

#include <set>

#include "zorva/defect_resolution/record.hpp"
#include "zorva/git/error.hpp"

namespace zorva::defect_resolution {

// The worktree path when `worktreePath` is a folder (not a link to one) and "symbolic-ref
// --short HEAD" there, trimmed, is the record's branch; none for a missing folder, a git
// failure or another branch.
[[nodiscard]] std::optional<std::filesystem::path> resolution_worktree_on_branch(
    const DefectResolutionRecordV1& record);

// Screens the resolution's branch for the user's checkout (a main checkout whose ".git" is a
// folder), from its base commit, with its worktree when that is still on the branch: what
// the branch had to leave out, by kind.
[[nodiscard]] git::GitResult<std::set<LeftOutKind>> screen_resolution_branch(const DefectResolutionRecordV1& record);

}  // namespace zorva::defect_resolution
