#pragma once
// A merge into the project checkout that its deadline ended part-way. Ended by SIGTERM, git
// removes its lock files, but it writes its merging state (MERGE_HEAD, MERGE_MODE,
// MERGE_MSG) only just before it makes the merge commit: cut while it was writing the
// checkout's files it leaves ORIG_HEAD, some of the merged files and the old index, and
// nothing that tells git or the user a merge was under way, so `git merge --abort` refuses
// ("MERGE_HEAD missing") and the written files look like the user's own changes.
//
// leave_cut_merge_state writes that state as git writes it, only where the cut left none:
// HEAD still on the target branch, the branch still at the commit the merge began from, no
// MERGE_HEAD and no MERGE_HEAD.lock. Each file is written whole beside its place first;
// MERGE_HEAD, which makes the merge, is then linked into place (never over a file that
// appeared meanwhile), and MERGE_MODE and MERGE_MSG are renamed into theirs. From then on
// every integration of the checkout is refused as
// unfinished, and `git merge --abort` ends the merge (the files git had written stay as
// local changes; see the README). Only files are read and written: the cut also ended the
// command's git runs.
//
//   if (ended.timed_out) { auto left = leave_cut_merge_state(layout, "main", head, commit); ... }
#include <cstdint>
#include <string_view>

#include "zorva/git/layout.hpp"
#include "zorva/plan_worktrees/errors.hpp"

namespace zorva::plan_worktrees {

enum class CutMergeState : uint8_t {
    left,      // MERGE_HEAD names the merged commit: written here, or by git before the cut
    finished,  // the branch moved on (the merge commit was made): nothing is written
};

// storage_failed when the facts cannot be read or the state cannot be left: HEAD not on
// TARGET_BRANCH or unreadable, the branch unreadable or gone, something other than the
// merge's own MERGE_HEAD at its place (a FIFO, a folder, another commit), MERGE_HEAD.lock
// held, a MERGE_MODE or MERGE_MSG that is not a regular file, or a failed write. Nothing is
// left behind by a failure.
[[nodiscard]] CatalogResult<CutMergeState> leave_cut_merge_state(const git::RepositoryLayout& layout,
                                                                 std::string_view target_branch,
                                                                 std::string_view merged_from_head,
                                                                 std::string_view merged_commit);

}  // namespace zorva::plan_worktrees
