/*
 * Merges a plan's branch into a target branch in three stages: prepare under the broker lock,
 * check the checkout without it, then lock again and merge. integrate_plan_worktree drives them as
 * a coroutine and turns their outcomes into replies. The first stage produces a subject holding
 * the ids, paths and commits the later ones work from. Because the lock is released in between,
 * the last stage reloads the record and compares it with that subject before it acts. One git
 * deadline spans the whole command.
 */
#include "zorva/plan_worktrees/integration.hpp"

#include <future>
#include <stdexcept>

#include "quenox/git/queries.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/interrupted.hpp"
#include "zorva/plan_worktrees/preflight.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "zorva/plan_worktrees/settlement.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using Status = PlanWorktreeActionStatus;
using Lifecycle = PlanWorktreeLifecycleState;
using MergeKind = PlanWorktreeMergeOutcome::Kind;

std::string code(PlanWorktreeError error) { return std::string(plan_worktree_error_code(error)); }
std::string catalog_code(PlanWorktreeCatalogError error) { return std::string(error_identifier(error)); }

PlanWorktreeActionResult result(Status status, std::string_view reason, std::optional<PlanWorktreeStatusView> view) {
    return make_plan_worktree_action_result(status, std::string(reason), std::move(view));
}

PlanWorktreeStatusView subject_view(const PlanWorktreeRecordV1& record, SettlementHold hold) {
    return build_plan_worktree_status_view(record, std::nullopt, hold, std::nullopt);
}

// The store a body works on: the override, or the state's own.
struct Records {
    // Empty when an override is in use. Otherwise it owns the object store points at, so a Records
    // has to outlive the use of that pointer; moving a Records keeps the pointer good, since the
    // pointee stays put.
    std::unique_ptr<RecordStore> own;
    RecordStore* store = nullptr;
};
base::Result<Records, std::string> records_of(broker::BrokerRuntimeState& state, RecordStore* override_store) {
    Records records;
    if (override_store) {
        records.store = override_store;
        return records;
    }
    records.own = plan_record_store(state);
    if (!records.own) return base::fail(code(PlanWorktreeError::custody_unavailable));
    records.store = records.own.get();
    return records;
}

// BODY on the broker lane with the registered state (or, for a body that runs git while it
// holds the lock, on the pool of bodies that wait on children: the lane runs only short bodies); a missing state or
// a body that threw is "broker_command_unavailable".
template <class T, class Body>
boost::asio::awaitable<base::Result<T, std::string>> on_broker_lane(
    base::Runtime& runtime, broker::BrokerStateSource source, Body body,
    broker::FrameThreads threads = broker::FrameThreads::lane) {
    // The source is asked inside the job, on the thread that runs the body, and the shared pointer
    // keeps the state alive until the body returns.
    auto job = [source = std::move(source), body = std::move(body)]() -> base::Result<T, std::string> {
        broker::SharedBrokerState state = source ? source() : nullptr;
        // Throwing sends a missing state down the same path as a failed job, apart from errors the
        // body returns itself, which keep their own text.
        if (!state) throw std::runtime_error("broker state not registered");
        return body(*state);
    };
    auto blocking = threads == broker::FrameThreads::lane ? runtime.run_blocking_lane(std::move(job))
                                                          : runtime.run_waiting(base::Waits::children, std::move(job));
    // Two layers come back: whether the job ran to its end, and inside it the body's own result,
    // which is passed on unchanged.
    auto outcome = co_await std::move(blocking);
    if (!outcome) co_return base::fail(std::string(broker::kBrokerCommandUnavailable));
    co_return std::move(*outcome);
}

broker::BrokerReply reply(const PlanWorktreeActionResult& answer) { return action_result_to_json(answer); }

}  // namespace

// Holds the broker lock from the confirmation check to the end, git readings included. Success has
// two forms: a subject that is ready to merge, or an action result that already answers the
// command. Errors are for what could not be read or worked out.
base::Result<IntegrationPreparation, std::string> prepare_plan_worktree_integration(broker::BrokerStateMutex& mutex,
                                                                                    const IntegrateRequest& request,
                                                                                    RecordStore* store) {
    TRY(check_plan_arguments(request.planId, request.planWorktreeId));
    // Refused before the lock is taken, so an unconfirmed request reads and settles no record.
    if (!request.confirm)
        return IntegrationPreparation(result(Status::refused, "plan_worktree_confirmation_required", std::nullopt));
    auto guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    Records records = TRY(records_of(*guard, store));
    PlanWorktreeRecordV1 record = TRY(find_plan_record(*records.store, context, request.planId));
    // Settling may hand back a changed record, so it comes before the id, hold and folder checks,
    // which must judge the settled version.
    record = TRY(settle_interrupted_integration(*records.store, guard->stateRoot, std::move(record)));
    // The record was found by plan id alone; this shows whether the request still means the
    // worktree now bound to that plan.
    if (record.planWorktreeId != request.planWorktreeId)
        return IntegrationPreparation(result(Status::refused, "plan_worktree_conflict", std::nullopt));
    SettlementHold hold = check_plan_worktree_settlement(*guard, record);
    if (auto reason = settlement_reason(hold))
        return IntegrationPreparation(result(Status::refused, *reason, subject_view(record, hold)));
    std::optional<std::string> folder = ready_worktree_directory(record);
    const PlanWorktreePhysicalV1& physical = record.physical;
    // The fields tested here are dereferenced further down without another test, so this check has
    // to stay ahead of them.
    if (!folder || !physical.repositoryRoot || !physical.branch || !physical.catalogWorkspaceId)
        return IntegrationPreparation(result(Status::unavailable, "plan_worktree_not_ready", std::nullopt));

    const fs::path checkout(*physical.repositoryRoot);
    // The worktree's counts run beside the checkout's readings (git runs dominate).
    auto counted = std::async(std::launch::async, [worktree = *folder, deadline = git::current_git_deadline()] {
        // The deadline is read on the calling thread and installed again here, so that git runs on
        // the new thread count against the same limit.
        git::GitDeadlineScope scope(deadline);
        return worktree_change_counts(worktree);
    });
    auto divergence = branch_divergence(checkout, request.targetBranch, *physical.branch);
    // Both readings are collected before either is judged. If both failed, the divergence error is
    // the one reported.
    auto counts = counted.get();
    if (!divergence) return base::fail(catalog_code(divergence.error()));
    std::optional<std::string> source = divergence->source_commit;  // the plan branch, resolved by the divergence
    auto head = git::read_head_commit(checkout);
    if (!head) return base::fail(catalog_code(head.error()));
    if (!counts) return base::fail(catalog_code(counts.error()));

    // The digest is worked out again from fresh readings and compared with the one the request
    // carries. If the user confirmed with the branch 2 commits ahead and it is now 3 ahead, ahead
    // and sourceCommit differ, the digests no longer match and the request is refused as stale.
    PreflightDigestInputs inputs;
    inputs.planWorktreeId = record.planWorktreeId;
    inputs.action = PlanWorktreePreflightAction::integrate;
    inputs.sourceCommit = *source;
    inputs.targetBranch = request.targetBranch;
    inputs.targetHead = *head;
    inputs.changeCounts = *counts;
    inputs.ahead = divergence->ahead;
    inputs.behind = divergence->behind;
    inputs.conflict = divergence->conflict;
    auto digest = preflight_digest(inputs);
    if (!digest) return base::fail(code(digest.error()));
    // The hold is none because a request with a settlement reason has already returned above.
    PlanWorktreeStatusView view = subject_view(record, SettlementHold::none);
    if (*digest != request.preflightDigest)
        return IntegrationPreparation(result(Status::refused, "plan_worktree_preflight_stale", std::move(view)));

    // Initialised by position, so the values must follow the field order of the struct. source and
    // head are moved out here; the digest inputs took their copies earlier, and later code has to
    // read them from the subject.
    PlanWorktreeIntegrationSubject subject{
        record.accountRef, record.deviceRef, record.repositoryHandleId, record.planId, record.planWorktreeId,
        *physical.repositoryRoot, *physical.catalogWorkspaceId, *physical.branch, request.targetBranch,
        std::move(*source), std::move(*head), guard->stateRoot, std::move(view), std::nullopt};
    // The divergence and HEAD were read by separate calls. The merge base belongs to the target
    // commit the divergence saw, so it is handed on only when that commit is also the HEAD just
    // read; otherwise mergeBase stays empty.
    if (!divergence->merge_base.empty() && divergence->target_commit == subject.targetHead)
        subject.mergeBase = divergence->merge_base;
    return IntegrationPreparation(std::move(subject));
}

// Returns a refusal code, or nothing when the merge may go ahead. It runs without the broker lock,
// so its answers describe the checkout at this moment and do not replace the comparisons made when
// the merge is applied. The tests on the row come first because they need no repository.
boost::asio::awaitable<std::optional<std::string>> check_integration_target(quenox::WorkspaceRow row,
                                                                            fs::path repository_root,
                                                                            std::string target_branch) {
    const std::string not_a_worktree = "plan_worktree_not_a_worktree";
    const std::string failed = "plan_worktree_preflight_failed";
    if (row.id.starts_with("primary:") || row.branch.empty()) co_return not_a_worktree;
    // A row that points at the repository root is the checkout itself, which cannot be merged into
    // itself.
    if (quenox::same_location(row.worktree_path, repository_root)) co_return not_a_worktree;
    // Every awaited task is a named local: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto discover = quenox::discover_repository(repository_root);
    auto repo = co_await std::move(discover);
    if (!repo) co_return failed;
    if (quenox::operation_in_progress(*repo)) co_return std::string("plan_worktree_operation_in_progress");
    auto current = quenox::current_branch(*repo);
    auto branch = co_await std::move(current);
    if (!branch) co_return failed;
    // Two cases share this answer: no current branch at all, and a branch other than the target.
    // The outer value must be tested first, as the second test dereferences it.
    if (!*branch || **branch != target_branch) co_return std::string("plan_worktree_target_not_checked_out");
    // When the row's branch is an ancestor of HEAD, the target already contains its commits. With
    // history A, B, C and HEAD at C, a branch at B is contained and there is nothing to merge; a
    // branch with a commit D on top of B is not.
    auto ancestry = quenox::is_ancestor(*repo, row.branch, "HEAD");
    auto contained = co_await std::move(ancestry);
    if (!contained) co_return failed;
    if (*contained) co_return std::string("plan_worktree_nothing_to_merge");
    // The commit itself is not used; the call establishes that HEAD can be read before a merge is
    // tried.
    auto read_head = quenox::head_commit(*repo);
    auto head = co_await std::move(read_head);
    if (!head) co_return failed;
    co_return std::nullopt;
}

// The outer result fails for broker and record trouble, the inner one for a merge that could not
// be carried out. The order of writes matters: intent, integrating record, expectation, merge,
// settled intent, ready record, and last the removal of the expectation.
base::Result<CatalogResult<PlanWorktreeMergeOutcome>, std::string> apply_plan_worktree_integration(
    broker::BrokerStateMutex& mutex, const PlanWorktreeIntegrationSubject& subject, RecordStore* store) {
    auto guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    // The lock was free since preparation, so the account or device in use may have changed.
    if (context.accountRef != subject.accountRef || context.deviceRef != subject.deviceRef)
        return base::fail(code(PlanWorktreeError::conflict));
    Records records = TRY(records_of(*guard, store));
    const PlanKeyParts parts{subject.accountRef, subject.deviceRef, subject.repositoryHandleId, subject.planId};
    // Two layers again: an error means the load failed, while an empty value means that no record
    // exists for this key.
    auto loaded = load_plan_worktree_record(*records.store, parts);
    if (!loaded) return base::fail(code(loaded.error()));
    if (!*loaded) return base::fail(code(PlanWorktreeError::not_bound));
    PlanWorktreeRecordV1 record = TRY(settle_interrupted_integration(*records.store, guard->stateRoot, std::move(**loaded)));
    // The reloaded record must still describe the worktree that was prepared. A new worktree id,
    // another lifecycle, root or branch would make the subject's paths and commits refer to
    // something else.
    if (record.planWorktreeId != subject.planWorktreeId || record.lifecycle != Lifecycle::ready ||
        record.physical.repositoryRoot != subject.repositoryRoot || record.physical.branch != subject.branch)
        return base::fail(code(PlanWorktreeError::conflict));
    // Looked for after settling, so an intent found here is one that settling left pending, and a
    // second action must not start on top of it.
    auto pending = find_pending_plan_worktree_intent(*records.store, record, std::nullopt);
    if (!pending) return base::fail(code(pending.error()));
    if (*pending) return base::fail(code(PlanWorktreeError::intent_pending));
    // Asked a second time because a hold can appear after the preparation released the lock.
    if (auto reason = settlement_reason(check_plan_worktree_settlement(*guard, record))) return base::fail(*reason);
    if (guard->agentHostSession) return base::fail(std::string("plan_worktree_root_held"));

    // One time text is shared by the intent, the record and the expectation, so the three agree on
    // when this attempt started.
    const std::string started = plan_time_text_now();
    // The intent is stored before the record turns to integrating. A stop between the two writes
    // then leaves a pending intent to be found, not an integrating record with nothing to explain
    // it.
    auto intent = begin_plan_worktree_intent(*records.store, parts, record.planWorktreeId,
                                             PlanWorktreeIntentKind::integrate, started);
    if (!intent) return base::fail(code(intent.error()));
    record.lifecycle = Lifecycle::integrating;
    record.updatedAt = started;
    if (auto saved = save_plan_worktree_record(*records.store, record); !saved) return base::fail(code(saved.error()));

    // What the merge should leave, for whoever finds this intent still pending: written
    // before the merge begins, or the merge does not begin.
    auto expectation = new_integration_expectation(record.planWorktreeId, started, subject.repositoryRoot,
                                                   subject.targetBranch, subject.targetHead, subject.sourceCommit);
    // This error stands as the outcome when the expectation cannot be made or written, since the
    // merge call is then skipped.
    CatalogResult<PlanWorktreeMergeOutcome> merged = base::fail(PlanWorktreeCatalogError::catalog_unavailable);
    if (expectation && write_integration_expectation(guard->stateRoot, *expectation))
        merged = merge_plan_worktree(guard->stateRoot, subject.repositoryRoot, subject.targetBranch, subject.branch,
                                     subject.targetHead, subject.sourceCommit, &*expectation, subject.mergeBase);

    // Starts as failed, so the intent becomes applied solely through the merged case; the other
    // outcomes leave the state alone and supply a reason.
    PlanWorktreeIntentState state = PlanWorktreeIntentState::failed;
    std::optional<std::string> reason;
    if (!merged) {
        reason = catalog_code(merged.error());
    } else {
        switch (merged->kind) {
            case MergeKind::merged: state = PlanWorktreeIntentState::applied; break;
            case MergeKind::conflict: reason = "plan_worktree_integration_conflict"; break;
            case MergeKind::merge_driver_unsupported: reason = "plan_worktree_integration_merge_driver_unsupported"; break;
            case MergeKind::unfinished_operation: reason = "plan_worktree_operation_in_progress"; break;
        }
    }
    const std::string finished = plan_time_text_now();
    // The intent is settled while the expectation is still on disk. Removing the expectation
    // sooner would leave a moment in which a pending intent has no account of what its merge
    // should leave.
    auto settled = save_plan_worktree_intent(*records.store, parts, PlanWorktreeIntentKind::integrate, state, reason,
                                             finished);
    if (!settled) return base::fail(code(settled.error()));
    // The record returns to ready after a failed merge too, so a later attempt can pass the
    // lifecycle check above.
    record.lifecycle = Lifecycle::ready;
    record.updatedAt = finished;
    if (auto saved = save_plan_worktree_record(*records.store, record); !saved) return base::fail(code(saved.error()));
    remove_integration_expectation(guard->stateRoot, record.planWorktreeId);
    return merged;
}

// Parameters are taken by value because the coroutine suspends and may outlive the caller's
// arguments. The store in seams is a plain pointer, so its owner must keep it alive until the
// reply is ready.
boost::asio::awaitable<broker::BrokerReply> integrate_plan_worktree(base::Runtime& runtime,
                                                                   broker::BrokerStateSource source,
                                                                   IntegrateRequest request, IntegrationSeams seams) {
    auto reject = [](std::string reason) -> broker::BrokerReply {
        return base::fail(base::CommandRejection{std::move(reason)});
    };
    RecordStore* store = seams.store;
    // One deadline for every git run of the command, whichever phase and thread runs it.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto prepare = [request, store, deadline](broker::BrokerStateMutex& state) {
        // The scope is opened inside the job because the body runs on another thread than the one
        // that made the deadline. The apply job does the same.
        git::GitDeadlineScope scope(deadline);
        return prepare_plan_worktree_integration(state, request, store);
    };
    auto preparation = on_broker_lane<IntegrationPreparation>(runtime, source, std::move(prepare));
    auto prepared = co_await std::move(preparation);
    if (!prepared) co_return reject(std::move(prepared.error()));
    // Refusals and unavailable answers from the preparation end the command here, before the
    // catalog is read.
    if (auto* early = std::get_if<PlanWorktreeActionResult>(&*prepared)) co_return reply(*early);
    PlanWorktreeIntegrationSubject subject = std::get<PlanWorktreeIntegrationSubject>(std::move(*prepared));

    // Time may have run out during preparation; stopping here costs nothing, as the merge has not
    // begun.
    if (deadline->expired()) co_return reply(result(Status::refused, "plan_worktree_preflight_failed", subject.view));
    auto read_row = [root = subject.worktreeRoot, id = subject.catalogWorkspaceId] {
        return lookup_catalog_workspace(make_repository_root(root.string()), id);
    };
    auto row_task = runtime.run_blocking(std::move(read_row));
    auto lookup = co_await std::move(row_task);
    // Three layers are tested from the outside in: the job ran, the lookup succeeded, and a row
    // with this id exists. The triple dereference below relies on that order.
    if (!lookup || !*lookup || !**lookup)
        co_return reply(result(Status::unavailable, "plan_worktree_catalog_unavailable", subject.view));
    quenox::WorkspaceRow row = std::move(***lookup);

    fs::path checkout(subject.repositoryRoot);
    auto checks = check_integration_target(std::move(row), std::move(checkout), subject.targetBranch);
    auto refusal = co_await std::move(checks);
    if (refusal) co_return reply(result(Status::refused, *refusal, subject.view));
    // The last deadline test before the merge; from here on the limit reaches the work through the
    // scope inside the apply job.
    if (deadline->expired()) co_return reply(result(Status::refused, "plan_worktree_preflight_failed", subject.view));

    // An optional hook that runs between the checks and the merge, while this command does not
    // hold the broker lock, so it can change state that the apply stage then has to notice. A hook
    // that fails ends the command before the merge.
    if (seams.before_merge_step) {
        auto hook = [hook = seams.before_merge_step] { hook(); };
        auto seam_task = runtime.run_blocking(std::move(hook));
        auto seam = co_await std::move(seam_task);
        if (!seam) co_return reject(std::string(broker::kBrokerCommandUnavailable));
    }

    // The subject is copied into the job, not moved, because the replies below still read its
    // view. That view was built during preparation, so it shows the record as it was before the
    // merge.
    auto apply = [subject, store, deadline](broker::BrokerStateMutex& state) {
        git::GitDeadlineScope scope(deadline);
        return apply_plan_worktree_integration(state, subject, store);
    };
    // The merge holds the broker lock while git writes the checkout, from a pool thread.
    auto merge_step = on_broker_lane<CatalogResult<PlanWorktreeMergeOutcome>>(runtime, source, std::move(apply),
                                                                              broker::FrameThreads::apart);
    auto merged = co_await std::move(merge_step);
    // An outer error rejects the command with no view. An inner error, tested next, becomes a
    // refused reply that carries one.
    if (!merged) co_return reject(std::move(merged.error()));
    if (!*merged) co_return reply(result(Status::refused, catalog_code(merged->error()), subject.view));
    const PlanWorktreeMergeOutcome& outcome = **merged;
    switch (outcome.kind) {
        case MergeKind::merged: {
            // The set folds repeated kinds together: three left-out paths of one kind give one
            // entry. The code made from it travels as the reason of an applied result, so a merge
            // that left paths out still counts as applied; without a code the reason stays empty.
            std::set<IntegrationLeftOut> kinds;
            for (const auto& [path, kind] : outcome.leftOut) kinds.insert(kind);
            auto left_out = integration_left_out_code(kinds);
            co_return reply(make_plan_worktree_action_result(
                Status::applied, left_out ? std::optional<std::string>(*left_out) : std::nullopt, subject.view));
        }
        case MergeKind::conflict:
            co_return reply(result(Status::refused, "plan_worktree_integration_conflict", subject.view));
        case MergeKind::merge_driver_unsupported:
            co_return reply(result(Status::refused, "plan_worktree_integration_merge_driver_unsupported", subject.view));
        case MergeKind::unfinished_operation:
            co_return reply(result(Status::refused, "plan_worktree_operation_in_progress", subject.view));
    }
    // Each case above returns, so this answers a kind that matches none of them.
    co_return reply(result(Status::refused, "plan_worktree_git_failed", subject.view));
}

}  // namespace zorva::plan_worktrees
