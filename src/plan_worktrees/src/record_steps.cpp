/*
 * Moves a plan worktree's stored record and intents through its creation: folder recorded,
 * accepted source published, or attempt marked failed. The functions ending in _in do the work on
 * a given store, context and time; their namesakes take the broker lock through locked_step and
 * supply those three. Recording the folder begins the materialize intent that publishing later
 * marks applied, so the two run in that order. Both save the record before touching intents, so an
 * interrupted step leaves an intent behind the record, not ahead of it.
 */
#include "zorva/plan_worktrees/record_steps.hpp"

#include "zorva/base/text.hpp"

namespace zorva::plan_worktrees {
namespace {

using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;

// Account and device come from the broker's context, not the binding. The accepted revision is no
// part of the key, which is why load_matching compares it separately.
PlanKeyParts binding_parts(const broker::BrokerContext& context, const broker::ExecutionBindingV1& binding) {
    return {context.accountRef, context.deviceRef, binding.repositoryHandleId, binding.planId};
}

// A missing record is an empty value here, not an error, because the callers differ: load_matching
// fails with not_bound, while marking a failure has nothing to do and succeeds.
base::Result<std::optional<PlanWorktreeRecordV1>, std::string> load_bound(RecordStore& store,
                                                                          const PlanKeyParts& parts) {
    auto loaded = load_plan_worktree_record(store, parts);
    if (!loaded) return base::fail(plan_error_text(loaded.error()));
    return std::move(*loaded);
}

// The key finds the same record for every revision of a plan, so the binding's revision and
// workspace are compared too. A record accepted at revision r1 and a binding for r2 give a
// conflict before anything is written.
base::Result<PlanWorktreeRecordV1, std::string> load_matching(RecordStore& store, const broker::BrokerContext& context,
                                                              const broker::ExecutionBindingV1& binding) {
    auto record = TRY(load_bound(store, binding_parts(context, binding)));
    if (!record) return base::fail(plan_error_text(PlanWorktreeError::not_bound));
    if (record->acceptedSource.acceptedRevisionId != binding.acceptedRevisionId ||
        record->acceptedSource.planWorkspaceId != binding.planWorkspaceId)
        return base::fail(plan_error_text(PlanWorktreeError::conflict));
    return std::move(*record);
}

// Turns the store's error enum into text, so that TRY can pass it on from functions returning
// StepResult.
StepResult as_step(PlanResult<void> result) {
    if (!result) return base::fail(plan_error_text(result.error()));
    return {};
}

// A path that is not valid UTF-8 is recorded as absent. Replacing its bad bytes would store a path
// naming some other folder.
std::optional<std::string> utf8_text(const std::string& text) {
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The lock and the store live in the local value until the step has returned. The time is read
// after the lock is obtained, so waiting for it does not make the timestamp stale.
template <class Step>
StepResult locked_step(broker::BrokerStateMutex& mutex, Step step) {
    auto locked = TRY(lock_plan_worktrees(mutex));
    return step(*locked.store, locked.context, plan_time_text_now());
}

}  // namespace

// Makes failure text fit for storing. The limit applies after the lossy conversion, since a
// replacement character takes three bytes and can make the text longer than it was. Empty text
// gives no reason at all.
std::optional<std::string> failure_reason(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string lossy = base::utf8_lossy(text);
    size_t end = 0;
    while (end < lossy.size()) {
        base::Utf8Step step = base::decode_scalar(std::string_view(lossy).substr(end));
        // Stops before a character that would cross the limit, so none is cut in half. With a
        // limit of 10 bytes, nine ASCII letters and a two-byte character end at 9, because 9 + 2
        // is over 10.
        if (end + step.length > kFailureReasonMaxBytes) break;
        end += step.length;
    }
    return lossy.substr(0, end);
}

StepResult record_plan_worktree_physical_in(RecordStore& store, const broker::BrokerContext& context,
                                            const broker::ExecutionBindingV1& binding,
                                            const PlanWorktreeReservation& created, std::string_view now) {
    PlanWorktreeRecordV1 record = TRY(load_matching(store, context, binding));
    // Replaces the whole physical part by position, so the order of the values must follow the
    // struct's members.
    record.physical = {utf8_text(created.worktreePath), created.branch, created.baseCommit, created.catalogWorkspaceId,
                       utf8_text(created.repositoryRoot)};
    record.updatedAt = std::string(now);
    TRY(as_step(save_plan_worktree_record(store, record)));
    const PlanKeyParts parts = plan_key_parts(record);
    // Marked applied only after the record holding the folder is saved; a failed save above leaves
    // this intent as it was.
    auto applied = save_plan_worktree_intent(store, parts, Kind::create_physical, State::applied, std::nullopt, now);
    if (!applied) return base::fail(plan_error_text(applied.error()));
    // The next stage is opened last. If this fails, the folder stays recorded and its intent
    // applied, and the caller gets the error.
    auto begun = begin_plan_worktree_intent(store, parts, record.planWorktreeId, Kind::materialize_accepted_source, now);
    if (!begun) return base::fail(plan_error_text(begun.error()));
    return {};
}

StepResult publish_plan_worktree_source_in(RecordStore& store, const broker::BrokerContext& context,
                                           const broker::ExecutionBindingV1& binding,
                                           std::string_view repository_snapshot_id,
                                           std::string_view repository_world_model_id,
                                           const std::optional<CapturedInput>& captured, std::string_view now) {
    PlanWorktreeRecordV1 record = TRY(load_matching(store, context, binding));
    const AcceptedSourceRefV1& source = record.acceptedSource;
    // Digest, file count and byte count must all agree. A record with a digest, 3 files and 1200
    // bytes accepts only a capture with those same three values; without a capture, the record
    // must have no digest and both counts at 0.
    const bool inputs_match =
        captured ? source.capturedInputDigest == captured->digest &&
                       source.capturedInputFileCount == captured->fileCount &&
                       source.capturedInputByteCount == captured->byteCount
                 : !source.capturedInputDigest && source.capturedInputFileCount == 0 &&
                       source.capturedInputByteCount == 0;
    if (!inputs_match) return base::fail(std::string("plan_worktree_accepted_source_unavailable"));
    SourcePublicationV1 publication{std::string(kPublicationContract), std::string(repository_snapshot_id),
                                    std::string(repository_world_model_id), std::string(now)};
    // Changes only the record in memory. A refusal here returns before the save, so the stored
    // record keeps its former state.
    TRY(as_step(attach_source_publication(record, publication, now)));
    TRY(as_step(save_plan_worktree_record(store, record)));
    auto applied = save_plan_worktree_intent(store, plan_key_parts(record), Kind::materialize_accepted_source,
                                             State::applied, std::nullopt, now);
    if (!applied) return base::fail(plan_error_text(applied.error()));
    return {};
}

// Does what it can after a failure: the results of its saves are dropped, so one failed write does
// not stop the rest. Only a record that cannot be loaded is reported. The binding's revision and
// workspace are not compared here.
StepResult mark_plan_worktree_failed_in(RecordStore& store, const broker::BrokerContext& context,
                                        const broker::ExecutionBindingV1& binding, std::string_view failure,
                                        std::string_view now) {
    auto record = TRY(load_bound(store, binding_parts(context, binding)));
    if (!record) return {};
    // A ready record keeps its lifecycle, though intents still pending are marked failed below.
    if (record->lifecycle != PlanWorktreeLifecycleState::ready) {
        record->lifecycle = PlanWorktreeLifecycleState::failed;
        record->updatedAt = std::string(now);
        (void)save_plan_worktree_record(store, *record);
    }
    const std::optional<std::string> reason = failure_reason(failure);
    const PlanKeyParts parts = plan_key_parts(*record);
    for (Kind kind : {Kind::create_physical, Kind::materialize_accepted_source}) {
        auto intent = load_plan_worktree_intent(store, parts, kind);
        // Touches pending intents only. If the failure came after the folder was recorded,
        // create_physical is already applied and skipped, while materialize_accepted_source goes
        // from pending to failed with the reason.
        if (!intent || !*intent || (*intent)->state != State::pending) continue;
        (void)save_plan_worktree_intent(store, parts, kind, State::failed, reason, now);
    }
    return {};
}

// The lambda may capture by reference here and in the two functions below, because locked_step
// runs it before returning.
StepResult record_plan_worktree_physical(broker::BrokerStateMutex& mutex, const broker::ExecutionBindingV1& binding,
                                         const PlanWorktreeReservation& created) {
    return locked_step(mutex, [&](RecordStore& store, const broker::BrokerContext& context, const std::string& now) {
        return record_plan_worktree_physical_in(store, context, binding, created, now);
    });
}

StepResult publish_plan_worktree_source(broker::BrokerStateMutex& mutex, const broker::ExecutionBindingV1& binding,
                                        std::string_view repository_snapshot_id,
                                        std::string_view repository_world_model_id,
                                        const std::optional<CapturedInput>& captured) {
    return locked_step(mutex, [&](RecordStore& store, const broker::BrokerContext& context, const std::string& now) {
        return publish_plan_worktree_source_in(store, context, binding, repository_snapshot_id,
                                               repository_world_model_id, captured, now);
    });
}

// Failing to get the lock is still returned as an error, although failed saves inside the step are
// not.
StepResult mark_plan_worktree_failed(broker::BrokerStateMutex& mutex, const broker::ExecutionBindingV1& binding,
                                     std::string_view failure) {
    return locked_step(mutex, [&](RecordStore& store, const broker::BrokerContext& context, const std::string& now) {
        return mark_plan_worktree_failed_in(store, context, binding, failure, now);
    });
}

}  // namespace zorva::plan_worktrees
