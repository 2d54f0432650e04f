/*
 * Answers status, reveal and archive requests for the worktree bound to a plan. The entry points
 * check their id arguments, take the lock, find the plan's record and let an interrupted
 * integration settle; the hold and the pending intent are then read for the settled record. Status
 * and reveal are split into a locate step under the lock and a reply step that touches the folder
 * after the lock is gone. Archive does its intent and record writes under a single lock.
 */
#include "zorva/plan_worktrees/status_command.hpp"

#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/interrupted.hpp"
#include "zorva/plan_worktrees/probes.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;
using Status = PlanWorktreeActionStatus;

// Has no text for `none`, which would come out as the unknown reason, so a caller must test for a
// hold first, as the archive below does.
std::string_view hold_reason(SettlementHold hold) {
    return hold == SettlementHold::live_settlement_required ? "plan_worktree_live_settlement_required"
                                                            : "plan_worktree_settlement_unknown";
}

// Intents are keyed by plan and kind, not by worktree id, so the id inside the intent is compared
// too. A pending archive begun for another worktree of the same plan does not count as this one's.
bool is_own_archive(const std::optional<PlanWorktreeIntentV1>& pending, std::string_view plan_worktree_id) {
    return pending && pending->kind == Kind::archive && pending->state == State::pending &&
           pending->planWorktreeId == plan_worktree_id;
}

// The view of the record; an archive left pending by an earlier archive of this plan
// worktree still offers the archive that finishes it.
PlanWorktreeStatusView view_of(const PlanWorktreeRecordV1& record, const std::optional<PlanWorktreeIntentV1>& pending,
                               SettlementHold hold) {
    PlanWorktreeStatusView view = build_plan_worktree_status_view(record, pending, hold, std::nullopt);
    // A hold wins over the resume: the action then stays as the builder set it, because
    // archive_plan_worktree_in refuses a held worktree even when it is resuming.
    if (hold == SettlementHold::none && is_own_archive(pending, record.planWorktreeId))
        view.actions.archive = {true, std::nullopt};
    return view;
}

JsonReply action_reply(Status status, std::optional<std::string> reason, std::optional<PlanWorktreeStatusView> view) {
    return {action_result_to_json(make_plan_worktree_action_result(status, std::move(reason), std::move(view)))};
}

// A removal that took the folder but could not delete the catalog's row left its applied
// intent with the failure as its reason: the row is deleted now and the reason cleared.
// When that fails again the intent stays as it is, for the next status or removal.
void finish_removal_catalog_step(broker::BrokerRuntimeState& state, RecordStore& store,
                                 const PlanWorktreeRecordV1& record) {
    // Only an archived record that still names its folder, repository root and catalog workspace
    // can be finished, since the row deletion needs all three.
    if (record.lifecycle != PlanWorktreeLifecycleState::archived || !record.physical.worktreePath ||
        !record.physical.repositoryRoot || !record.physical.catalogWorkspaceId)
        return;
    const PlanKeyParts parts = plan_key_parts(record);
    auto intent = load_plan_worktree_intent(store, parts, Kind::remove_physical);
    // A load error is treated like a missing intent, so this leftover work cannot make a status
    // request fail. An applied intent without a reason has nothing left to finish, and one for
    // another worktree id is left alone.
    if (!intent || !*intent || (*intent)->state != State::applied || !(*intent)->reason ||
        (*intent)->planWorktreeId != record.planWorktreeId)
        return;
    // The row is deleted before the reason is cleared. If the process stops between the two, the
    // reason is still stored and the next status tries the deletion again.
    auto deleted = delete_removed_worktree_row(make_repository_root(state.stateRoot.string()),
                                               *record.physical.worktreePath, *record.physical.repositoryRoot,
                                               *record.physical.catalogWorkspaceId);
    if (!deleted) return;
    (void)save_plan_worktree_intent(store, parts, Kind::remove_physical, State::applied, std::nullopt,
                                    plan_time_text_now());
}

}  // namespace

void write_json(base::json::Writer& w, const JsonReply& reply) { w.raw(reply.json); }

// Whatever cannot be shown to be settled ends in a hold. `none` needs lifecycle facts for the
// accepted revision that are both terminal and cleaned up; terminal with cleanup still open gives
// settlement_unknown. A plan in the active execution lane gets the live hold before the lifecycle
// is asked for.
SettlementHold check_plan_worktree_settlement(broker::BrokerRuntimeState& state, const PlanWorktreeRecordV1& record) {
    if (state.activeExecutionLane && state.activeExecutionLane->binding.planId == record.planId)
        return SettlementHold::live_settlement_required;
    if (!state.workspaceLifecycle) return SettlementHold::settlement_unknown;
    auto lifecycle = state.workspaceLifecycle(state, record.accountRef, record.deviceRef, record.repositoryHandleId,
                                              record.acceptedSource.planWorkspaceId);
    // Two layers are unwrapped, the outcome of the call and the facts inside it; if either is
    // empty the worktree stays held.
    if (!lifecycle || !*lifecycle) return SettlementHold::settlement_unknown;
    const broker::WorkspaceLifecycleFacts& facts = **lifecycle;
    // Facts about another revision say nothing about the one this record accepted, even when they
    // are terminal.
    if (facts.acceptedRevisionId != record.acceptedSource.acceptedRevisionId) return SettlementHold::settlement_unknown;
    return facts.isTerminal && facts.cleanupComplete ? SettlementHold::none : SettlementHold::settlement_unknown;
}

base::Result<LocatedPlanWorktree, std::string> locate_plan_worktree(broker::BrokerRuntimeState& state,
                                                                   RecordStore& store,
                                                                   const broker::BrokerContext& context,
                                                                   std::string_view plan_id) {
    // The caller must hold the broker lock, because `state` and `store` are used here without
    // taking it.
    auto records = list_plan_worktree_records_for_lookup(store, context.accountRef, context.deviceRef);
    if (!records) return base::fail(plan_error_text(records.error()));
    auto found = find_plan_worktree_record_for_plan(std::move(*records), plan_id);
    if (!found) return base::fail(plan_error_text(PlanWorktreeError::not_bound));
    // The settled record replaces the one that was found. The hold, the pending intent and the
    // view all come after this step, so that they describe the record as it now stands.
    std::optional<PlanWorktreeRecordV1> record = TRY(settle_interrupted_integration(store, state.stateRoot, std::move(*found)));
    SettlementHold hold = check_plan_worktree_settlement(state, *record);
    auto pending = find_pending_plan_worktree_intent(store, *record, std::nullopt);
    if (!pending) return base::fail(plan_error_text(pending.error()));
    // Built before the return, which moves the record and the intent away.
    PlanWorktreeStatusView view = view_of(*record, *pending, hold);
    return LocatedPlanWorktree{std::move(*record), hold, std::move(*pending), std::move(view)};
}

// Best effort: when the change counts cannot be read the view is left as it was, branch included,
// and the status reply is still sent.
void add_folder_facts(PlanWorktreeStatusView& view, const fs::path& folder) {
    auto counts = worktree_change_counts(folder);
    if (!counts) return;
    std::optional<std::string> branch;
    // On a detached HEAD this git command prints no name, so `branch` stays empty instead of
    // holding a commit id. On refs/heads/main it prints "main" and a newline, which the trim
    // removes.
    if (auto printed = git::run_untrusted_git(folder, {"symbolic-ref", "--quiet", "--short", "HEAD"})) {
        std::string_view trimmed = base::trim_white_space(*printed);
        if (!trimmed.empty()) branch = std::string(trimmed);
    }
    view.changeCounts = *counts;
    // A branch the view already has is kept; the one read from the folder only fills a gap.
    if (!view.branch) view.branch = std::move(branch);
}

base::Result<StatusSubject, std::string> locate_plan_worktree_status(broker::BrokerStateMutex& mutex,
                                                                   std::string_view plan_id) {
    // Checked before the lock, so a malformed id never waits on the mutex.
    if (!is_plan_id_argument(plan_id)) return base::fail(plan_error_text(PlanWorktreeError::invalid));
    auto locked = TRY(lock_plan_worktrees(mutex));
    LocatedPlanWorktree located = TRY(locate_plan_worktree(*locked.guard, *locked.store, locked.context, plan_id));
    // Runs after the view is built and reports no outcome, so the reply is the same whether or not
    // the leftover row could be deleted.
    finish_removal_catalog_step(*locked.guard, *locked.store, located.record);
    return StatusSubject{std::move(located.view), located.record.physical.worktreePath};
}

JsonReply status_reply(StatusSubject subject) {
    if (subject.folder) add_folder_facts(subject.view, *subject.folder);
    return JsonReply{status_view_to_json(std::move(subject.view))};
}

base::Result<JsonReply, std::string> plan_worktree_status(broker::BrokerStateMutex& mutex, std::string_view plan_id) {
    // The inner call has returned, and its lock guard is destroyed, before status_reply starts
    // git, so a slow repository does not block other requests.
    return status_reply(TRY(locate_plan_worktree_status(mutex, plan_id)));
}

base::Result<RevealTarget, std::string> locate_plan_worktree_folder(broker::BrokerStateMutex& mutex,
                                                                   std::string_view plan_id) {
    if (!is_plan_id_argument(plan_id)) return base::fail(plan_error_text(PlanWorktreeError::invalid));
    auto locked = TRY(lock_plan_worktrees(mutex));
    LocatedPlanWorktree located = TRY(locate_plan_worktree(*locked.guard, *locked.store, locked.context, plan_id));
    // An absent folder is not an error at this point; reveal_reply turns it into a "not ready"
    // reply that still carries the view. Unlike status, this path does not retry a leftover
    // catalog deletion.
    return RevealTarget{std::move(located.view), ready_worktree_directory(located.record)};
}

JsonReply reveal_reply(RevealTarget target, platform::Opener& opener) {
    // The folder may have been swapped for a link since the lock was released.
    if (!target.folder || !is_real_directory(*target.folder))
        return action_reply(Status::unavailable, "plan_worktree_not_ready", std::move(target.view));
    // A result that tests true is the failure case here. Both failures are ordinary replies with
    // the status unavailable, not errors.
    if (reveal_in_explorer(opener, *target.folder))
        return action_reply(Status::unavailable, "plan_worktree_reveal_failed", std::move(target.view));
    return action_reply(Status::applied, std::nullopt, std::move(target.view));
}

base::Result<JsonReply, std::string> reveal_plan_worktree(broker::BrokerStateMutex& mutex, std::string_view plan_id,
                                                          platform::Opener& opener) {
    return reveal_reply(TRY(locate_plan_worktree_folder(mutex, plan_id)), opener);
}

base::Result<PlanWorktreeActionResult, std::string> archive_plan_worktree_in(broker::BrokerRuntimeState& state,
                                                                            RecordStore& store,
                                                                            const broker::BrokerContext& context,
                                                                            std::string_view plan_id,
                                                                            std::string_view plan_worktree_id,
                                                                            std::string_view now) {
    // The writes below go in the order pending intent, archived record, applied intent. After a
    // stop between them, the next call finds its own pending archive and repeats the remaining
    // steps. Refusals are returned as results, while store failures are returned as errors.
    auto records = list_plan_worktree_records_for_lookup(store, context.accountRef, context.deviceRef);
    if (!records) return base::fail(plan_error_text(records.error()));
    auto found = find_plan_worktree_record_for_plan(std::move(*records), plan_id);
    if (!found) return base::fail(plan_error_text(PlanWorktreeError::not_bound));
    std::optional<PlanWorktreeRecordV1> record = TRY(settle_interrupted_integration(store, state.stateRoot, std::move(*found)));
    auto refused = [](std::string_view reason, std::optional<PlanWorktreeStatusView> view) {
        return make_plan_worktree_action_result(Status::refused, std::string(reason), std::move(view));
    };
    // The caller names the worktree it means; when the plan is bound to another one, nothing is
    // archived.
    if (record->planWorktreeId != plan_worktree_id) return refused("plan_worktree_conflict", std::nullopt);
    auto pending = find_pending_plan_worktree_intent(store, *record, std::nullopt);
    if (!pending) return base::fail(plan_error_text(pending.error()));
    const bool resuming = is_own_archive(*pending, plan_worktree_id);
    // A pending intent of another kind, or an archive begun for another worktree, must be finished
    // first.
    if (*pending && !resuming) return refused("plan_worktree_intent_pending", std::nullopt);
    // Checked before the first archive write, so a refusal leaves no new intent behind. A resumed
    // archive is checked as well, since work may have started since the first try.
    if (SettlementHold hold = check_plan_worktree_settlement(state, *record); hold != SettlementHold::none)
        return refused(hold_reason(hold), view_of(*record, std::nullopt, hold));

    const PlanKeyParts parts = plan_key_parts(*record);
    // begin_plan_worktree_intent fails while an archive is pending, so a resume has to skip it and
    // use the stored intent.
    if (!resuming) {
        auto begun = begin_plan_worktree_intent(store, parts, record->planWorktreeId, Kind::archive, now);
        if (!begun) return base::fail(plan_error_text(begun.error()));
    }
    // An already archived record passes unchanged, which lets a resume go on when the earlier run
    // saved the record but did not close the intent.
    if (auto archived = archive_plan_worktree_record(*record, now); !archived)
        return base::fail(plan_error_text(archived.error()));
    if (auto saved = save_plan_worktree_record(store, *record); !saved) return base::fail(plan_error_text(saved.error()));
    // Closed last: an intent marked applied before the record was saved would hide an unfinished
    // archive.
    auto applied = save_plan_worktree_intent(store, parts, Kind::archive, State::applied, std::nullopt, now);
    if (!applied) return base::fail(plan_error_text(applied.error()));
    return make_plan_worktree_action_result(Status::applied, std::nullopt,
                                            view_of(*record, std::nullopt, SettlementHold::none));
}

base::Result<JsonReply, std::string> archive_plan_worktree(broker::BrokerStateMutex& mutex, std::string_view plan_id,
                                                           std::string_view plan_worktree_id) {
    // Both ids are checked before locking. A refusal still comes back as a JSON action result; the
    // error text is for invalid ids and for lock, lookup or store failures.
    if (!is_plan_id_argument(plan_id) || !is_plan_worktree_id(plan_worktree_id))
        return base::fail(plan_error_text(PlanWorktreeError::invalid));
    auto locked = TRY(lock_plan_worktrees(mutex));
    PlanWorktreeActionResult result = TRY(archive_plan_worktree_in(*locked.guard, *locked.store, locked.context,
                                                                   plan_id, plan_worktree_id, plan_time_text_now()));
    return JsonReply{action_result_to_json(std::move(result))};
}

}  // namespace zorva::plan_worktrees
