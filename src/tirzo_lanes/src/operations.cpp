/*
 * Records, settles, clears and looks up lanes, and keeps the stored execution receipts in step
 * with the active lane in the broker state. record_lane checks the request against its resolution,
 * opens an execution lane if there is a binding, saves the lane record and then sets the active
 * lane in memory. settle_lane and clear_lane go the other way: finish_execution_lane stores the
 * final receipt and resets the active lane, and the lane record is removed last. The state in
 * memory changes after the store writes it depends on, so an early return leaves it as it was.
 */
#include "zorva/tirzo_lanes/operations.hpp"

#include <sys/stat.h>

#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/tirzo_lanes/folders.hpp"

namespace tirzo_lanes {

namespace le = local_execution;
using le::ExecutionReceipt;
using le::LocalExecutionError;

namespace {

auto failure(std::string_view text) { return base::fail(std::string(text)); }
auto store_failure(storage::LocalStoreError error) { return base::fail(std::string(storage::custody_error_code(error))); }
auto execution_failure(LocalExecutionError error) { return base::fail(le::error_text(error)); }

std::string now_text(const base::Clock& clock) { return base::format_rfc3339_millis(le::unix_time_millis(clock)); }

// Whether the folder's metadata can be read, links followed. A text no system call can
// take whole (a NUL inside) names nothing.
bool folder_exists(const std::string& path) {
    // stat reads up to the first NUL, so without this check "/a\0b" would be answered as if it
    // were "/a".
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    // Any failure of stat gives false, not just a missing path, and a plain file gives true.
    return ::stat(path.c_str(), &st) == 0;
}

// The session alone is not enough: the lane id in the record must also be that of the active lane.
// A record made without an execution lane has no receiptLaneId and so never matches.
bool owns_active_lane(const broker::BrokerRuntimeState& state, const TirzoLaneRecordV1& record) {
    return state.activeExecutionLane && record.receiptLaneId &&
           state.activeExecutionLane->sessionId == record.sessionId &&
           state.activeExecutionLane->laneId == *record.receiptLaneId;
}

}  // namespace

// ---- recording -----------------------------------------------------------------------------------

// Undoes an opening in the reverse order of its writes and stops at the first that fails:
// the active-lane record, written first, goes last, so whatever of the lane is left behind
// still has the record by which the next close-out ends it.
void rollback_execution_lane(StoreRecords& store, const OpenedExecutionLane& opened) {
    const broker::ActiveExecutionLane& lane = opened.lane;
    // The lifecycle is put back only if this opening had replaced it; otherwise there is nothing
    // of its own to undo. A failed restore returns here and keeps both the receipt and the
    // active-lane record.
    if (opened.lifecycleSaved &&
        !le::restore_workspace_lifecycle(store, lane.accountRef, lane.deviceRef, lane.binding.repositoryHandleId,
                                         lane.binding.planWorkspaceId, opened.previousLifecycle))
        return;
    if (!le::remove_pending_receipt(store, lane.accountRef, lane.deviceRef, lane.startReceiptId)) return;
    (void)le::remove_execution_record(store, lane.accountRef, lane.deviceRef);
}

LaneOutcomeOr<OpenedExecutionLane> open_execution_lane(StoreRecords& store, std::string_view account,
                                                      std::string_view device,
                                                      const broker::ExecutionBindingV1& binding,
                                                      std::string_view session_id) {
    // Whatever an earlier lane left behind is closed before a new one begins: first the lane that
    // the active-lane record names, then a lifecycle without a lane.
    if (auto closed = le::append_local_execution_receipt(store, account, device); !closed)
        return execution_failure(closed.error());
    if (auto orphan = le::close_orphaned_workspace_lifecycle(store, account, device, binding.repositoryHandleId,
                                                             binding.planWorkspaceId);
        !orphan)
        return execution_failure(orphan.error());
    // Loaded after both close-outs, so a rollback returns to the closed state and not to the one
    // before it.
    auto previous =
        le::load_workspace_lifecycle(store, account, device, binding.repositoryHandleId, binding.planWorkspaceId);
    if (!previous) return execution_failure(previous.error());
    // Both ids and the started receipt are made before this lane's first write, so a failure up to
    // there needs no rollback.
    auto lane_id = le::random_hex_suffix("lln_");
    if (!lane_id) return execution_failure(lane_id.error());
    auto receipt_id = le::random_hex_suffix("lrx_");
    if (!receipt_id) return execution_failure(receipt_id.error());
    auto started = new_started_receipt(binding, *lane_id, *receipt_id, le::unix_time_millis(store.clock()));
    if (!started) return execution_failure(started.error());

    // lifecycleSaved starts as false and is set after the lifecycle write succeeds;
    // rollback_execution_lane relies on it.
    OpenedExecutionLane opened{
        broker::ActiveExecutionLane{std::string(account), std::string(device), *lane_id, *receipt_id, binding,
                                    std::string(session_id)},
        *started, std::move(*previous), false};
    // The active-lane record first: from the moment anything of the lane is stored, the
    // next close-out (the bind's or the next opening's) finds the lane by it and ends it
    // exactly once, whichever later write a crash interrupts.
    if (auto marked = le::store_execution_receipt(store, account, device, opened.started); !marked)
        return execution_failure(marked.error());
    // The lifecycle is written only once the chain has taken the receipt. saved then holds the
    // first of the two errors, and one rollback serves both.
    auto saved = le::add_receipt_to_chain(store, account, device, opened.started);
    if (saved) {
        saved = le::save_workspace_lifecycle(store, account, device, binding, opened.started, now_text(store.clock()));
        opened.lifecycleSaved = saved.has_value();
    }
    if (!saved) {
        // Nothing of a lane that never opened may stay: not its receipt, not its lifecycle.
        rollback_execution_lane(store, opened);
        return execution_failure(saved.error());
    }
    return opened;
}

LaneOutcomeOr<EmptyReply> record_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                      const PendingLaneResolution& resolution, const LaneRecordRequest& request,
                                      const lane_receipts::DaemonAgent& agent, const base::Clock& clock) {
    // The resolution was made earlier, so each fact it rests on is compared again before anything
    // is written: request, age, identity and agent.
    if (request.repositoryHandleId != resolution.repositoryHandleId || request.purpose != resolution.purpose)
        return failure(kResolutionMismatch);
    // An age of exactly kResolutionLifetimeMs still passes; one millisecond more is refused, with
    // the same text as a mismatch.
    if (age_millis(std::max<int64_t>(clock.now_millis(), 0), resolution.createdAtMs) > kResolutionLifetimeMs)
        return failure(kResolutionMismatch);
    auto identity = broker::broker_identity(state, request.purpose == HostSessionPurpose::WorkspaceExecution);
    if (!identity || identity->accountRef != resolution.accountRef || identity->deviceRef != resolution.deviceRef)
        return failure(kIdentityUnavailable);
    if (agent.archived || agent.provider != resolution.provider || !same_folder(agent.cwd, resolution.cwd))
        return failure(kAgentMismatch);

    // This lookup comes before the opening, so a repeated request can't open a second execution
    // lane.
    auto existing = load_lane_record(store, identity->accountRef, identity->deviceRef, request.sessionId);
    if (!existing) return store_failure(existing.error());
    if (*existing) {
        // The same session with the same repository and purpose succeeds again without writing. If
        // either differs, the session is taken and the request is refused.
        if ((*existing)->repositoryHandleId == request.repositoryHandleId && (*existing)->purpose == request.purpose)
            return EmptyReply{};
        return failure(kLaneExists);
    }

    std::optional<OpenedExecutionLane> opened;
    // Without a binding the lane gets a record but no receipts, and this whole block is passed
    // over.
    if (resolution.executionBinding) {
        if (!state.brokerContext) return failure(kIdentityUnavailable);
        // The state has room for one active execution lane, so a second is refused until the first
        // is finished.
        if (state.activeExecutionLane) return failure(kLaneExists);
        const broker::BrokerContext context = *state.brokerContext;
        // The binding is looked up again because the state may have changed since the resolution.
        // A failed lookup, no binding and a different binding are all refused alike.
        auto found = find_execution_binding(state.executionBindings, context.accountRef, context.deviceRef,
                                            request.repositoryHandleId);
        if (!found || !*found || **found != *resolution.executionBinding) return failure(kAdmissionMismatch);
        auto lane = open_execution_lane(store, context.accountRef, context.deviceRef, *resolution.executionBinding,
                                        request.sessionId);
        if (!lane) return base::fail(std::move(lane.error()));
        opened = std::move(*lane);
    }

    // The lane id stored here is what later lets owns_active_lane connect this record with the
    // active lane.
    TirzoLaneRecordV1 record = new_lane_record(
        identity->accountRef, identity->deviceRef, request.sessionId, request.repositoryHandleId, request.purpose,
        resolution.cwd, resolution.provider,
        opened ? std::optional<std::string>(opened->lane.laneId) : std::nullopt, clock);
    // Without its record no session could be found to settle or clear, so an opened execution lane
    // is rolled back. The caller gets the save error whether or not the rollback completes.
    if (auto saved = save_lane_record(store, record); !saved) {
        if (opened) rollback_execution_lane(store, *opened);
        return store_failure(saved.error());
    }
    // Set last, when both the receipts and the lane record are stored.
    if (opened) state.activeExecutionLane = opened->lane;
    return EmptyReply{};
}

// ---- lookup and the final receipt ---------------------------------------------------------------

LaneOutcomeOr<std::optional<TirzoLaneRecordV1>> find_lane_session(broker::BrokerRuntimeState& state,
                                                                  StoreRecords& store, std::string_view session_id) {
    // The id is checked before the context, so a malformed one is reported as invalid even when no
    // identity is available. A well-formed id without a record gives an empty optional, and each
    // caller decides whether that is an error.
    if (!is_lane_identifier(session_id)) return failure(kRequestInvalid);
    if (!state.repositorySetupContext) return failure(kIdentityUnavailable);
    const broker::RepositorySetupContext context = *state.repositorySetupContext;
    auto record = load_lane_record(store, context.accountRef, context.deviceRef, session_id);
    if (!record) return store_failure(record.error());
    return std::move(*record);
}

LaneOutcomeOr<void> finish_execution_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                          std::string_view account, std::string_view device,
                                          const std::optional<LaneEvidence>& evidence, bool cleanup_complete) {
    // With no active lane there is nothing to finish, which counts as success.
    if (!state.activeExecutionLane) return {};
    const broker::ActiveExecutionLane lane = *state.activeExecutionLane;
    // The account and device are compared with those in the lane's binding, so a lane can't be
    // ended under another identity.
    if (lane.binding.accountId != account || lane.binding.deviceId != device)
        return execution_failure(LocalExecutionError::AdmissionMismatch);

    // Starts as a cancelled ending with the digest for no evidence. Evidence replaces both values,
    // but only after its kind has been parsed and its turn, kind and digest have been checked
    // together.
    ExecutionReceipt receipt;
    receipt.kind = le::LocalExecutionKind::Cancelled;
    receipt.evidenceDigest = std::string(le::kEmptyEvidenceDigest);
    if (evidence) {
        auto kind = parse_execution_outcome(evidence->kind);
        if (!kind) return execution_failure(kind.error());
        if (auto checked = check_lane_outcome(evidence->lastTurnId, evidence->kind, evidence->digest); !checked)
            return execution_failure(checked.error());
        receipt.kind = *kind;
        receipt.evidenceDigest = evidence->digest;
    }
    auto receipt_id = le::random_hex_suffix("lrx_");
    if (!receipt_id) return execution_failure(receipt_id.error());
    receipt.dtoVersion = 1;
    receipt.receiptId = std::move(*receipt_id);
    receipt.laneId = lane.laneId;
    receipt.binding = lane.binding;
    receipt.sequence = 1;
    receipt.occurredAt = le::unix_time_millis(store.clock());
    // Ties the ending to the start receipt of the same lane; the check against the stored start
    // below depends on it.
    receipt.predecessorReceiptId = lane.startReceiptId;
    receipt.cleanupComplete = cleanup_complete;
    // Validated before the store is touched, so a malformed receipt leaves nothing to take back.
    if (auto valid = le::validate_receipt_record(receipt); !valid) return execution_failure(valid.error());

    // The store must still hold the start receipt that the state in memory names. If it is missing
    // or belongs to another lane, nothing is written.
    auto started = le::load_active_lane_receipt(store, account, device);
    if (!started) return execution_failure(started.error());
    if (!*started || (*started)->receiptId != lane.startReceiptId)
        return execution_failure(LocalExecutionError::ReceiptInvalid);
    if (auto follows = le::receipt_follows(**started, receipt); !follows) return execution_failure(follows.error());

    // The ending is stored before the active-lane record is removed. In the other order, an
    // interruption between the two would leave a started lane with no record by which to end it.
    if (auto added = le::add_receipt_to_chain(store, account, device, receipt); !added)
        return execution_failure(added.error());
    if (auto saved = le::save_workspace_lifecycle(store, account, device, lane.binding, receipt, now_text(store.clock()));
        !saved) {
        // An ending that did not reach the lifecycle is taken back, so that no submission
        // sends it before a later ending (or the close-out) makes the one that counts.
        (void)le::remove_pending_receipt(store, account, device, receipt.receiptId);
        return execution_failure(saved.error());
    }
    // Reached once the chain and the lifecycle both hold the ending. If the removal fails, the
    // active lane stays set in memory too.
    if (auto removed = le::remove_execution_record(store, account, device); !removed)
        return execution_failure(removed.error());
    state.activeExecutionLane.reset();
    return {};
}

// ---- settling, clearing, the other lookups ------------------------------------------------------

LaneOutcomeOr<SettleReply> settle_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                       std::string_view session_id, const LaneOutcome& outcome,
                                       const std::optional<std::string>& evidence_digest, bool agent_archived) {
    auto found = TRY(find_lane_session(state, store, session_id));
    if (!found) return failure(kLaneMissing);
    TirzoLaneRecordV1 record = std::move(*found);

    // A lane can't be settled while its own worktree is still there or its agent isn't archived. A
    // lane without an own worktree depends on the agent alone.
    if ((record.ownWorktree && folder_exists(*record.ownWorktree)) || !agent_archived) {
        // The flag is saved on the first such call. Later calls find it set and answer without
        // writing, so repeated asking does not raise the revision.
        if (!record.settleIncomplete) {
            record.settleIncomplete = true;
            if (auto saved = save_lane_record(store, record); !saved) return store_failure(saved.error());
        }
        return SettleReply{false, std::nullopt};
    }

    std::optional<std::string> kind;
    // A lane that doesn't own the active execution lane skips this block, and the reply then
    // carries no kind.
    if (owns_active_lane(state, record)) {
        if (!state.brokerContext) return failure(kIdentityUnavailable);
        const broker::BrokerContext context = *state.brokerContext;
        std::optional<LaneEvidence> evidence;
        // Evidence needs both a last turn and a digest. With a turn but no digest it stays empty,
        // the final receipt is a cancelled one, and the reply says "cancelled" to match.
        if (outcome.last_turn_id && evidence_digest)
            evidence = LaneEvidence{*outcome.last_turn_id, std::string(outcome_word(outcome.status)), *evidence_digest};
        // A failure here returns with the lane record still stored, so the session can be settled
        // again.
        TRY(finish_execution_lane(state, store, context.accountRef, context.deviceRef, evidence, true));
        kind = evidence ? evidence->kind : std::string("cancelled");
    }
    // If this removal fails, the active lane is already reset. A repeated call then skips the
    // block above and just removes the record.
    if (auto removed = remove_lane_record(store, record); !removed) return store_failure(removed.error());
    return SettleReply{true, std::move(kind)};
}

LaneOutcomeOr<ClearReply> clear_lane(broker::BrokerRuntimeState& state, StoreRecords& store,
                                     std::string_view session_id, bool agent_running) {
    auto found = TRY(find_lane_session(state, store, session_id));
    if (!found) return failure(kLaneMissing);
    // Checked after the lookup, so an unknown session is reported as missing even if the caller
    // says its agent is running.
    if (agent_running) return failure(kLaneStillRunning);
    std::optional<std::string> kind;
    if (owns_active_lane(state, *found)) {
        if (!state.brokerContext) return failure(kIdentityUnavailable);
        const broker::BrokerContext context = *state.brokerContext;
        // Clearing passes no evidence and reports the cleanup as incomplete, so the receipt is a
        // cancelled one. settle_lane passes true here, having found the worktree gone and the
        // agent archived.
        TRY(finish_execution_lane(state, store, context.accountRef, context.deviceRef, std::nullopt, false));
        kind = "cancelled";
    }
    if (auto removed = remove_lane_record(store, *found); !removed) return store_failure(removed.error());
    return ClearReply{std::move(kind)};
}

LaneOutcomeOr<GoneReply> worktree_gone(broker::BrokerRuntimeState& state, StoreRecords& store,
                                       std::string_view session_id) {
    auto found = TRY(find_lane_session(state, store, session_id));
    // An empty answer means there is no worktree to speak of, either because the lane is unknown
    // or because it has none of its own. Unlike settling and clearing, an unknown lane is no error
    // here.
    if (!found || !found->ownWorktree) return GoneReply{std::nullopt};
    return GoneReply{!folder_exists(*found->ownWorktree)};
}

LaneOutcomeOr<SessionRepositoryReply> session_repository(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                         std::string_view session_id) {
    auto found = TRY(find_lane_session(state, store, session_id));
    // An unknown session gives an empty reply, which the caller can tell apart from a store
    // failure.
    if (!found) return SessionRepositoryReply{std::nullopt};
    return SessionRepositoryReply{std::move(found->repositoryHandleId)};
}

constexpr auto json_record(const OpenLanesReply*) {
    return base::json::record<OpenLanesReply>("struct OpenLanesReply",
                                              base::json::field("lanes", &OpenLanesReply::lanes));
}

void write_json(base::json::Writer& w, const OpenLanesReply& reply) { base::json::write_record(w, reply); }

LaneOutcomeOr<OpenLanesReply> list_open_lanes(broker::BrokerRuntimeState& state, StoreRecords& store,
                                              std::string_view repository_handle_id) {
    if (!is_lane_identifier(repository_handle_id)) return failure(kRequestInvalid);
    if (!state.repositorySetupContext) return failure(kIdentityUnavailable);
    const broker::RepositorySetupContext context = *state.repositorySetupContext;
    // Reads the records of every repository for this account and device; select_open_lanes then
    // narrows them to the handle. One corrupt lane record therefore fails this call for all
    // repositories.
    auto records = list_lane_records(store, context.accountRef, context.deviceRef);
    if (!records) return store_failure(records.error());
    return OpenLanesReply{select_open_lanes(std::move(*records), repository_handle_id)};
}

constexpr auto json_record(const RefusedReceiptsReply*) {
    return base::json::record<RefusedReceiptsReply>("struct RefusedReceiptsReply",
                                                    base::json::field("receipts", &RefusedReceiptsReply::receipts));
}

void write_json(base::json::Writer& w, const RefusedReceiptsReply& reply) { base::json::write_record(w, reply); }

LaneOutcomeOr<RefusedReceiptsReply> list_refused_receipts(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                          std::string_view repository_handle_id) {
    if (!is_lane_identifier(repository_handle_id)) return failure(kRequestInvalid);
    if (!state.repositorySetupContext) return failure(kIdentityUnavailable);
    const broker::RepositorySetupContext context = *state.repositorySetupContext;
    // As with the open lanes, loading goes by account and device, and the choice by repository
    // follows.
    auto refused = le::load_refused_receipts(store, context.accountRef, context.deviceRef);
    if (!refused) return execution_failure(refused.error());
    return RefusedReceiptsReply{le::select_refused_receipts(std::move(*refused), repository_handle_id)};
}

LaneOutcomeOr<EmptyReply> clear_refused_receipt(broker::BrokerRuntimeState& state, StoreRecords& store,
                                                std::string_view receipt_id) {
    if (!state.repositorySetupContext) return failure(kIdentityUnavailable);
    const broker::RepositorySetupContext context = *state.repositorySetupContext;
    // The account and device come from the setup context and not from the caller, who supplies
    // just the receipt id.
    if (auto removed = le::remove_refused_receipt(store, context.accountRef, context.deviceRef, receipt_id); !removed)
        return execution_failure(removed.error());
    return EmptyReply{};
}

}  // namespace tirzo_lanes
