/*
 * Keeps one lifecycle record per plan workspace, holding the lane's started receipt, its latest
 * receipt and flags derived from them. save_workspace_lifecycle decides which receipt may follow
 * which, and the loader rejects a record that contradicts itself. The close-out functions bring an
 * unfinished lane to an ending by reusing one that is already recorded or by making up a
 * cancellation. Their writes are ordered: the pending list first, then the lifecycle, and the
 * active-lane record is removed last, so a close-out cut short can be repeated and reaches the
 * same ending.
 */
#include "zorva/local_execution/lifecycle.hpp"

#include <algorithm>

#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"

namespace local_execution {
namespace json = base::json;
using E = LocalExecutionError;

// Both reading and writing go through this list, so its names are the stored format: renaming one
// makes the records already stored unreadable or incomplete.
constexpr auto json_record(const WorkspaceLifecycle*) {
    using R = WorkspaceLifecycle;
    return json::record<R>(
        "struct RetainedWorkspaceLifecycleV1", json::field("contractVersion", &R::contractVersion),
        json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
        json::field("repositoryHandleId", &R::repositoryHandleId), json::field("planWorkspaceId", &R::planWorkspaceId),
        json::field("acceptedRevisionId", &R::acceptedRevisionId), json::field("laneId", &R::laneId),
        json::field("startReceiptId", &R::startReceiptId), json::field("isTerminal", &R::isTerminal),
        json::field("cleanupComplete", &R::cleanupComplete), json::field("started", &R::started),
        json::field("latest", &R::latest), json::field("retainedAt", &R::retainedAt));
}

json::Status decode_json(const json::Value& v, WorkspaceLifecycle& out) { return json::read_record(v, out); }

void write_workspace_lifecycle(const WorkspaceLifecycle& l, std::string& out) {
    json::Writer w(out);
    json::write_record(w, l);
}

namespace {

// Uses the store's clock, the same one that dates a made-up cancellation, so both times come from
// a single source.
std::string now_text(ReceiptRecords& store) { return base::format_rfc3339_millis(unix_time_millis(store.clock())); }

// The receipt must be valid in itself before its owner is compared. A valid receipt of another
// account or device is a mismatch, not a broken receipt.
Status check_owner(const ExecutionReceipt& r, std::string_view account, std::string_view device) {
    TRY(validate_receipt_record(r));
    if (r.binding.accountId != account || r.binding.deviceId != device) return fail(E::AdmissionMismatch);
    return {};
}

// Most fields of the record repeat what its two receipts say, and this checks that they agree with
// the receipts and with the key it was loaded by. If the latest receipt is a cancellation without
// cleanup, for example, isTerminal must be true and cleanupComplete false.
Status check_invariants(const WorkspaceLifecycle& l, std::string_view account, std::string_view device,
                        std::string_view handle, std::string_view workspace) {
    const ExecutionReceipt& started = l.started.receipt;
    const ExecutionReceipt& latest = l.latest.receipt;
    TRY(check_owner(started, account, device));
    TRY(check_owner(latest, account, device));
    // Every kind except Started ends the lane.
    bool terminal = latest.kind != LocalExecutionKind::Started;
    bool ok = l.contractVersion == kLifecycleContract && l.accountRef == account && l.deviceRef == device &&
              l.repositoryHandleId == handle && l.planWorkspaceId == workspace &&
              latest.binding.repositoryHandleId == handle && latest.binding.planWorkspaceId == workspace &&
              l.acceptedRevisionId == latest.binding.acceptedRevisionId && l.laneId == latest.laneId &&
              l.startReceiptId == started.receiptId && l.isTerminal == terminal &&
              l.cleanupComplete == (terminal && latest.cleanupComplete) && started.kind == LocalExecutionKind::Started;
    if (!ok) return fail(E::ReceiptInvalid);
    // An ended lane needs an ending that follows its start. A running one has had no second
    // report, so both slots must hold the same receipt.
    if (terminal) return receipt_follows(started, latest);
    if (!(latest == started)) return fail(E::ReceiptInvalid);
    return {};
}

// `stored_revision`: what the store holds under the key, when the caller just read it.
Status write_lifecycle(ReceiptRecords& store, const WorkspaceLifecycle& l,
                       std::optional<uint64_t> stored_revision = std::nullopt) {
    auto key = workspace_lifecycle_key(l.accountRef, l.deviceRef, l.repositoryHandleId, l.planWorkspaceId);
    if (!key) return fail(E::BindingInvalid);
    std::string content;
    write_workspace_lifecycle(l, content);
    // save_workspace_lifecycle passes the revision it has just read; restore_workspace_lifecycle
    // has read none and takes the plain write.
    if (stored_revision) return write_content_at(store, *key, content, *stored_revision, l.retainedAt);
    return write_content(store, *key, content, l.retainedAt);
}

// A missing record is a success with an empty optional. Content that can't be parsed is a custody
// error, while a parsed record that breaks the invariants returns the error of the check that
// failed. `revision` may be null when the caller won't write back.
Outcome<std::optional<WorkspaceLifecycle>> load_lifecycle(ReceiptRecords& store, std::string_view account,
                                                          std::string_view device, std::string_view handle,
                                                          std::string_view workspace, uint64_t* revision) {
    auto key = workspace_lifecycle_key(account, device, handle, workspace);
    if (!key) return fail(E::BindingInvalid);
    auto content = TRY(read_content(store, *key, revision));
    if (!content) return std::optional<WorkspaceLifecycle>();
    auto lifecycle = json::parse_as<WorkspaceLifecycle>(*content);
    if (!lifecycle) return fail(E::CustodyUnavailable);
    TRY(check_invariants(*lifecycle, account, device, handle, workspace));
    return std::optional<WorkspaceLifecycle>(std::move(*lifecycle));
}

// A cancelled ending of `started`, made up now.
Outcome<ExecutionReceipt> made_up_cancellation(ReceiptRecords& store, const ExecutionReceipt& started) {
    ExecutionReceipt cancelled;
    cancelled.receiptId = TRY(random_hex_suffix("lrx_"));
    cancelled.laneId = started.laneId;
    cancelled.binding = started.binding;
    cancelled.kind = LocalExecutionKind::Cancelled;
    // The ending comes directly after the start in the lane's chain, which is why it also names
    // the started receipt as its predecessor.
    cancelled.sequence = 1;
    cancelled.occurredAt = unix_time_millis(store.clock());
    cancelled.predecessorReceiptId = started.receiptId;
    cancelled.evidenceDigest = std::string(kEmptyEvidenceDigest);
    // Nothing here has observed a cleanup, so none is claimed.
    cancelled.cleanupComplete = false;
    // Checked alone and against the start before anything is stored, so a failure at this point
    // leaves the records as they were.
    TRY(validate_receipt_record(cancelled));
    TRY(receipt_follows(started, cancelled));
    return cancelled;
}

// The started receipt pending (added when missing), then a made-up cancellation pending
// and saved as the lifecycle's latest.
Outcome<ExecutionReceipt> cancel_lane(ReceiptRecords& store, std::string_view account, std::string_view device,
                                      const ExecutionReceipt& started, const std::vector<ExecutionReceipt>& pending) {
    bool listed = std::any_of(pending.begin(), pending.end(),
                              [&](const ExecutionReceipt& r) { return r.receiptId == started.receiptId; });
    // The start has to be in the list before its ending, because the ending refers to it. Looking
    // first avoids adding it a second time.
    if (!listed) TRY(add_receipt_to_chain(store, account, device, started));
    ExecutionReceipt cancelled = TRY(made_up_cancellation(store, started));
    TRY(add_receipt_to_chain(store, account, device, cancelled));
    if (auto saved = save_workspace_lifecycle(store, account, device, started.binding, cancelled, now_text(store));
        !saved) {
        // Taken back, so that no submission sends an ending the lifecycle never got: the
        // next close-out, finding the active-lane record still there, makes the one ending.
        (void)remove_pending_receipt(store, account, device, cancelled.receiptId);
        return fail(saved.error());
    }
    return cancelled;
}

}  // namespace

Outcome<std::optional<WorkspaceLifecycle>> load_workspace_lifecycle(ReceiptRecords& store, std::string_view account,
                                                                    std::string_view device, std::string_view handle,
                                                                    std::string_view workspace) {
    return load_lifecycle(store, account, device, handle, workspace, nullptr);
}

// Applies one receipt to the workspace's record. With nothing stored, only a start is accepted; a
// running lane accepts only its own ending; an ended one accepts only the start of another lane.
// If lane A is running, a start of lane B is refused with ReplayRejected, and once A is cancelled
// the same start replaces the record.
Status save_workspace_lifecycle(ReceiptRecords& store, std::string_view account, std::string_view device,
                                const ExecutionBinding& binding, const ExecutionReceipt& receipt,
                                std::string_view retained_at) {
    TRY(validate_receipt_record(receipt));
    if (receipt.binding.accountId != account || receipt.binding.deviceId != device || !(receipt.binding == binding))
        return fail(E::AdmissionMismatch);
    bool terminal = receipt.kind != LocalExecutionKind::Started;
    // The record is tied to the lane's start: a started receipt names itself, an ending names its
    // predecessor. An ending without one can't be attached to any lane and is refused.
    std::string start_id = terminal ? receipt.predecessorReceiptId.value_or("") : receipt.receiptId;
    if (start_id.empty()) return fail(E::ReceiptInvalid);
    uint64_t revision = 0;
    auto stored = TRY(load_lifecycle(store, account, device, binding.repositoryHandleId, binding.planWorkspaceId,
                                     &revision));
    ExecutionReceipt started = receipt;
    if (stored) {
        // Saving the latest receipt again succeeds without a write. Close-outs that are repeated
        // after an interruption depend on this.
        if (stored->latest.receipt == receipt) return {};
        if (terminal) {
            // A lane has one ending; a second, different one must not replace it.
            if (stored->isTerminal) return fail(E::ReplayRejected);
            TRY(receipt_follows(stored->started.receipt, receipt));
            // The stored start is carried over, because `receipt` is now the ending and fills only
            // the `latest` slot.
            started = stored->started.receipt;
        } else if (!(stored->isTerminal && stored->laneId != receipt.laneId)) {
            // Reached by a start that would overwrite a lane still running, or reopen the lane
            // that has just ended.
            return fail(E::ReplayRejected);
        }
    } else if (terminal) {
        // An ending alone can't form a record, since the started receipt that belongs in it isn't
        // known here.
        return fail(E::ReplayRejected);
    }
    WorkspaceLifecycle next{std::string(kLifecycleContract),
                            std::string(account),
                            std::string(device),
                            binding.repositoryHandleId,
                            binding.planWorkspaceId,
                            binding.acceptedRevisionId,
                            receipt.laneId,
                            start_id,
                            terminal,
                            terminal && receipt.cleanupComplete,
                            LaneReport{std::move(started)},
                            LaneReport{receipt},
                            std::string(retained_at)};
    return write_lifecycle(store, next, revision);
}

// Ends the lane named by the active-lane record, if there is one. It returns a receipt only when
// it had to make up a cancellation; an empty result means that no lane was open or that an ending
// already recorded was used. Calling it again after a failure is the way to finish the work.
Outcome<std::optional<ExecutionReceipt>> append_local_execution_receipt(ReceiptRecords& store,
                                                                        std::string_view account,
                                                                        std::string_view device) {
    using Out = std::optional<ExecutionReceipt>;
    // No record can exist under references that form no key (the bind admits longer ones).
    if (!active_lane_key(account, device)) return Out();
    // A refusal interrupted between its two writes is finished first; a list that cannot
    // be read fails below only when a lane needs it.
    (void)finish_interrupted_refusals(store, account, device);
    auto active = TRY(load_active_lane_receipt(store, account, device));
    if (!active) return Out();
    auto pending = TRY(load_pending_receipts(store, account, device));
    const ExecutionBinding& binding = active->binding;
    auto lifecycle = TRY(load_workspace_lifecycle(store, account, device, binding.repositoryHandleId,
                                                  binding.planWorkspaceId));
    // An opening writes the active-lane record before the lifecycle: a crash between the
    // two leaves no lifecycle, or the ended one of the plan workspace's previous lane. Either
    // way the active lane's lifecycle is saved now, as the opening would have.
    const bool previous_lane = lifecycle && lifecycle->isTerminal && lifecycle->laneId != active->laneId;
    if (!lifecycle || previous_lane) {
        TRY(save_workspace_lifecycle(store, account, device, binding, *active, now_text(store)));
        // Without the reset, the previous lane's ending would be picked up below as the ending of
        // the active lane.
        lifecycle.reset();
    } else if (!(lifecycle->started.receipt == *active)) {
        // The lifecycle holds a different start that can't be explained by an interrupted opening,
        // so neither record is changed.
        return fail(E::ReplayRejected);
    }

    // The pending list is searched first because a cancellation is added there before it reaches
    // the lifecycle. After a crash between the two writes, the list is the only place that has it.
    std::optional<ExecutionReceipt> ending;
    for (const ExecutionReceipt& r : pending) {
        if (r.kind != LocalExecutionKind::Started && r.laneId == active->laneId &&
            r.predecessorReceiptId == active->receiptId) {
            ending = r;
            break;
        }
    }
    // An opening repaired above has no lifecycle left to look at, so only a record that truly
    // belongs to this lane can supply the ending.
    if (!ending && lifecycle && lifecycle->isTerminal) ending = lifecycle->latest.receipt;
    if (ending) {
        // Brings the lifecycle up to date if the ending was only pending, and changes nothing if
        // it was already the latest.
        TRY(save_workspace_lifecycle(store, account, device, binding, *ending, now_text(store)));
        // Removed last: as long as the active-lane record exists, a later close-out comes back
        // here and finds the same ending.
        TRY(remove_execution_record(store, account, device));
        return Out();
    }
    ExecutionReceipt cancelled = TRY(cancel_lane(store, account, device, *active, pending));
    // If this removal fails, the error hides the cancellation just made, but the next call finds
    // it pending or in the lifecycle and makes no second one.
    TRY(remove_execution_record(store, account, device));
    return Out(std::move(cancelled));
}

// Puts a record back to an earlier snapshot, or removes it if there was none. This bypasses the
// order that save_workspace_lifecycle enforces, so it can also turn an ended lane back into a
// running one; the caller must pass the state it really started from.
Status restore_workspace_lifecycle(ReceiptRecords& store, std::string_view account, std::string_view device,
                                   std::string_view handle, std::string_view workspace,
                                   const std::optional<WorkspaceLifecycle>& previous) {
    auto key = workspace_lifecycle_key(account, device, handle, workspace);
    if (!key) return fail(E::BindingInvalid);
    if (!previous) {
        auto removed = store.remove(kAccountNamespace, *key);
        if (!removed) return fail(from_store_error(removed.error()));
        return {};
    }
    // The write derives its key from the snapshot itself, so a snapshot of another workspace would
    // overwrite that workspace's record.
    if (previous->accountRef != account || previous->deviceRef != device || previous->repositoryHandleId != handle ||
        previous->planWorkspaceId != workspace)
        return fail(E::AdmissionMismatch);
    return write_lifecycle(store, *previous);
}

// Ends a lane whose lifecycle still says it is running although the active-lane record doesn't
// name it. With no active lane, the orphan takes that place and goes through the normal close-out;
// with another lane active, it is ended beside it. As in append_local_execution_receipt, only a
// newly made-up cancellation is returned.
Outcome<std::optional<ExecutionReceipt>> close_orphaned_workspace_lifecycle(ReceiptRecords& store,
                                                                            std::string_view account,
                                                                            std::string_view device,
                                                                            std::string_view handle,
                                                                            std::string_view workspace) {
    using Out = std::optional<ExecutionReceipt>;
    auto lifecycle = TRY(load_workspace_lifecycle(store, account, device, handle, workspace));
    if (!lifecycle || lifecycle->isTerminal) return Out();
    auto active = TRY(load_active_lane_receipt(store, account, device));
    const ExecutionReceipt& started = lifecycle->started.receipt;
    // The active lane is this very one, so it is no orphan and is left running.
    if (active && *active == started) return Out();
    if (!active) {
        // The orphan is made the active lane first and then closed out as any lane left
        // open: a crash at any step leaves the active-lane record by which the next
        // close-out finishes the same ending.
        TRY(store_execution_receipt(store, account, device, started));
        return append_local_execution_receipt(store, account, device);
    }
    // Another lane holds the active-lane record, which must not be replaced. From here on only the
    // pending list and this workspace's lifecycle are written.
    auto pending = TRY(load_pending_receipts(store, account, device));
    // An ending already pending (an interrupted ending) is the lane's ending.
    for (const ExecutionReceipt& r : pending) {
        if (r.kind != LocalExecutionKind::Started && r.laneId == started.laneId &&
            r.predecessorReceiptId == started.receiptId) {
            TRY(save_workspace_lifecycle(store, account, device, started.binding, r, now_text(store)));
            return Out();
        }
    }
    // If this is cut off after the cancellation became pending, the next call finds it in the loop
    // above and only has to save the lifecycle.
    return Out(TRY(cancel_lane(store, account, device, started, pending)));
}

}  // namespace local_execution
