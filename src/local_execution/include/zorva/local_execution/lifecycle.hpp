#pragma once
// The retained workspace lifecycle of one account, device, repository handle and plan
// workspace: where its latest execution lane stands. It only moves along
// nothing -> open (lane A started) -> ended (A's terminal receipt) -> open (lane B) -> ...
// and is never removed, save by the undo of an opening (restore_workspace_lifecycle).
//
// The close-out (append_local_execution_receipt) ends a lane left open: with the ending
// already stored when an interrupted ending left one, else with a made-up "cancelled"
// receipt. An opening writes the active-lane record first and removes it last when it is
// taken back; endings store in the order pending list, lifecycle, active-lane record. So
// whatever write a crash interrupts, the lane keeps its active-lane record until it has
// exactly one ending, and the next close-out finishes the bookkeeping with that one.

#include <optional>
#include <string>
#include <string_view>

#include "zorva/local_execution/receipt_store.hpp"

namespace local_execution {

inline constexpr std::string_view kLifecycleContract = "zorva-local-execution-workspace-lifecycle.v1";

struct WorkspaceLifecycle {
    std::string contractVersion;
    std::string accountRef;
    std::string deviceRef;
    std::string repositoryHandleId;
    std::string planWorkspaceId;
    std::string acceptedRevisionId;
    std::string laneId;
    std::string startReceiptId;
    bool isTerminal = false;
    bool cleanupComplete = false;
    LaneReport started;
    LaneReport latest;
    std::string retainedAt;
    friend bool operator==(const WorkspaceLifecycle&, const WorkspaceLifecycle&) = default;
};

[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, WorkspaceLifecycle& out);
void write_workspace_lifecycle(const WorkspaceLifecycle& lifecycle, std::string& out);

[[nodiscard]] Outcome<std::optional<WorkspaceLifecycle>> load_workspace_lifecycle(
    ReceiptRecords& store, std::string_view account, std::string_view device, std::string_view repository_handle_id,
    std::string_view plan_workspace_id);

[[nodiscard]] Status save_workspace_lifecycle(ReceiptRecords& store, std::string_view account, std::string_view device,
                                              const ExecutionBinding& binding, const ExecutionReceipt& receipt,
                                              std::string_view retained_at);

// The close-out of a lane left open: the cancelled receipt it made, or none. Key parts
// that cannot form a key mean no record can exist: none, without a store call.
[[nodiscard]] Outcome<std::optional<ExecutionReceipt>> append_local_execution_receipt(ReceiptRecords& store,
                                                                                      std::string_view account,
                                                                                      std::string_view device);

// Undoes an opening's lifecycle save: puts `previous` back (the lifecycle the opening
// replaced, at the next revision) or removes the record when there was none.
[[nodiscard]] Status restore_workspace_lifecycle(ReceiptRecords& store, std::string_view account,
                                                 std::string_view device, std::string_view repository_handle_id,
                                                 std::string_view plan_workspace_id,
                                                 const std::optional<WorkspaceLifecycle>& previous);

// Ends an open lifecycle whose started receipt is not the active-lane receipt (an opening
// undone after its lifecycle save) as the close-out would: a made-up "cancelled" receipt.
// Without an active lane the orphan's started receipt becomes the active-lane record
// first and the close-out ends it. None when the lifecycle is absent, ended, or belongs
// to the active lane.
[[nodiscard]] Outcome<std::optional<ExecutionReceipt>> close_orphaned_workspace_lifecycle(
    ReceiptRecords& store, std::string_view account, std::string_view device, std::string_view repository_handle_id,
    std::string_view plan_workspace_id);

}  // namespace local_execution
