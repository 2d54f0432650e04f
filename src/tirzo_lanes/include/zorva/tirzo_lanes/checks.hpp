#pragma once
// What ties a workspace-execution lane to local execution: the one admitted binding of a
// repository, the started receipt of a new execution lane, the outcome of its terminal
// report; and the lanes listing's selection. Pure functions over values the caller holds
// under the broker lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/local_execution/errors.hpp"
#include "zorva/local_execution/records.hpp"
#include "zorva/tirzo_lanes/lane_record.hpp"

namespace tirzo_lanes {

using local_execution::ExecutionBinding;
using local_execution::ExecutionReceipt;
using local_execution::LocalExecutionKind;
using local_execution::Outcome;

// The admitted bindings (keyed by plan id) of ACCOUNT, DEVICE and REPOSITORY: none, a copy
// of the one, or admission_mismatch when several match or an id is not identifier text.
[[nodiscard]] Outcome<std::optional<ExecutionBinding>> find_execution_binding(
    const std::map<std::string, ExecutionBinding>& bindings, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id);

// Kind started, sequence 0, no predecessor, the empty-evidence digest, checked whole.
[[nodiscard]] Outcome<ExecutionReceipt> new_started_receipt(const ExecutionBinding& binding, std::string lane_id,
                                                            std::string receipt_id, std::int64_t occurred_at);

// "completed", "failed" or "cancelled" exactly; anything else evidence_invalid.
[[nodiscard]] Outcome<LocalExecutionKind> parse_execution_outcome(std::string_view word);
// A last turn id of 1 to 256 bytes, a digest of "sha256:" and 64 lowercase hex digits, an
// outcome word; anything else evidence_invalid.
[[nodiscard]] local_execution::Status check_lane_outcome(std::string_view last_turn_id, std::string_view word,
                                                         std::string_view evidence_digest);

struct OpenLaneEntry {
    std::string sessionId;
    HostSessionPurpose purpose = HostSessionPurpose::ProductPlanning;
    std::string recordedAt;
    bool cleanupUnconfirmed = false;
    friend bool operator==(const OpenLaneEntry&, const OpenLaneEntry&) = default;
};
// The records of REPOSITORY_HANDLE_ID, in their order.
[[nodiscard]] std::vector<OpenLaneEntry> select_open_lanes(std::vector<TirzoLaneRecordV1> records,
                                                           std::string_view repository_handle_id);
void write_json(base::json::Writer& w, const OpenLaneEntry& entry);

}  // namespace tirzo_lanes
