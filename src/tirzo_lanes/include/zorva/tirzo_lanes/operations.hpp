#pragma once
// The lane commands' broker bodies: each runs on the blocking lane with the broker lock
// held and answers a reply value or an error identifier. STORE is the state's record store
// (a seam for tests).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/lane_receipts/wire.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/local_execution/records.hpp"
#include "zorva/tirzo_lanes/checks.hpp"
#include "zorva/tirzo_lanes/lane_store.hpp"
#include "zorva/tirzo_lanes/requests.hpp"
#include "zorva/tirzo_lanes/resolve.hpp"
#include "zorva/tirzo_lanes/timeline.hpp"

namespace tirzo_lanes {

inline constexpr std::string_view kResolutionMismatch = "local_session_tirzo_resolution_mismatch";
inline constexpr std::string_view kAgentMismatch = "local_session_tirzo_agent_mismatch";
inline constexpr std::string_view kLaneMissing = "local_execution_lane_missing";
inline constexpr std::string_view kLaneStillRunning = "local_session_tirzo_lane_still_running";

template <class T>
using LaneOutcomeOr = base::Result<T, std::string>;

// ---- recording -----------------------------------------------------------------------------------

struct OpenedExecutionLane {
    broker::ActiveExecutionLane lane;
    local_execution::ExecutionReceipt started;
    // The lifecycle the opening replaced, put back when the opening is taken back.
    std::optional<local_execution::WorkspaceLifecycle> previousLifecycle;
    bool lifecycleSaved = true;  // false while the opening has not replaced it yet
};

// Closes a lane left open by an earlier run and an orphaned lifecycle of the plan
// workspace, then writes the started receipt: the active-lane record first (so a crash at
// any later write leaves a lane the next close-out ends), then the chain and the
// lifecycle. A failure after the first write takes back what the opening wrote.
[[nodiscard]] LaneOutcomeOr<OpenedExecutionLane> open_execution_lane(StoreRecords& store, std::string_view account,
                                                                    std::string_view device,
                                                                    const broker::ExecutionBindingV1& binding,
                                                                    std::string_view session_id);
// Puts the workspace lifecycle back, takes the started receipt out of the chain and removes
// the active-lane record, in that order, stopping at the first failure (the active-lane
// record stays for the next close-out).
void rollback_execution_lane(StoreRecords& store, const OpenedExecutionLane& opened);

[[nodiscard]] LaneOutcomeOr<EmptyReply> record_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                    const PendingLaneResolution& resolution,
                                                    const LaneRecordRequest& request,
                                                    const lane_receipts::DaemonAgent& agent, const base::Clock& clock);

// ---- lookup and the final receipt ---------------------------------------------------------------

[[nodiscard]] LaneOutcomeOr<std::optional<TirzoLaneRecordV1>> find_lane_session(broker::BrokerRuntimeState& state,
                                                                                StoreRecords& store,
                                                                                std::string_view session_id);

struct LaneEvidence {
    std::string lastTurnId;
    std::string kind;  // "completed", "failed", "cancelled"
    std::string digest;
};
[[nodiscard]] LaneOutcomeOr<void> finish_execution_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                        std::string_view account, std::string_view device,
                                                        const std::optional<LaneEvidence>& evidence,
                                                        bool cleanup_complete);

// ---- settling, clearing, the other lookups ------------------------------------------------------

[[nodiscard]] LaneOutcomeOr<SettleReply> settle_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                     std::string_view session_id, const LaneOutcome& outcome,
                                                     const std::optional<std::string>& evidence_digest,
                                                     bool agent_archived);
[[nodiscard]] LaneOutcomeOr<ClearReply> clear_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                   std::string_view session_id, bool agent_running);
[[nodiscard]] LaneOutcomeOr<GoneReply> worktree_gone(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                     std::string_view session_id);
[[nodiscard]] LaneOutcomeOr<SessionRepositoryReply> session_repository(broker::BrokerRuntimeState& state,
                                                                       StoreRecords& store,
                                                                       std::string_view session_id);

struct OpenLanesReply {
    std::vector<OpenLaneEntry> lanes;
};
void write_json(base::json::Writer& w, const OpenLanesReply& reply);
[[nodiscard]] LaneOutcomeOr<OpenLanesReply> list_open_lanes(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                            std::string_view repository_handle_id);

struct RefusedReceiptsReply {
    std::vector<local_execution::RefusedReceiptListEntry> receipts;
};
void write_json(base::json::Writer& w, const RefusedReceiptsReply& reply);
[[nodiscard]] LaneOutcomeOr<RefusedReceiptsReply> list_refused_receipts(broker::BrokerRuntimeState& state,
                                                                        StoreRecords& store,
                                                                        std::string_view repository_handle_id);
[[nodiscard]] LaneOutcomeOr<EmptyReply> clear_refused_receipt(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                              std::string_view receipt_id);

}  // namespace tirzo_lanes
