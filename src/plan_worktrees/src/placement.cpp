/*
 * Works out how a plan's accepted source gets into a worktree, and records that decision before
 * handing it on. One run checks the identities, reads the stored record with its intents, finds
 * the single acceptance and its evidence, and derives a baseline commit from them. It then either
 * keeps the existing worktree or plans a new one, saves the record and then its intent, and
 * returns what the next stage needs. When the source is already in place the run ends early.
 * Progress lives in the record store, so a run that stopped half-way is picked up through its
 * pending intent.
 */
#include "zorva/plan_worktrees/placement.hpp"

#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "zorva/plan_worktrees/view.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using Kind = PlanWorktreeIntentKind;
using State = PlanWorktreeIntentState;
using Out = base::Result<PlacementOutcome, std::string>;

// Shared by several failures: no matching acceptance, evidence that lacks a usable id, a host run
// without a result, and a source that does not validate. The text alone does not tell them apart.
const std::string kSourceUnavailable = "plan_worktree_accepted_source_unavailable";

std::string text_of(PlanWorktreeError error) { return plan_error_text(error); }

// A member read as text only when it is a JSON string of 1 to 256 bytes.
std::optional<std::string> bounded_text(const base::json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->as_string();
    if (text.empty() || text.size() > 256) return std::nullopt;
    return text;
}

// Null stands for both a missing key and a parent that is not an object, so lookups can be
// chained: an "index" that is a plain string ends as an empty commit instead of a bad access.
const base::json::Value* member(const base::json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// Compares the revision and workspace ids alone. A record can pass here and still differ in
// snapshot or baseline, which is why step 14 compares the whole source again.
bool same_source(const PlanWorktreeRecordV1& record, const broker::ExecutionBindingV1& binding) {
    return record.acceptedSource.acceptedRevisionId == binding.acceptedRevisionId &&
           record.acceptedSource.planWorkspaceId == binding.planWorkspaceId;
}

// Whether the stored baseline is an ancestor of the new one, asked in the worktree.
base::Result<bool, std::string> check_baseline_ancestry(const fs::path& worktree, std::string_view stored,
                                                        std::string_view baseline) {
    const std::string git_failed = "plan_worktree_git_failed";
    if (stored.empty() || baseline.empty()) return base::fail(git_failed);  // revision is empty
    // Run for its success alone: a folder git cannot resolve as a repository fails here, before
    // the ancestry question is put.
    if (!git::run_untrusted_git(worktree, {"rev-parse", "--show-toplevel", "--git-dir"})) return base::fail(git_failed);
    auto run = git::run_git_command(git::hardened_git_command(worktree).append(
        {"merge-base", "--is-ancestor", "--", std::string(stored), std::string(baseline)}));
    // Git answers this question by exit code: 0 for yes, 1 for no, anything else for an error such
    // as an unknown commit. Folding errors into "no" would make the caller give up a good
    // worktree. A commit counts as its own ancestor, so an unchanged baseline gives true.
    if (!run || !run->exit_code) return base::fail(git_failed);
    if (*run->exit_code == 0) return true;
    if (*run->exit_code == 1) return false;
    return base::fail(git_failed);
}

// The record under the plan's key, for intent lookups when none is stored.
PlanWorktreeRecordV1 key_holder(const broker::BrokerContext& context, const broker::ExecutionBindingV1& binding) {
    // Fills just the four fields that make up the plan's key. It serves the lookup and is not
    // saved, so its other fields carry no meaning.
    PlanWorktreeRecordV1 holder;
    holder.accountRef = context.accountRef;
    holder.deviceRef = context.deviceRef;
    holder.repositoryHandleId = binding.repositoryHandleId;
    holder.planId = binding.planId;
    return holder;
}

}  // namespace

// Has three results, which the caller must keep apart. A schemaVersion other than the integer 3
// gives success with an empty optional, and the caller turns to the plan source host. Version 3
// with a basis other than "knowledge", or with a bad id, is a failure. For example, version 2
// gives empty, while version 3 without a "world" fails.
base::Result<std::optional<KnowledgeBasis>, std::string> accepted_source_basis(const base::json::Value& basis) {
    const base::json::Value* version = member(basis, "schemaVersion");
    if (!version || !version->is_integer() || version->as_u64() != std::optional<uint64_t>(3))
        return std::optional<KnowledgeBasis>();
    const base::json::Value* kind = member(basis, "basis");
    if (!kind || !kind->is_string() || kind->as_string() != "knowledge") return base::fail(kSourceUnavailable);
    const base::json::Value* index = member(basis, "index");
    const base::json::Value* world = member(basis, "world");
    std::optional<std::string> commit = index ? bounded_text(member(*index, "commitSha")) : std::nullopt;
    std::optional<std::string> snapshot = world ? bounded_text(member(*world, "repositorySnapshotId")) : std::nullopt;
    std::optional<std::string> model = world ? bounded_text(member(*world, "repositoryWorldModelId")) : std::nullopt;
    // All three ids are required together, and the commit must also look like a SHA-1 before it is
    // handed to the commit check.
    if (!commit || !is_sha1_hex(*commit) || !snapshot || !model) return base::fail(kSourceUnavailable);
    return std::optional<KnowledgeBasis>(KnowledgeBasis{*commit, *snapshot, *model});
}

std::string plan_worktree_label(std::string_view plan_id) {
    // The limit of 120 covers the prefix too, which leaves 115 for the plan id.
    return base::cut_scalars("Plan " + std::string(plan_id), 120);
}

// The state must stay locked by the caller throughout. Most checks come before the save in step
// 18, but three writes can precede it: closing a finished materialize intent, keeping a
// predecessor record, and closing a finished creation. A later failure does not undo them.
Out materialize_accepted_source_in(broker::BrokerRuntimeState& state, RecordStore& store,
                                   const broker::BrokerContext& context, const PlacementServices& services,
                                   const broker::ExecutionBindingV1& binding, std::string_view now) {
    // 2. Every party names the same account and device.
    if (!state.repositorySetupContext) return base::fail(std::string("repository_setup_context_unestablished"));
    const broker::RepositorySetupContext& setup = *state.repositorySetupContext;
    if (setup.accountRef != context.accountRef || setup.deviceRef != context.deviceRef ||
        binding.accountId != context.accountRef || binding.deviceId != context.deviceRef)
        return base::fail(std::string("plan_worktree_authority_mismatch"));

    // 3-5. The stored record, its open creation and its pending intent.
    PlanKeyParts parts{context.accountRef, context.deviceRef, binding.repositoryHandleId, binding.planId};
    auto loaded = load_plan_worktree_record(store, parts);
    if (!loaded) return base::fail(text_of(loaded.error()));
    std::optional<PlanWorktreeRecordV1> stored = std::move(*loaded);
    bool reserve_first = false;
    // Notes a creation that was begun for this same worktree and not marked applied. It is read
    // before step 17 may mark that intent applied, and the flag keeps its value even then.
    if (stored && same_source(*stored, binding)) {
        auto create = load_plan_worktree_intent(store, parts, Kind::create_physical);
        if (!create) return base::fail(text_of(create.error()));
        reserve_first = *create && (*create)->planWorktreeId == stored->planWorktreeId &&
                        (*create)->state != State::applied;
    }
    auto found_pending = find_pending_plan_worktree_intent(store, stored ? *stored : key_holder(context, binding),
                                                           std::nullopt);
    if (!found_pending) return base::fail(text_of(found_pending.error()));
    std::optional<PlanWorktreeIntentV1> pending = std::move(*found_pending);
    // Step 18 saves the record before the intent, so a pending intent without a record does not
    // come from an interrupted run of this function.
    if (pending && !stored) return base::fail(text_of(PlanWorktreeError::conflict));
    // A pending intent may be resumed solely for the worktree and source it was opened for. If
    // revision A is half-way and the binding names B, the run stops here until A is settled.
    if (pending && (pending->planWorktreeId != stored->planWorktreeId || !same_source(*stored, binding) ||
                    (pending->kind != Kind::create_physical && pending->kind != Kind::materialize_accepted_source)))
        return base::fail(text_of(PlanWorktreeError::intent_pending));

    // 6. A record already ready for this source, or one that may not move.
    const PlanWorktreeRoot root = plan_worktree_state_root(state);
    if (stored) {
        // Being ready is not enough: the published snapshot must also be the one the accepted
        // source refers to.
        const bool published = stored->sourcePublication && stored->sourcePublication->repositorySnapshotId ==
                                                                stored->acceptedSource.snapshotReference;
        if (stored->lifecycle == PlanWorktreeLifecycleState::ready && published && same_source(*stored, binding)) {
            // The catalog has to confirm the worktree before the intent is closed, otherwise a
            // damaged one would be reported as in place.
            TRY(verify_plan_worktree_catalog(*stored, root));
            if (pending && pending->kind != Kind::materialize_accepted_source)
                return base::fail(text_of(PlanWorktreeError::conflict));
            // The record already shows the work as done, so what remains of the earlier run is its
            // open intent. Left pending, it would block the next revision.
            if (pending) {
                auto applied = save_plan_worktree_intent(store, parts, Kind::materialize_accepted_source,
                                                         State::applied, std::nullopt, now);
                if (!applied) return base::fail(text_of(applied.error()));
            }
            return PlacementOutcome(AcceptedSourceInPlace{});
        }
        if (stored->lifecycle == PlanWorktreeLifecycleState::integrating ||
            stored->lifecycle == PlanWorktreeLifecycleState::archived)
            return base::fail(text_of(PlanWorktreeError::not_ready));
    }

    // 7-8. The one acceptance of this revision, and its evidence.
    auto listed = TRY(services.conversations.list_acceptance_bindings(context.accountRef, context.deviceRef, 4096));
    // Points into the list above, which must stay alive and unchanged while this is used. The loop
    // runs to the end instead of stopping at a match, so a second match is seen as a conflict.
    const AcceptanceBindingEntry* acceptance = nullptr;
    for (const AcceptanceBindingEntry& entry : listed) {
        if (entry.acceptedRevisionId != binding.acceptedRevisionId || entry.planWorkspaceId != binding.planWorkspaceId ||
            entry.repositoryHandleId != binding.repositoryHandleId)
            continue;
        if (acceptance) return base::fail(text_of(PlanWorktreeError::conflict));
        acceptance = &entry;
    }
    if (!acceptance) return base::fail(kSourceUnavailable);
    ConversationRecord conversation = TRY(services.conversations.load_conversation_record(
        context.accountRef, context.deviceRef, acceptance->conversationRef));
    AcceptanceBindingEntry accepted = TRY(services.conversations.load_acceptance_binding(
        context.accountRef, context.deviceRef, acceptance->conversationRef));
    PlanningEvidence evidence = TRY(services.systemMap.accepted_planning_evidence(conversation, accepted));

    // 9-12. The checkout and the source the plan was accepted against.
    fs::path checkout = TRY(services.checkout(state, binding.repositoryHandleId));
    std::optional<KnowledgeBasis> knowledge = TRY(accepted_source_basis(evidence.planningEvidence));
    AcceptedSourceRefV1 source;
    source.acceptedRevisionId = binding.acceptedRevisionId;
    source.planWorkspaceId = binding.planWorkspaceId;
    source.acceptedAt = accepted.acceptedAt;
    PreparedAcceptedSource prepared;
    // With a knowledge basis the commit is checked in the checkout, and the baseline takes the ids
    // that check returns. The prepared source then carries no host, request or plan source result,
    // unlike in the other branch.
    if (knowledge) {
        CommitCheck check = TRY(check_commit_exists(
            CommitBasis{knowledge->commitSha, knowledge->repositorySnapshotId, knowledge->repositoryWorldModelId},
            checkout));
        source.snapshotReference = knowledge->repositorySnapshotId;
        source.baselineCommit = check.commitId;
        source.baselineTree = check.treeId;
        prepared.repositorySnapshotId = knowledge->repositorySnapshotId;
        prepared.repositoryWorldModelId = knowledge->repositoryWorldModelId;
    } else {
        TRY(services.systemMap.find_planning_world_snapshot(services.storeStateDir, checkout, evidence));
        broker::PinnedProgram host = TRY(services.systemMap.sidecar_host_program());
        PlanSourceRequest request{checkout,
                                  context.accountRef,
                                  binding.repositoryHandleId,
                                  binding.planWorkspaceId,
                                  binding.acceptedRevisionId,
                                  accepted.acceptedAt};
        auto ran = TRY(services.systemMap.run_plan_source_host(host, request, evidence));
        auto* result = std::get_if<PlanSourceResult>(&ran);
        if (!result) return base::fail(kSourceUnavailable);
        // A snapshot that differs from its baseline must come with the inputs captured.
        const bool beyond_baseline = result->snapshot.worktreeDeltaHash || result->snapshot.submoduleStateHash;
        if (beyond_baseline && !result->capturedInputs)
            return base::fail(std::string("plan_worktree_requires_captured_inputs"));
        // The model id comes from the evidence, since the host's result supplies just the snapshot
        // and baseline.
        std::optional<std::string> model = bounded_text(
            member(evidence.planningEvidence, "world") ? member(*member(evidence.planningEvidence, "world"), "repositoryWorldModelId")
                                            : nullptr);
        if (!model) return base::fail(kSourceUnavailable);
        source.snapshotReference = result->snapshot.repositorySnapshotId;
        source.baselineCommit = result->snapshot.baselineCommitHash;
        source.baselineTree = result->snapshot.baselineTreeHash;
        if (result->capturedInputs) {
            source.capturedInputDigest = result->capturedInputs->digest;
            source.capturedInputFileCount = result->capturedInputs->fileCount;
            source.capturedInputByteCount = result->capturedInputs->byteCount;
        }
        prepared.repositorySnapshotId = result->snapshot.repositorySnapshotId;
        prepared.repositoryWorldModelId = *model;
        prepared.planSource = *result;
        prepared.sidecarHost = host;
        prepared.planSourceRequest = request;
    }
    // 13. The predecessor revision.
    if (stored)
        source.predecessorAcceptedRevisionId = stored->acceptedSource.acceptedRevisionId == source.acceptedRevisionId
                                                   ? stored->acceptedSource.predecessorAcceptedRevisionId
                                                   : std::optional<std::string>(stored->acceptedSource.acceptedRevisionId);
    // The predecessor set just above survives a rerun. If B is stored with predecessor A,
    // preparing B again keeps A, while preparing C names B. Otherwise B would become its own
    // predecessor, and the comparison with a pending source below would fail.
    if (!validate_accepted_source(source)) return base::fail(kSourceUnavailable);

    // 14. The worktree that stays, and the plan worktree id.
    std::string plan_worktree_id;
    // Stays empty unless an intact worktree can be carried forward. Its presence decides the shape
    // of the record and the kind of intent opened.
    std::optional<PlanWorktreePhysicalV1> physical;
    if (!stored) {
        plan_worktree_id = new_plan_worktree_id();
    } else {
        if (pending && stored->acceptedSource != source) return base::fail(text_of(PlanWorktreeError::conflict));
        plan_worktree_id = stored->planWorktreeId;
        auto checked = classify_plan_worktree_physical(root, stored->physical.worktreePath,
                                                       stored->physical.catalogWorkspaceId.value_or(""),
                                                       stored->acceptedSource.baselineCommit);
        if (!checked) return base::fail(catalog_error_text(checked.error()));
        // A partial worktree stops the run. An outcome that is neither partial nor intact falls
        // through with the old id and no physical part, so the worktree is created again under
        // that id.
        if (*checked == PhysicalCheckOutcome::partial)
            return base::fail(std::string("plan_worktree_partial_requires_repair"));
        if (*checked == PhysicalCheckOutcome::intact) {
            PlanWorktreePhysicalV1 kept = TRY(verify_plan_worktree_catalog(*stored, root));
            bool descends = TRY(check_baseline_ancestry(*kept.worktreePath, stored->acceptedSource.baselineCommit,
                                                        source.baselineCommit));
            // A new baseline that does not descend from the old one cannot reuse the worktree. The
            // old record is set aside first, because step 18 saves a record with the same plan
            // key.
            if (descends) {
                physical = std::move(kept);
            } else {
                if (auto kept_old = save_plan_worktree_predecessor(store, *stored); !kept_old)
                    return base::fail(text_of(kept_old.error()));
                plan_worktree_id = new_plan_worktree_id();
            }
        }
    }

    // 15-16. Names and the record to save.
    const std::string label = plan_worktree_label(binding.planId);
    // Drops the first four characters of the id, so an id "abcd1234" would give the slug
    // "plan-1234" and the branch "vorlan/plan-1234". An id shorter than four would throw.
    const std::string slug = "plan-" + plan_worktree_id.substr(4);
    PlanWorktreeRecordV1 record;
    if (physical) {
        record = *stored;
        if (auto replaced = replace_accepted_source(record, source, now); !replaced)
            return base::fail(text_of(replaced.error()));
    } else {
        record.planWorktreeId = plan_worktree_id;
        record.accountRef = context.accountRef;
        record.deviceRef = context.deviceRef;
        record.repositoryHandleId = binding.repositoryHandleId;
        record.planId = binding.planId;
        record.label = label;
        record.lifecycle = PlanWorktreeLifecycleState::creating;
        record.acceptedSource = source;
        if (stored) {
            record.retainedAcceptedSources = stored->retainedAcceptedSources;
            // A rerun with an unchanged source adds nothing, which keeps the current source out of
            // its own history.
            if (stored->acceptedSource != source) record.retainedAcceptedSources.push_back(stored->acceptedSource);
        }
        record.createdAt = stored ? stored->createdAt : std::string(now);
        record.updatedAt = std::string(now);
    }

    // 17. The intent this run opens, reconciled with the one left pending.
    const Kind opens = physical ? Kind::materialize_accepted_source : Kind::create_physical;
    bool reuse = false;
    if (pending) {
        // Three cases. An intent of the same kind is taken over. A pending creation whose worktree
        // proved intact has done its work, so it is closed and a materialize intent follows. A
        // pending materialize without a usable worktree needs repair.
        if (pending->kind == opens) {
            reuse = true;
        } else if (pending->kind == Kind::create_physical && physical) {
            auto applied = save_plan_worktree_intent(store, parts, Kind::create_physical, State::applied, std::nullopt, now);
            if (!applied) return base::fail(text_of(applied.error()));
        } else {
            return base::fail(std::string("plan_worktree_partial_requires_repair"));
        }
    }
    // 18. The record, then the intent.
    if (auto saved = save_plan_worktree_record(store, record); !saved) return base::fail(text_of(saved.error()));
    // A stop between the two saves leaves a record without an intent, which the next run accepts.
    // The reverse order could leave an intent without a record, which step 5 refuses.
    if (!reuse) {
        auto begun = begin_plan_worktree_intent(store, parts, record.planWorktreeId, opens, now);
        if (!begun) return base::fail(text_of(begun.error()));
    }

    prepared.planWorktreeId = record.planWorktreeId;
    prepared.checkout = checkout;
    prepared.stateRoot = root;
    std::optional<std::string> project = services.githubProject ? services.githubProject(checkout) : std::nullopt;
    // Filled in even when a worktree is kept, so its presence does not mean that one must be
    // created; the physical field tells that.
    prepared.createRequest = {checkout,          project.value_or("repository"), std::string(), label, slug,
                              "vorlan/" + slug, source.baselineCommit};
    prepared.acceptedSource = record.acceptedSource;
    prepared.evidence = std::move(evidence);
    prepared.physical = std::move(physical);
    prepared.reserveFirst = reserve_first;
    return PlacementOutcome(std::move(prepared));
}

Out materialize_accepted_source(broker::BrokerStateMutex& mutex, const PlacementServices& services,
                                const broker::ExecutionBindingV1& binding) {
    // The guard lives until the return, so the state stays locked while git and the host run.
    auto locked = TRY(lock_plan_worktrees(mutex));
    return materialize_accepted_source_in(*locked.guard, *locked.store, locked.context, services, binding,
                                          plan_time_text_now());
}

}  // namespace zorva::plan_worktrees
