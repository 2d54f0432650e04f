/*
 * Decides whether a plan worktree may be integrated or removed at this moment, and with what
 * facts. The work has two stages: read_preflight_subject holds the broker state lock, finds the
 * record, settles an interrupted integration and copies what matters into a subject;
 * preflight_plan_worktree_action then works from that subject alone, without lock or store, and
 * runs the slow git probes. A refusal is an ordinary reply with a reason and the facts gathered so
 * far, not an error. An available reply gets a digest made from the same facts it shows.
 */
#include "zorva/plan_worktrees/preflight.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <future>

#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/interrupted.hpp"
#include "zorva/plan_worktrees/settlement.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using Action = PlanWorktreePreflightAction;

std::string code(PlanWorktreeError error) { return std::string(plan_worktree_error_code(error)); }

}  // namespace

// Needs no lock or store, so read_preflight_subject calls it before taking either. The plan id's
// limit counts bytes, not characters, and an empty id, an overlong one and a malformed worktree id
// all give the same code.
base::Result<void, std::string> check_plan_arguments(std::string_view plan_id, std::string_view plan_worktree_id) {
    if (plan_id.empty() || plan_id.size() > kMaxPlanIdBytes || !is_plan_worktree_id(plan_worktree_id))
        return base::fail(code(PlanWorktreeError::invalid));
    return {};
}

// Searches the account's and device's records by plan id, because the caller has no repository
// handle to build a full record key from. A store that cannot be read keeps its own error code;
// only a search without a match becomes not_bound.
base::Result<PlanWorktreeRecordV1, std::string> find_plan_record(RecordStore& store,
                                                                 const broker::BrokerContext& context,
                                                                 std::string_view plan_id) {
    auto records = list_plan_worktree_records_for_lookup(store, context.accountRef, context.deviceRef);
    if (!records) return base::fail(code(records.error()));
    auto record = find_plan_worktree_record_for_plan(std::move(*records), plan_id);
    if (!record) return base::fail(code(PlanWorktreeError::not_bound));
    return std::move(*record);
}

base::Result<PlanWorktreePreflightSubject, std::string> read_preflight_subject(broker::BrokerStateMutex& mutex,
                                                                               std::string_view plan_id,
                                                                               std::string_view plan_worktree_id,
                                                                               RecordStore* store) {
    TRY(check_plan_arguments(plan_id, plan_worktree_id));
    // Held until return, so the record, its intents and the settlement are all read under one
    // lock.
    auto guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    // A store is opened only when the caller passed none. It has to stay in this scope, since the
    // reference taken below points into it.
    std::unique_ptr<RecordStore> own = store ? nullptr : plan_record_store(*guard);
    if (!store && !own) return base::fail(code(PlanWorktreeError::custody_unavailable));
    RecordStore& records = store ? *store : *own;
    PlanWorktreeRecordV1 record = TRY(find_plan_record(records, context, plan_id));
    // Settling can hand back a changed record, so it comes before anything is derived from the
    // record. It also runs before the id comparison: a caller naming another worktree gets a
    // conflict, but the settling has been done by then.
    record = TRY(settle_interrupted_integration(records, guard->stateRoot, std::move(record)));
    if (record.planWorktreeId != plan_worktree_id) return base::fail(code(PlanWorktreeError::conflict));

    PlanWorktreePreflightSubject subject;
    subject.settlement = check_plan_worktree_settlement(*guard, record);
    // An archived record is retired without asking the store; any other one is retired when a
    // removal intent is still pending.
    const bool archived = record.lifecycle == PlanWorktreeLifecycleState::archived;
    subject.retired = archived;
    if (!archived) {
        auto pending = find_pending_plan_worktree_intent(records, record, PlanWorktreeIntentKind::remove_physical);
        if (!pending) return base::fail(code(pending.error()));
        subject.retired = pending->has_value();
    }
    // Loaded whatever its state, unlike the pending search above, because removal_has_begun must
    // tell an applied intent from an unfinished one.
    auto removal = load_plan_worktree_intent(records, plan_key_parts(record), PlanWorktreeIntentKind::remove_physical);
    if (!removal) return base::fail(code(removal.error()));
    // Present only for a ready folder, whereas recordedFolder below is the path as the record has
    // it. Integration needs the first; the removal digest is computed from the second, which can
    // outlast the folder.
    subject.worktreeDirectory = ready_worktree_directory(record);
    subject.removalBegun = removal_has_begun(record, *removal, subject.worktreeDirectory.has_value());
    subject.recordedFolder = record.physical.worktreePath;
    subject.repositoryRoot = record.physical.repositoryRoot;
    subject.branch = record.physical.branch;
    subject.baseRef = record.physical.baseRef;
    subject.baselineCommit = record.acceptedSource.baselineCommit;
    subject.planWorktreeId = record.planWorktreeId;
    subject.worktreeRoot = guard->stateRoot;
    return subject;
}

// Gathers facts and leaves the judging to the caller. Nothing comes back when a fact cannot be
// read; a conflict is no such failure and travels inside the divergence.
std::optional<IntegrationProbe> preflight_plan_worktree(const fs::path& worktree_directory,
                                                        const fs::path& repository_root,
                                                        std::string_view target_branch, std::string_view branch) {
    // The worktree's counts and the checkout's divergence share nothing: they run side by
    // side, since git runs make up nearly all of a preflight's time.
    auto counted = std::async(std::launch::async, [worktree_directory, deadline = git::current_git_deadline()] {
        // The deadline was captured on the calling thread, so this scope puts the worker's git
        // runs under the same limit as the caller's.
        git::GitDeadlineScope scope(deadline);
        return worktree_change_counts(worktree_directory);
    });
    auto divergence = branch_divergence(repository_root, target_branch, branch);
    // Waits for the worker even when the divergence has already failed, so the thread has finished
    // before either result is judged.
    auto counts = counted.get();
    if (!divergence || !counts) return std::nullopt;
    // The merge commit needs a name and an address for its author and committer: a
    // checkout where git has none fails the merge, so the probe fails here instead.
    for (const char* ident : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"})
        if (!git::run_untrusted_git(repository_root, {"var", ident})) return std::nullopt;
    // The divergence resolved the plan branch already; and a checkout on the target
    // branch has that branch's commit as its HEAD. Git runs dominate the preflight's cost.
    std::string source = divergence->source_commit;
    // Right only on the target branch. Elsewhere the value is replaced by the commit really
    // checked out, so targetHead can differ from the target branch's tip.
    std::string head = divergence->target_commit;
    if (!divergence->on_target) {
        auto read = git::read_head_commit(repository_root);
        if (!read) return std::nullopt;
        head = std::move(*read);
    }
    return IntegrationProbe{std::move(source), std::move(head), std::move(*divergence), *counts};
}

namespace {

// Does the project checkout's git folder hold an operation left unfinished (a merge, also one
// ended at its deadline, a rebase, a cherry-pick, a revert, a bisect, a sequence)? Asked of
// the folder itself, with no git run; a checkout whose git folder is not its own ".git"
// folder is left to the merge step. Nothing when a place cannot be looked at.
std::optional<bool> unfinished_git_operation(const fs::path& checkout) {
    auto layout = git::locate_repository_layout(checkout);
    if (!layout) return false;
    for (const char* name : {"MERGE_HEAD", "REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG",
                             "rebase-merge", "rebase-apply", "sequencer"}) {
        // lstat looks at the name itself, so a dangling link also counts as an unfinished
        // operation. Only ENOENT moves on to the next name; another error, such as a denied
        // folder, ends the search as unknown, which the caller refuses as unreadable.
        struct stat st{};
        if (::lstat((layout->git_dir / name).c_str(), &st) == 0) return true;
        if (errno != ENOENT) return std::nullopt;
    }
    return false;
}

}  // namespace

// Folds every catalog failure into "no target": an unknown project, an unusable branch name or a
// branch without a tip commit. The integrate preflight then answers not ready.
std::optional<std::string> default_integration_target(const fs::path& worktree_root, std::string_view repository_root) {
    auto branch = catalog_default_branch(make_repository_root(worktree_root.string()), repository_root);
    if (!branch) return std::nullopt;
    return std::move(*branch);
}

// Archived means begun. Otherwise the intent must belong to this very worktree, and one left by an
// earlier worktree of the plan is ignored. An intent that is not applied counts as begun; an
// applied one counts only while no ready folder stands there, so applied with a ready folder gives
// false.
bool removal_has_begun(const PlanWorktreeRecordV1& record, const std::optional<PlanWorktreeIntentV1>& removal_intent,
                       bool folder_ready) {
    if (record.lifecycle == PlanWorktreeLifecycleState::archived) return true;
    if (!removal_intent || removal_intent->planWorktreeId != record.planWorktreeId) return false;
    return removal_intent->state != PlanWorktreeIntentState::applied || !folder_ready;
}

// Once removal has begun, the baseline commit stands in for HEAD, so the source commit does not
// depend on whether the folder still exists. The change counts are still read if it does. Whatever
// cannot be read stays unset for the caller to judge.
RemovalDigestBasis removal_digest_basis(bool removal_begun, std::string_view baseline_commit,
                                        const std::optional<std::string>& recorded_folder) {
    RemovalDigestBasis basis;
    const bool real = recorded_folder && is_real_directory(*recorded_folder);
    if (real) {
        if (auto counts = worktree_change_counts(*recorded_folder)) basis.changeCounts = *counts;
    }
    if (removal_begun) {
        basis.sourceCommit = std::string(baseline_commit);
    } else if (real) {
        if (auto head = git::read_head_commit(*recorded_folder)) basis.sourceCommit = std::move(*head);
    }
    return basis;
}

// Fills the reply step by step and stops at the first obstacle, so the order of the checks decides
// which reason the user sees when several apply.
PlanWorktreePreflight preflight_plan_worktree_action(const PlanWorktreePreflightSubject& subject, Action action,
                                                     const std::optional<std::string>& requested_target) {
    PlanWorktreePreflight reply;
    reply.planWorktreeId = subject.planWorktreeId;
    reply.action = action;
    reply.branch = subject.branch;
    reply.baseRef = subject.baseRef;

    std::optional<std::string> target = requested_target;
    // Only an integration falls back to the catalog's default branch. A removal without a
    // requested target keeps none, and its digest then gets none either.
    if (action == Action::integrate && !target && subject.repositoryRoot)
        target = default_integration_target(subject.worktreeRoot, *subject.repositoryRoot);
    reply.targetBranch = target;

    // Returns a copy of the reply as it stands, so a fact must be stored before the call to appear
    // in the refusal.
    auto unavailable = [&reply](std::string_view reason) {
        reply.available = false;
        reply.reason = std::string(reason);
        return reply;
    };
    if (auto hold = settlement_reason(subject.settlement)) return unavailable(*hold);

    PreflightDigestInputs digest;
    digest.planWorktreeId = subject.planWorktreeId;
    digest.action = action;
    if (action == Action::remove) {
        // A removal already under way skips the ready and no-changes conditions, so it can be
        // preflighted again after its folder is partly or wholly gone.
        const bool begun = subject.retired || subject.removalBegun;
        if (!begun && !subject.worktreeDirectory) return unavailable("plan_worktree_not_ready");
        RemovalDigestBasis basis = removal_digest_basis(begun, subject.baselineCommit, subject.recordedFolder);
        if (!begun) {
            // Both facts are required before the counts are judged. One untracked file gives
            // untracked = 1 and refuses the removal, with the counts in the reply; files git
            // ignores are not listed by that status and do not block it.
            if (!basis.sourceCommit || !basis.changeCounts) return unavailable("plan_worktree_state_unreadable");
            reply.sourceCommit = basis.sourceCommit;
            reply.changeCounts = basis.changeCounts;
            if (!basis.changeCounts->all_zero()) return unavailable("plan_worktree_dirty_removal_refused");
        }
        reply.sourceCommit = basis.sourceCommit;
        reply.changeCounts = basis.changeCounts;
        // The commit is set on both paths: from the baseline when begun, otherwise by the check
        // above.
        digest.sourceCommit = *reply.sourceCommit;
        if (target) digest.targetBranch = *target;
        digest.changeCounts = reply.changeCounts;
    } else {
        // An empty target name is treated like a missing one.
        if (!subject.worktreeDirectory || !subject.repositoryRoot || !subject.branch || !target || target->empty())
            return unavailable("plan_worktree_not_ready");
        auto probe = preflight_plan_worktree(*subject.worktreeDirectory, *subject.repositoryRoot, *target,
                                             *subject.branch);
        if (!probe) return unavailable("plan_worktree_state_unreadable");
        reply.sourceCommit = probe->sourceCommit;
        reply.targetHead = probe->targetHead;
        reply.ahead = probe->divergence.ahead;
        reply.behind = probe->divergence.behind;
        reply.changeCounts = probe->changeCounts;
        // Has to come before the left_outs test: when the branches share no merge base,
        // branch_divergence reports a conflict and never fills left_outs.
        if (probe->divergence.conflict) return unavailable("plan_worktree_integration_conflict");
        auto unfinished = unfinished_git_operation(*subject.repositoryRoot);
        if (!unfinished) return unavailable("plan_worktree_state_unreadable");
        if (*unfinished) return unavailable("plan_worktree_operation_in_progress");
        if (probe->divergence.left_outs.kind != git::MergeProbeOutcome::Kind::clean)
            return unavailable("plan_worktree_target_dirty");
        // Tested last, so this reason means the merge itself met no other obstacle and only the
        // checked-out branch is wrong.
        if (!probe->divergence.on_target) return unavailable("plan_worktree_target_not_checked_out");
        digest.sourceCommit = *reply.sourceCommit;
        digest.targetBranch = *target;
        digest.targetHead = *reply.targetHead;
        digest.changeCounts = reply.changeCounts;
        digest.ahead = reply.ahead;
        digest.behind = reply.behind;
    }
    reply.available = true;
    reply.reason.reset();
    // If no digest can be made, the reply stays available with preflightDigest unset, so that
    // field has to be tested separately.
    if (auto text = preflight_digest(digest)) reply.preflightDigest = std::move(*text);
    return reply;
}

}  // namespace zorva::plan_worktrees
