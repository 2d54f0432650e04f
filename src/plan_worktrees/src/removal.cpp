/*
 * Removes a plan's worktree folder and archives its record, in steps that remove_plan_worktree
 * runs in order: locate, check the digest, begin, remove the folder, finish. The broker lock is
 * held while records are read or written but not during the digest check or the folder removal, so
 * the begin step reads everything again and compares. A PlanWorktreeRemovalSubject carries the
 * record, the folder, the claim and the removal time from step to step. An error text reports a
 * failure, while a PlanWorktreeActionResult is a proper answer, often a refusal, that ends the
 * removal early.
 */
#include "zorva/plan_worktrees/removal.hpp"

#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"
#include "zorva/plan_worktrees/preflight.hpp"
#include "zorva/plan_worktrees/settlement.hpp"

namespace zorva::plan_worktrees {
namespace {

using Status = PlanWorktreeActionStatus;
using Lifecycle = PlanWorktreeLifecycleState;
using Kind = PlanWorktreeIntentKind;
using IntentState = PlanWorktreeIntentState;

std::string code(PlanWorktreeError error) { return std::string(plan_worktree_error_code(error)); }

PlanWorktreeActionResult answer(Status status, std::string_view reason) {
    return make_plan_worktree_action_result(status, std::string(reason), std::nullopt);
}

// The broker lock, the context and the records (the override, or the state's own).
struct Locked {
    // Declared first and therefore destroyed last: a store held in `own` is released while the
    // lock is still held.
    broker::BrokerStateGuard guard;
    broker::BrokerContext context;
    std::unique_ptr<RecordStore> own;
    // Points to the caller's store or to the one in `own`. Moving a Locked keeps it valid, because
    // the owned store stays at its place on the heap.
    RecordStore* records = nullptr;
};
base::Result<Locked, std::string> lock_for_removal(broker::BrokerStateMutex& mutex, RecordStore* store) {
    auto guard = TRY(broker::lock_broker_state(mutex));
    // Read while `guard` still holds the lock; the next line moves it away, and from then on the
    // state is reached through locked.guard.
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    Locked locked{std::move(guard), std::move(context), nullptr, store};
    if (!store) {
        locked.own = plan_record_store(*locked.guard);
        if (!locked.own) return base::fail(code(PlanWorktreeError::custody_unavailable));
        locked.records = locked.own.get();
    }
    return locked;
}

// The checks of the records, under the lock: the answer that ends the removal here, or the
// subject (without its claim).
base::Result<PlanWorktreeRemovalStep, std::string> read_subject(Locked& locked, std::string_view plan_id,
                                                                std::string_view plan_worktree_id) {
    RecordStore& records = *locked.records;
    // The lookup goes by plan alone, so an id belonging to another worktree of the plan shows up
    // only in the comparison below.
    PlanWorktreeRecordV1 record = TRY(find_plan_record(records, locked.context, plan_id));
    if (record.planWorktreeId != plan_worktree_id) return answer(Status::refused, "plan_worktree_conflict");
    auto other = find_pending_plan_worktree_intent(records, record, Kind::remove_physical);
    // Two levels: the outer one tells whether the store could be read, the inner one whether a
    // pending intent was found.
    if (!other) return base::fail(code(other.error()));
    if (*other) return answer(Status::refused, "plan_worktree_intent_pending");
    // An archived record is let through because finishing archives the record even when the
    // catalog's row stays behind, and a later removal has to be able to take that up. Bound,
    // creating, integrating and failed are refused.
    const bool archived = record.lifecycle == Lifecycle::archived;
    if (record.lifecycle != Lifecycle::ready && !archived) return answer(Status::refused, "plan_worktree_not_ready");
    if (auto hold = settlement_reason(check_plan_worktree_settlement(*locked.guard, record)))
        return answer(Status::refused, *hold);

    auto stored = load_plan_worktree_intent(records, plan_key_parts(record), Kind::remove_physical);
    if (!stored) return base::fail(code(stored.error()));
    // A finished removal of another plan worktree of this plan is history, not a removal
    // in progress; only one still pending stands in the way.
    std::optional<PlanWorktreeIntentV1> removal = std::move(*stored);
    if (removal && removal->planWorktreeId != record.planWorktreeId) {
        if (removal->state == IntentState::pending) return answer(Status::refused, "plan_worktree_conflict");
        removal.reset();
    }

    std::optional<std::string> folder = ready_worktree_directory(record);
    // Has to be computed before the fallback below fills `folder`; after that, has_value() would
    // be true even for a folder that is gone.
    const bool begun = removal_has_begun(record, removal, folder.has_value());
    if (!folder) {
        // A missing folder is acceptable only if a removal is on record or the record is archived.
        // A ready record with neither has lost its folder some other way and is answered as
        // unavailable.
        if (!removal && !archived) return answer(Status::unavailable, "plan_worktree_not_ready");
        if (!record.physical.worktreePath) return base::fail(code(PlanWorktreeError::not_ready));
        // The recorded path stands in for the missing folder, so that the claim and the catalog
        // removal still have a path to work with.
        folder = record.physical.worktreePath;
    }
    // remove_plan_worktree_folder dereferences both values without a test of its own, so a subject
    // must not leave here without them.
    if (!record.physical.repositoryRoot || !record.physical.catalogWorkspaceId)
        return answer(Status::unavailable, "plan_worktree_not_ready");
    return PlanWorktreeRemovalStep(
        PlanWorktreeRemovalSubject{std::move(record), locked.guard->stateRoot, std::move(*folder), begun, {}, nullptr});
}

}  // namespace

base::Result<PlanWorktreeRemovalStep, std::string> locate_plan_worktree_removal(broker::BrokerStateMutex& mutex,
                                                                               std::string_view plan_id,
                                                                               std::string_view plan_worktree_id,
                                                                               bool confirm, RecordStore* store) {
    // Arguments and confirmation are settled before the lock is taken, so a call that cannot go on
    // does not make others wait.
    TRY(check_plan_arguments(plan_id, plan_worktree_id));
    if (!confirm) return PlanWorktreeRemovalStep(answer(Status::refused, "plan_worktree_confirmation_required"));
    Locked locked = TRY(lock_for_removal(mutex, store));
    PlanWorktreeRemovalStep step = TRY(read_subject(locked, plan_id, plan_worktree_id));
    if (auto* subject = std::get_if<PlanWorktreeRemovalSubject>(&step)) {
        // A removal of this folder already under way (its git still running) is not
        // started twice.
        auto claim = TargetClaim::take(subject->folder);
        if (!claim) return PlanWorktreeRemovalStep(answer(Status::refused, "plan_worktree_intent_pending"));
        // The claim outlives the broker lock: it is held by the subject, so it covers the folder
        // removal, which runs unlocked. Being shared, it lasts until the last copy of the subject
        // is gone.
        subject->claim = std::make_shared<TargetClaim>(std::move(*claim));
    }
    return step;
}

base::Result<std::optional<PlanWorktreeActionResult>, std::string> check_plan_worktree_removal(
    const PlanWorktreeRemovalSubject& subject, std::string_view preflight_digest_text) {
    const PlanWorktreeRecordV1& record = subject.record;
    RemovalDigestBasis basis = removal_digest_basis(subject.begun, record.acceptedSource.baselineCommit, subject.folder);
    // Change counts are required only for a removal that has not begun. Once begun, the folder may
    // already be gone and there may be nothing left to count.
    if (!basis.sourceCommit || (!subject.begun && !basis.changeCounts))
        return answer(Status::unavailable, "plan_worktree_state_unreadable");
    // Branch, target head and the other members keep their defaults. The result has to match a
    // digest made from the same values, so setting one more member here would turn removals stale.
    PreflightDigestInputs inputs;
    inputs.planWorktreeId = record.planWorktreeId;
    inputs.action = PlanWorktreePreflightAction::remove;
    inputs.sourceCommit = *basis.sourceCommit;
    inputs.changeCounts = basis.changeCounts;
    auto digest = preflight_digest(inputs);
    if (!digest) return base::fail(code(digest.error()));
    // Any difference in the inputs changes the digest: one new untracked file raises that count
    // from 0 to 1, and the caller has to ask for a new preflight.
    if (*digest != preflight_digest_text) return answer(Status::refused, "plan_worktree_preflight_stale");
    return std::optional<PlanWorktreeActionResult>();
}

base::Result<std::optional<PlanWorktreeActionResult>, std::string> begin_plan_worktree_removal(
    broker::BrokerStateMutex& mutex, PlanWorktreeRemovalSubject& subject, RecordStore* store) {
    Locked locked = TRY(lock_for_removal(mutex, store));
    // Repeats all the checks, since the lock was free in between. read_subject takes no claim,
    // which suits this call: the subject still holds the one from the first step.
    PlanWorktreeRemovalStep again = TRY(read_subject(locked, subject.record.planId, subject.record.planWorktreeId));
    if (auto* early = std::get_if<PlanWorktreeActionResult>(&again)) return std::optional(std::move(*early));
    // The digest was checked against what the first step read: a record or a removal that
    // changed since (an archive in between) is judged again from a new preflight.
    const auto& now_seen = std::get<PlanWorktreeRemovalSubject>(again);
    // The record is compared as a whole, so even a changed label or updatedAt stops the removal.
    if (now_seen.record != subject.record || now_seen.begun != subject.begun || now_seen.folder != subject.folder)
        return std::optional(answer(Status::refused, "plan_worktree_preflight_stale"));
    // Taken once and used again by the finish step, so the intent and the archived record bear the
    // same time. Finishing without this step would write an empty time.
    subject.removalTime = plan_time_text_now();
    // Comes before any work on the folder and under the lock, so the removal is on record by the
    // time the folder can disappear.
    auto begun = ensure_removal_intent(*locked.records, subject.record, subject.removalTime);
    if (!begun) return base::fail(code(begun.error()));
    return std::optional<PlanWorktreeActionResult>();
}

PlanWorktreeFolderRemoval remove_plan_worktree_folder(const PlanWorktreeRemovalSubject& subject) {
    PlanWorktreeFolderRemoval removal;
    const PlanWorktreePhysicalV1& physical = subject.record.physical;
    // The two results can differ: folderRemoved is set through the pointer, so `removed` may hold
    // an error although the folder is gone. The finish step needs both to tell these cases apart.
    removal.removed = remove_catalogued_worktree(make_repository_root(subject.stateRoot.string()), subject.folder,
                                                 *physical.repositoryRoot, *physical.catalogWorkspaceId,
                                                 RemovalMode::require_clean, &removal.folderRemoved);
    return removal;
}

base::Result<PlanWorktreeActionResult, std::string> finish_plan_worktree_removal(
    broker::BrokerStateMutex& mutex, const PlanWorktreeRemovalSubject& subject,
    const PlanWorktreeFolderRemoval& removal, RecordStore* store) {
    Locked locked = TRY(lock_for_removal(mutex, store));
    RecordStore& records = *locked.records;
    const PlanKeyParts parts = plan_key_parts(subject.record);
    const std::string& now = subject.removalTime;
    // Only when neither holds is the folder still there. The intent then becomes failed with the
    // error's identifier as its reason, and the record keeps its lifecycle.
    if (!removal.removed && !removal.folderRemoved) {
        std::string reason(error_identifier(removal.removed.error()));
        auto saved = save_plan_worktree_intent(records, parts, Kind::remove_physical, IntentState::failed, reason, now);
        if (!saved) return base::fail(code(saved.error()));
        return answer(Status::refused, reason);
    }
    // The folder is gone. When only the catalog's row is left the record is archived as
    // after any removal, and the applied intent keeps the failure as its reason until a
    // later status or removal deletes the row.
    auto loaded = load_plan_worktree_record(records, parts);
    if (!loaded) return base::fail(code(loaded.error()));
    // The lock was free during the folder removal, so the record is loaded afresh rather than
    // written back from the subject's copy. If it is missing or belongs to another worktree,
    // nothing is saved.
    if (!*loaded || (*loaded)->planWorktreeId != subject.record.planWorktreeId)
        return base::fail(code(PlanWorktreeError::conflict));
    PlanWorktreeRecordV1 record = std::move(**loaded);
    record.lifecycle = Lifecycle::archived;
    record.updatedAt = now;
    // The record is saved before the intent. Should the second save fail, the record is archived
    // already, a lifecycle that read_subject still accepts on a repeated removal.
    if (auto saved = save_plan_worktree_record(records, record); !saved) return base::fail(code(saved.error()));
    std::optional<std::string> reason;
    if (!removal.removed) reason = std::string(error_identifier(removal.removed.error()));
    auto applied = save_plan_worktree_intent(records, parts, Kind::remove_physical, IntentState::applied, reason, now);
    if (!applied) return base::fail(code(applied.error()));
    // Applied in both cases: with no reason after a full removal, and with the error's identifier
    // when only the folder went.
    return make_plan_worktree_action_result(Status::applied, std::move(reason), std::nullopt);
}

base::Result<PlanWorktreeActionResult, std::string> remove_plan_worktree(broker::BrokerStateMutex& mutex,
                                                                         std::string_view plan_id,
                                                                         std::string_view plan_worktree_id,
                                                                         std::string_view preflight_digest_text,
                                                                         bool confirm, RecordStore* store) {
    PlanWorktreeRemovalStep step = TRY(locate_plan_worktree_removal(mutex, plan_id, plan_worktree_id, confirm, store));
    if (auto* early = std::get_if<PlanWorktreeActionResult>(&step)) return std::move(*early);
    // A reference into `step`, which lives to the end of the function and keeps the claim alive
    // with it.
    auto& subject = std::get<PlanWorktreeRemovalSubject>(step);
    if (auto stop = TRY(check_plan_worktree_removal(subject, preflight_digest_text))) return std::move(*stop);
    if (auto stop = TRY(begin_plan_worktree_removal(mutex, subject, store))) return std::move(*stop);
    // The folder removal is an argument, so it has finished before the finish step starts and
    // takes the broker lock.
    return finish_plan_worktree_removal(mutex, subject, remove_plan_worktree_folder(subject), store);
}

}  // namespace zorva::plan_worktrees
