#pragma once
// An integration cut short: killed between recording its intent and recording its end, or
// stopped there by a failing store write. Before its merge starts, the merge step writes
// what the merge should leave behind (the expectation) beside the hooks folder; the next
// status, preflight, archive or integrate of that plan worktree reads the checkout's HEAD
// and MERGE_HEAD against it and marks the intent applied (the merge commit is there) or
// failed (it is not), and makes the record ready again. A merge run that outlived the
// process that began it is recognised by the marker on its command line and left to
// finish; the plan worktree stays "integrating" until it has.
//
//   PlanWorktreeRecordV1 record = TRY(settle_interrupted_integration(store, state_root, found));
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/plan_worktrees/records.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

// The configuration key the merge run carries its marker in ("-c <key>=<marker>").
inline constexpr std::string_view kMergeMarkerKey = "vorlan.integration";

struct IntegrationExpectation {
    std::string planWorktreeId;
    std::string startedAt;  // the integrate intent's createdAt
    std::string checkout;
    std::string targetBranch;
    std::string targetHead;
    std::string sourceCommit;
    std::string marker;  // 32 lowercase hexadecimal digits
    // The commit the merge merges (the source commit, or the commit made on top of it
    // without the left-out paths), written in once the merge step has it and before the
    // merge starts; absent from an expectation written before it was known.
    std::optional<std::string> mergedCommit;
    bool operator==(const IntegrationExpectation&) const = default;
};

// WORKTREE_ROOT/plan-worktrees/integrations/<plan worktree id>.
[[nodiscard]] std::filesystem::path integration_expectation_path(const std::filesystem::path& worktree_root,
                                                                 std::string_view plan_worktree_id);
// A fresh expectation with a random marker; fails only when no random bytes are to be had.
[[nodiscard]] std::optional<IntegrationExpectation> new_integration_expectation(
    std::string_view plan_worktree_id, std::string_view started_at, std::string_view checkout,
    std::string_view target_branch, std::string_view target_head, std::string_view source_commit);
// Written whole or not at all (a crash leaves the old file or the new one).
[[nodiscard]] bool write_integration_expectation(const std::filesystem::path& worktree_root,
                                                 const IntegrationExpectation& expectation);
// Nothing when the file is missing, unreadable or not of the expected shape.
[[nodiscard]] std::optional<IntegrationExpectation> read_integration_expectation(
    const std::filesystem::path& worktree_root, std::string_view plan_worktree_id);
void remove_integration_expectation(const std::filesystem::path& worktree_root, std::string_view plan_worktree_id);

// Is a process running whose command line carries MARKER as the merge marker?
[[nodiscard]] bool merge_run_alive(std::string_view marker);

// How the checkout shows an interrupted merge ended; nothing while it may still run or
// the checkout cannot be read now. A merge its watchdog cut after we were gone leaves its
// files without the state that names it: where the checkout holds changes the merge
// made, no merge commit and nothing at MERGE_HEAD's place, and the expectation names
// the merged commit, that state is left as for a merge cut while we ran
// (leave_cut_merge_state); the merge is failed all the same.
struct InterruptedMergeEnd {
    PlanWorktreeIntentState state = PlanWorktreeIntentState::failed;
    std::optional<std::string> reason;
};
[[nodiscard]] std::optional<InterruptedMergeEnd> inspect_interrupted_merge(const IntegrationExpectation& expectation);

// RECORD as it stands once an integration left unfinished is settled: unchanged when none
// was (or its merge still runs, or the checkout cannot be read now); otherwise the
// integrate intent ends applied or failed and the record is ready again, both saved.
// Runs git in the checkout: called under the broker lock, within the command's deadline.
[[nodiscard]] base::Result<PlanWorktreeRecordV1, std::string> settle_interrupted_integration(
    RecordStore& store, const std::filesystem::path& worktree_root, PlanWorktreeRecordV1 record);

}  // namespace zorva::plan_worktrees
