#pragma once
// How far a resolution's fix has come: uncommitted work in its worktree, commits the
// user's checkout lacks, whether the fix is already brought in, and what it leaves out.
#include <optional>
#include <set>

#include "zorva/defect_resolution/record.hpp"
#include "zorva/defect_resolution/replies.hpp"
#include "zorva/git/error.hpp"

namespace zorva::defect_resolution {

// None when the worktree is gone or off its branch. An untracked link leading out of the
// worktree is set aside (leftOut reports it) and is no uncommitted work; every other entry,
// an ordinary new file included, is work the worktree still holds, so a fix is not called
// brought in while new files wait there.
[[nodiscard]] git::GitResult<std::optional<ResolutionFixStatus>> apply_status(const DefectResolutionRecordV1& record);

// The record's kinds, and "link_out" when the worktree on its branch holds an untracked
// link leading out of it.
[[nodiscard]] git::GitResult<std::set<LeftOutKind>> current_left_out(const DefectResolutionRecordV1& record);

}  // namespace zorva::defect_resolution
