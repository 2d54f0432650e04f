#pragma once
// The status, reveal and archive of one plan's worktree, and the settlement check every
// plan-worktree command asks under the broker lock. Records are read under the lock; the
// worktree folder is read with git, and the folder opened, only after it is released.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/platform/opener.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"
#include "zorva/plan_worktrees/replies.hpp"

namespace zorva::plan_worktrees {

// Never fails: whatever cannot be read counts as an unknown settlement.
[[nodiscard]] SettlementHold check_plan_worktree_settlement(broker::BrokerRuntimeState& state,
                                                            const PlanWorktreeRecordV1& record);

// A reply already written as JSON text.
struct JsonReply {
    std::string json;
};
void write_json(base::json::Writer& w, const JsonReply& reply);

struct LocatedPlanWorktree {
    PlanWorktreeRecordV1 record;
    SettlementHold hold = SettlementHold::settlement_unknown;
    std::optional<PlanWorktreeIntentV1> pending;
    PlanWorktreeStatusView view;  // no change counts
};
// Under a lock the caller holds: the first record of the context's account and device with
// this planId, its settlement, its pending intent and its view.
[[nodiscard]] base::Result<LocatedPlanWorktree, std::string> locate_plan_worktree(broker::BrokerRuntimeState& state,
                                                                                 RecordStore& store,
                                                                                 const broker::BrokerContext& context,
                                                                                 std::string_view plan_id);

// What the status reads under the lock: the view (no change counts yet) and the record's
// worktree folder, if it has one.
struct StatusSubject {
    PlanWorktreeStatusView view;
    std::optional<std::string> folder;
};
[[nodiscard]] base::Result<StatusSubject, std::string> locate_plan_worktree_status(broker::BrokerStateMutex& mutex,
                                                                                 std::string_view plan_id);
// The status reply once the lock is released: the folder read with git. Runs git, so it
// never runs on the broker lane.
[[nodiscard]] JsonReply status_reply(StatusSubject subject);

// "zorva_local_plan_worktree_status" in one call: both steps above, on the calling thread.
[[nodiscard]] base::Result<JsonReply, std::string> plan_worktree_status(broker::BrokerStateMutex& mutex,
                                                                        std::string_view plan_id);
// The folder's counts and branch, added to a view built under the lock.
void add_folder_facts(PlanWorktreeStatusView& view, const std::filesystem::path& folder);

struct RevealTarget {
    PlanWorktreeStatusView view;
    std::optional<std::string> folder;
};
[[nodiscard]] base::Result<RevealTarget, std::string> locate_plan_worktree_folder(broker::BrokerStateMutex& mutex,
                                                                                 std::string_view plan_id);
// The reveal once the lock is released: the folder checked once more and the opener run
// (and waited for), so it never runs on the broker lane.
[[nodiscard]] JsonReply reveal_reply(RevealTarget target, platform::Opener& opener);
// "zorva_local_plan_worktree_reveal" in one call, on the calling thread.
[[nodiscard]] base::Result<JsonReply, std::string> reveal_plan_worktree(broker::BrokerStateMutex& mutex,
                                                                        std::string_view plan_id,
                                                                        platform::Opener& opener);

// "zorva_local_plan_worktree_archive". An archive intent of this plan worktree left
// pending by an earlier archive is finished, not refused.
[[nodiscard]] base::Result<PlanWorktreeActionResult, std::string> archive_plan_worktree_in(
    broker::BrokerRuntimeState& state, RecordStore& store, const broker::BrokerContext& context,
    std::string_view plan_id, std::string_view plan_worktree_id, std::string_view now);
[[nodiscard]] base::Result<JsonReply, std::string> archive_plan_worktree(broker::BrokerStateMutex& mutex,
                                                                         std::string_view plan_id,
                                                                         std::string_view plan_worktree_id);

}  // namespace zorva::plan_worktrees
