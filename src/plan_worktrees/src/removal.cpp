#include "zorva/plan_worktrees/removal.hpp"

#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/preflight.hpp"
#include "zorva/plan_worktrees/settlement.hpp"

namespace zorva::plan_worktrees {
namespace {

using Status = PlanWorktreeActionStatus;
using Lifecycle = PlanWorktreeLifecycleState;

std::string code(PlanWorktreeError error) { return std::string(plan_worktree_error_code(error)); }

PlanWorktreeActionResult answer(Status status, std::string_view reason) {
    return make_plan_worktree_action_result(status, std::string(reason), std::nullopt);
}

}  // namespace

base::Result<PlanWorktreeActionResult, std::string> remove_plan_worktree(broker::BrokerStateMutex& mutex,
                                                                         std::string_view plan_id,
                                                                         std::string_view plan_worktree_id,
                                                                         std::string_view preflight_digest_text,
                                                                         bool confirm, RecordStore* store) {
    TRY(check_plan_arguments(plan_id, plan_worktree_id));
    if (!confirm) return answer(Status::refused, "plan_worktree_confirmation_required");
    auto guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    std::unique_ptr<RecordStore> own = store ? nullptr : plan_record_store(*guard);
    if (!store && !own) return base::fail(code(PlanWorktreeError::custody_unavailable));
    RecordStore& records = store ? *store : *own;

    PlanWorktreeRecordV1 record = TRY(find_plan_record(records, context, plan_id));
    if (record.planWorktreeId != plan_worktree_id) return answer(Status::refused, "plan_worktree_conflict");
    auto other = find_pending_plan_worktree_intent(records, record, PlanWorktreeIntentKind::remove_physical);
    if (!other) return base::fail(code(other.error()));
    if (*other) return answer(Status::refused, "plan_worktree_intent_pending");
    const bool archived = record.lifecycle == Lifecycle::archived;
    if (record.lifecycle != Lifecycle::ready && !archived) return answer(Status::refused, "plan_worktree_not_ready");
    if (auto hold = settlement_reason(check_plan_worktree_settlement(*guard, record)))
        return answer(Status::refused, *hold);

    const PlanKeyParts parts = plan_key_parts(record);
    auto stored = load_plan_worktree_intent(records, parts, PlanWorktreeIntentKind::remove_physical);
    if (!stored) return base::fail(code(stored.error()));
    // A finished removal of another plan worktree of this plan is history, not a removal
    // in progress; only one still pending stands in the way.
    std::optional<PlanWorktreeIntentV1> removal = std::move(*stored);
    if (removal && removal->planWorktreeId != record.planWorktreeId) {
        if (removal->state == PlanWorktreeIntentState::pending) return answer(Status::refused, "plan_worktree_conflict");
        removal.reset();
    }

    std::optional<std::string> folder = ready_worktree_directory(record);
    const bool begun = removal_has_begun(record, removal, folder.has_value());
    if (!folder) {
        if (!removal && !archived) return answer(Status::unavailable, "plan_worktree_not_ready");
        if (!record.physical.worktreePath) return base::fail(code(PlanWorktreeError::not_ready));
        folder = record.physical.worktreePath;
    }
    if (!record.physical.repositoryRoot || !record.physical.catalogWorkspaceId)
        return answer(Status::unavailable, "plan_worktree_not_ready");

    RemovalDigestBasis basis = removal_digest_basis(begun, record.acceptedSource.baselineCommit, folder);
    if (!basis.sourceCommit || (!begun && !basis.changeCounts))
        return answer(Status::unavailable, "plan_worktree_state_unreadable");
    PreflightDigestInputs inputs;
    inputs.planWorktreeId = record.planWorktreeId;
    inputs.action = PlanWorktreePreflightAction::remove;
    inputs.sourceCommit = *basis.sourceCommit;
    inputs.changeCounts = basis.changeCounts;
    auto digest = preflight_digest(inputs);
    if (!digest) return base::fail(code(digest.error()));
    if (*digest != preflight_digest_text) return answer(Status::refused, "plan_worktree_preflight_stale");

    const std::string now = plan_time_text_now();
    auto begun_intent = ensure_removal_intent(records, record, now);
    if (!begun_intent) return base::fail(code(begun_intent.error()));

    bool folder_removed = false;
    auto removed = remove_catalogued_worktree(make_repository_root(guard->stateRoot.string()), *folder,
                                              *record.physical.repositoryRoot, *record.physical.catalogWorkspaceId,
                                              RemovalMode::require_clean, &folder_removed);
    if (!removed && folder_removed) {
        // The folder is gone and only the catalog's row is left: the record is archived as
        // after any removal, and the applied intent keeps the failure as its reason until
        // a later status or removal deletes the row.
        std::string reason(error_identifier(removed.error()));
        record.lifecycle = Lifecycle::archived;
        record.updatedAt = now;
        if (auto saved = save_plan_worktree_record(records, record); !saved) return base::fail(code(saved.error()));
        auto applied = save_plan_worktree_intent(records, parts, PlanWorktreeIntentKind::remove_physical,
                                                 PlanWorktreeIntentState::applied, reason, now);
        if (!applied) return base::fail(code(applied.error()));
        return answer(Status::applied, reason);
    }
    if (!removed) {
        std::string reason(error_identifier(removed.error()));
        auto saved = save_plan_worktree_intent(records, parts, PlanWorktreeIntentKind::remove_physical,
                                               PlanWorktreeIntentState::failed, reason, now);
        if (!saved) return base::fail(code(saved.error()));
        return answer(Status::refused, reason);
    }
    record.lifecycle = Lifecycle::archived;
    record.updatedAt = now;
    if (auto saved = save_plan_worktree_record(records, record); !saved) return base::fail(code(saved.error()));
    auto applied = save_plan_worktree_intent(records, parts, PlanWorktreeIntentKind::remove_physical,
                                             PlanWorktreeIntentState::applied, std::nullopt, now);
    if (!applied) return base::fail(code(applied.error()));
    return make_plan_worktree_action_result(Status::applied, std::nullopt, std::nullopt);
}

}  // namespace zorva::plan_worktrees
