/*
 * Turns a plan id into an admitted execution binding with a worktree standing on the plan's
 * accepted source. prepare_local_execution checks the id and session, asks for admission and keeps
 * the binding in the broker state's table. It then runs a Preparation under the preparation lock
 * and reads the binding back for the reply. Work on the broker state goes through blocking_step,
 * which fetches that state on the runtime's blocking lane, while waits on child processes go
 * through run_waiting. Failures travel as text identifiers, and the first one ends the
 * preparation.
 */
#include "zorva/local_execution/prepare.hpp"

#include <utility>

#include "quenox/git/queries.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/creation.hpp"
#include "zorva/plan_worktrees/record_steps.hpp"

namespace local_execution {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pw = zorva::plan_worktrees;
namespace json = base::json;

namespace {

using Text = std::string;
// Result of one step with its failure already in text form. The table functions below fail with a
// LocalExecutionError instead, so their callers convert it through text() before passing it on.
template <class T>
using Step = base::Result<T, Text>;

Text text(LocalExecutionError error) { return error_text(error); }

// Plain ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters fail. "plan_1:a" passes byte by byte, while "plan/1" stops at the slash.
bool is_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// A body on the blocking lane with the broker state fetched there; a panic, or a state that
// was never registered, is "broker_command_unavailable".
template <class T, class Body>
asio::awaitable<Step<T>> blocking_step(base::Runtime& runtime, const broker::BrokerStateSource& source, Body body) {
    // The job holds references to the source and the body. That works because the coroutine is
    // suspended, with its parameters alive, until the lane has finished the job.
    auto job = [&source, &body]() -> Step<T> {
        broker::SharedBrokerState state = source ? source() : nullptr;
        // Thrown rather than returned so that an unregistered state takes the same route as a
        // panic in the body and ends in the check of the outcome below.
        if (!state) throw std::runtime_error("broker state not registered");
        return body(*state);
    };
    auto task = runtime.run_blocking_lane(std::move(job));
    auto outcome = co_await std::move(task);
    // Two results are nested here. The outer one says whether the job ran through, the inner one
    // is the body's own answer, and a failure text from the body passes on unchanged in the last
    // line.
    if (!outcome) co_return base::fail(Text(broker::kBrokerCommandUnavailable));
    co_return std::move(*outcome);
}

}  // namespace

// Gives a branch name in every case and reports no error: a failed discovery, a failed query and a
// repository without a known default branch all end in the fallback. The path is taken by value so
// that it lives in the coroutine across the awaits.
asio::awaitable<std::string> locate_repository_and_default_branch(fs::path checkout) {
    auto discovering = quenox::discover_repository(checkout);
    auto discovered = co_await std::move(discovering);
    if (!discovered) co_return std::string(kFallbackDefaultBranch);
    auto asking = quenox::default_branch(*discovered);
    auto branch = co_await std::move(asking);
    // The first test is for a failed query, the second for a query that worked but found no
    // branch.
    if (!branch || !*branch) co_return std::string(kFallbackDefaultBranch);
    co_return std::move(**branch);
}

void write_json(json::Writer& w, const PrepareReply& reply) {
    std::string binding;
    // The binding is serialised on its own and spliced in with raw(), so its text has to be
    // complete JSON. The reply reads {"status":"ready","binding":{...}}.
    write_execution_binding(reply.binding, binding);
    w.begin_object().member("status", "ready").key("binding").raw(binding).end_object();
}

// The caller must hold the lock that guards the table. A plan has at most one entry, so a second
// admission of the same plan replaces the first.
Status keep_admitted_binding(std::map<std::string, ExecutionBinding>& table, const ExecutionBinding& binding) {
    if (!is_valid_execution_binding(binding)) return fail(LocalExecutionError::BindingInvalid);
    // The limit applies to new plans alone. With the table full, a plan already in it can still be
    // refreshed, while an unknown one is refused; no older entry is evicted to make room.
    if (table.size() >= broker::kMaxAdmittedBindings && !table.contains(binding.planId))
        return fail(LocalExecutionError::CustodyUnavailable);
    table[binding.planId] = binding;
    return {};
}

// Returns a copy, which stays usable after the caller lets go of the lock. A malformed id and an
// unknown one give the same error; a binding found under another account or device gives
// AdmissionMismatch.
Outcome<ExecutionBinding> lookup_admitted_binding(const std::map<std::string, ExecutionBinding>& table,
                                                  std::string_view plan_id, std::string_view account,
                                                  std::string_view device) {
    if (!is_identifier_text(plan_id)) return fail(LocalExecutionError::AdmissionUnavailable);
    // The map compares std::string keys and has no lookup by view, hence the temporary string.
    auto found = table.find(std::string(plan_id));
    if (found == table.end()) return fail(LocalExecutionError::AdmissionUnavailable);
    if (found->second.accountId != account || found->second.deviceId != device)
        return fail(LocalExecutionError::AdmissionMismatch);
    return found->second;
}

namespace {

// The identity the session vouches for. company is compared with the account fields of contexts
// and bindings, device with their device fields.
struct Confirmed {
    std::string company, device;
};

// Step 3: the session against the established context, if any (the mutex alone).
Step<Confirmed> confirm_session_identity(broker::BrokerStateMutex& mutex, Confirmed session) {
    auto guard = TRY(broker::lock_broker_state_mutex(mutex));
    // Without an established context there is nothing to contradict, so the session passes as it
    // came. Step 7 is stricter: it needs a current context and fails without one.
    if (guard->brokerContext &&
        (guard->brokerContext->accountRef != session.company || guard->brokerContext->deviceRef != session.device))
        return base::fail(text(LocalExecutionError::AdmissionMismatch));
    return session;
}

// Step 7.
Step<ExecutionBinding> store_admitted_binding(broker::BrokerStateMutex& mutex, const ExecutionBinding& binding) {
    // Checked before the lock is taken, so an invalid binding costs no wait on the broker state.
    if (!is_valid_execution_binding(binding)) return base::fail(text(LocalExecutionError::BindingInvalid));
    auto guard = TRY(broker::lock_broker_state(mutex));
    // The context is read again under the same lock as the insert. The admission request ran since
    // step 3 without that lock, so the account or device may have changed meanwhile.
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    if (binding.accountId != context.accountRef || binding.deviceId != context.deviceRef)
        return base::fail(text(LocalExecutionError::AdmissionMismatch));
    auto kept = keep_admitted_binding(guard->executionBindings, binding);
    if (!kept) return base::fail(text(kept.error()));
    return binding;
}

// Step 17.
Step<ExecutionBinding> load_admitted_binding(broker::BrokerStateMutex& mutex, const std::string& plan_id) {
    // Same bounds as at the entry of the preparation: 1 to 128 bytes, so 128 passes and 129 fails.
    if (plan_id.empty() || plan_id.size() > 128) return base::fail(text(LocalExecutionError::BindingInvalid));
    auto guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    // Looked up for the current context rather than for the session seen at the start, so a
    // binding of an account that is no longer current is not handed out.
    auto found = lookup_admitted_binding(guard->executionBindings, plan_id, context.accountRef, context.deviceRef);
    if (!found) return base::fail(text(found.error()));
    return std::move(*found);
}

// The state of one preparation while it holds the preparation lock.
class Preparation {
public:
    // The context is kept by reference and must outlive this object; the binding is its own copy.
    Preparation(PrepareContext& context, ExecutionBinding binding) : c_(context), binding_(std::move(binding)) {}

    asio::awaitable<Step<std::monostate>> run();

private:
    // Notes the failure on the plan's record (its own failure is ignored), then fails.
    asio::awaitable<Step<std::monostate>> recorded(Text identifier) {
        // The job reads the identifier and the binding by reference, which holds because this
        // coroutine waits for it below.
        auto note = blocking_step<std::monostate>(c_.runtime, c_.source, [&](broker::BrokerStateMutex& mutex) -> Step<std::monostate> {
            (void)pw::mark_plan_worktree_failed(mutex, binding_, identifier);
            return std::monostate{};
        });
        auto noted = co_await std::move(note);
        (void)noted;
        // Moved out only now, after the job that reads it has ended. The caller gets the original
        // reason even when noting it did not work.
        co_return base::fail(std::move(identifier));
    }

    // Empty when the folder is not a repository or its head cannot be read. The baseline check
    // takes that as a mismatch, so the reason for the empty answer does not matter.
    asio::awaitable<std::optional<std::string>> head_of(const fs::path& folder) {
        auto discovering = quenox::discover_repository(folder);
        auto discovered = co_await std::move(discovering);
        if (!discovered) co_return std::nullopt;
        auto reading = quenox::head_commit(*discovered);
        auto head = co_await std::move(reading);
        if (!head) co_return std::nullopt;
        co_return std::move(*head);
    }

    asio::awaitable<Step<std::monostate>> publish_materialized(const pw::PreparedAcceptedSource& prep,
                                                               const fs::path& worktree);

    PrepareContext& c_;
    ExecutionBinding binding_;
};

// Runs the host over the checkout and the worktree and publishes the source when it answers with a
// verified result; its other answers are noted on the plan's record and end the preparation.
// prep.sidecarHost must be set, since it is dereferenced unchecked; run() calls this under that
// condition.
asio::awaitable<Step<std::monostate>> Preparation::publish_materialized(const pw::PreparedAcceptedSource& prep,
                                                                        const fs::path& worktree) {
    // The sealed copy of the host the placement checked against its pin: what was hashed is
    // what runs, and the path is not opened again.
    const broker::PinnedProgram& program = *prep.sidecarHost;
    // Whom and what the host is told it works for. A plan source request supplies all five values;
    // without one the first four come from the binding and the acceptance time from the accepted
    // source.
    AcceptedPlanIdentity identity;
    if (prep.planSourceRequest) {
        identity = {prep.planSourceRequest->accountRef, prep.planSourceRequest->repositoryHandleId,
                    prep.planSourceRequest->planWorkspaceId, prep.planSourceRequest->acceptedRevisionId,
                    prep.planSourceRequest->acceptedAt};
    } else {
        identity = {binding_.accountId, binding_.repositoryHandleId, binding_.planWorkspaceId,
                    binding_.acceptedRevisionId, prep.acceptedSource.acceptedAt};
    }
    // Has to come before the job is built, because its capture list dereferences the evidence.
    if (!prep.evidence) { auto failed = recorded(Text(kPublicationFailed)); co_return co_await std::move(failed); }
    HostRunOptions options = c_.services ? c_.services->materialize : HostRunOptions{};
    // Everything is captured by copy, so the job does not depend on prep or on this object. It
    // does not touch the broker state, which stays free for others while the child runs.
    auto ran = c_.runtime.run_waiting(base::Waits::children, [program, checkout = prep.checkout, worktree, identity,
                                        evidence = *prep.evidence, options] {
        return run_plan_source_materialize_host(program, checkout, worktree, identity, evidence, options);
    });
    auto outcome = co_await std::move(ran);
    // The job itself failed to complete, so there is no host answer to look at yet.
    if (!outcome) { auto failed = recorded(Text(kPublicationFailed)); co_return co_await std::move(failed); }
    if (auto* answer = std::get_if<PlanSourceAnswer>(&*outcome)) {
        // RequiresCapturedInputs keeps its own identifier so that callers can tell it apart;
        // another PlanSourceAnswer is reported as unavailable.
        Text reason(*answer == PlanSourceAnswer::RequiresCapturedInputs ? kRequiresCapturedInputs : kPublicationUnavailable);
        auto failed = recorded(std::move(reason));
        co_return co_await std::move(failed);
    }
    if (std::holds_alternative<LocalSystemMapError>(*outcome)) { auto failed = recorded(Text(kPublicationFailed)); co_return co_await std::move(failed); }
    // The two failing alternatives have been handled above; std::get would throw if the variant
    // held anything but the verified source.
    const VerifiedPlanSource& result = std::get<VerifiedPlanSource>(*outcome);
    // Stays empty when the host captured no inputs, which is also what run() passes when it
    // publishes without a host.
    std::optional<pw::CapturedInput> captured;
    if (result.capturedInputs)
        captured = pw::CapturedInput{result.capturedInputs->digest, result.capturedInputs->fileCount,
                                     result.capturedInputs->byteCount};
    auto published_task = blocking_step<std::monostate>(
        c_.runtime, c_.source, [&](broker::BrokerStateMutex& mutex) -> Step<std::monostate> {
            TRY(pw::publish_plan_worktree_source(mutex, binding_, prep.repositorySnapshotId,
                                                 prep.repositoryWorldModelId, captured));
            return std::monostate{};
        });
    auto published = co_await std::move(published_task);
    co_return published;
}

// Takes the plan from placement to publication, stopping at the first failure. Failures of the
// placement, the physical record and the publication are returned as they are; those of the steps
// between go through recorded() first, so that the plan's record shows them too.
asio::awaitable<Step<std::monostate>> Preparation::run() {
    // 9. The preparation.
    auto placed_task = blocking_step<pw::PlacementOutcome>(
        c_.runtime, c_.source, [&](broker::BrokerStateMutex& mutex) -> Step<pw::PlacementOutcome> {
            // These pointers are dereferenced just below to build the placement services, so a
            // null one must end the step here.
            if (!c_.services || !c_.services->conversations || !c_.services->systemMap)
                return base::fail(Text(broker::kBrokerCommandUnavailable));
            pw::PlacementServices services{*c_.services->conversations, *c_.services->systemMap, c_.services->checkout,
                                           c_.services->githubProject, c_.services->storeStateDir};
            return pw::materialize_accepted_source(mutex, services, binding_);
        });
    auto placed = co_await std::move(placed_task);
    if (!placed) co_return base::fail(std::move(placed.error()));
    // The plan's worktree already stands on its accepted source, published: nothing to do.
    if (std::holds_alternative<pw::AcceptedSourceInPlace>(*placed)) co_return std::monostate{};
    pw::PreparedAcceptedSource prep = std::get<pw::PreparedAcceptedSource>(std::move(*placed));

    // 10. The default branch ("main" when it cannot be told).
    pw::PlanWorktreeCreateRequest request = prep.createRequest;
    auto branching = locate_repository_and_default_branch(prep.checkout);
    // Set on a copy of the prepared request; prep.createRequest itself keeps its value.
    request.defaultBranch = co_await std::move(branching);

    // 11. The root the worktree is made under.
    pw::PlanWorktreeRoot root = prep.stateRoot;
    // With a host the root from the placement is used as it is. Without one the worktrees go below
    // the daemon's home, so a home of "/h" gives "/h/plan-worktrees", while the catalog base stays
    // the same.
    if (!prep.sidecarHost) {
        std::optional<fs::path> home;
        if (c_.services && c_.services->daemonHome) home = c_.services->daemonHome(prep.checkout);
        // Reached both when no lookup was supplied and when the lookup found no home for this
        // checkout.
        if (!home) { auto failed = recorded(Text(kDaemonUnavailable)); co_return co_await std::move(failed); }
        auto checked = pw::prepare_plan_worktrees_root(prep.stateRoot.catalog_base.string(),
                                                       (*home / "plan-worktrees").string());
        if (!checked) { auto failed = recorded(Text(pw::error_identifier(checked.error()))); co_return co_await std::move(failed); }
        root = std::move(*checked);
    }

    // 12. The worktree: the one in use, one the catalog gives back, or a new one.
    fs::path worktree;
    // Empty means that the worktree was already in use. Steps 13 and 14 both decide by this, so it
    // must stay empty on that branch.
    std::optional<pw::PlanWorktreeReservation> made;
    if (prep.physical && prep.physical->worktreePath) {
        worktree = *prep.physical->worktreePath;
    } else {
        if (prep.reserveFirst) {
            auto reserving = c_.runtime.run_waiting(base::Waits::children, [root, request] { return pw::reserve_plan_worktree(root, request); });
            auto reserved = co_await std::move(reserving);
            if (!reserved) { auto failed = recorded(Text(broker::kBrokerCommandUnavailable)); co_return co_await std::move(failed); }
            // The check above covers a job that did not run through; this one covers a reservation
            // that ran and was refused with its own error.
            if (!*reserved) { auto failed = recorded(Text(pw::error_identifier(reserved->error()))); co_return co_await std::move(failed); }
            // An occupied place ends the preparation instead of falling through to creation, so
            // what stands there is left alone.
            if (std::holds_alternative<pw::ReservationOccupied>(**reserved))
                { auto failed = recorded(Text("plan_worktree_preserved_partial")); co_return co_await std::move(failed); }
            // If the answer is not a reservation, made stays empty and the creation below takes
            // over.
            if (auto* given = std::get_if<pw::PlanWorktreeReservation>(&**reserved)) made = *given;
        }
        if (!made) {
            auto creating = pw::create_plan_worktree(root, request, &c_.runtime);
            auto created = co_await std::move(creating);
            if (!created) { auto failed = recorded(Text(pw::error_identifier(created.error()))); co_return co_await std::move(failed); }
            made = std::move(*created);
        }
        // Both ways to this line have filled made, by reservation or by creation.
        worktree = made->worktreePath;
    }

    // 13. The baseline: a new worktree stands exactly on it, one in use has it in its history.
    const std::string& baseline = request.baseCommit;
    bool on_baseline = false;
    // Take baseline A and a head B committed on top of it. A new worktree at B fails because its
    // head must equal A, while one in use at B passes because A is in its history.
    if (made) {
        auto reading = head_of(worktree);
        auto head = co_await std::move(reading);
        on_baseline = head && *head == baseline;
    } else {
        auto checking = c_.runtime.run_waiting(base::Waits::children, [worktree, baseline] { return zorva::git::commit_is_ancestor_of_head(worktree, baseline); });
        auto checked = co_await std::move(checking);
        // A query that fails counts as not on the baseline, the same as a clear no.
        on_baseline = checked && *checked;
    }
    if (!on_baseline) { auto failed = recorded(Text(kBaselineMismatch)); co_return co_await std::move(failed); }

    // 14. A new or given-back worktree goes into the plan's record.
    if (made) {
        // Must succeed before the publication below is tried. A worktree in use came from
        // prep.physical, so it is not recorded again.
        auto recorded_physical_task = blocking_step<std::monostate>(
            c_.runtime, c_.source, [&](broker::BrokerStateMutex& mutex) -> Step<std::monostate> {
                TRY(pw::record_plan_worktree_physical(mutex, binding_, *made));
                return std::monostate{};
            });
        auto recorded_physical = co_await std::move(recorded_physical_task);
        if (!recorded_physical) co_return base::fail(std::move(recorded_physical.error()));
    }

    // 15. The source publication, materialised by the host for a planning world.
    if (prep.sidecarHost) {
        auto materialized = publish_materialized(prep, worktree);
        co_return co_await std::move(materialized);
    }
    auto publish_task = blocking_step<std::monostate>(
        c_.runtime, c_.source, [&](broker::BrokerStateMutex& mutex) -> Step<std::monostate> {
            TRY(pw::publish_plan_worktree_source(mutex, binding_, prep.repositorySnapshotId,
                                                 prep.repositoryWorldModelId, std::nullopt));
            return std::monostate{};
        });
    co_return co_await std::move(publish_task);
}

}  // namespace

// The parameters are taken by value because the coroutine outlives the call expression. The
// binding kept in step 7 is not taken out of the table here when a later step fails.
asio::awaitable<base::Result<PrepareReply, std::string>> prepare_local_execution(PrepareContext c, std::string plan_id) {
    using Out = base::Result<PrepareReply, std::string>;
    // 1. Nothing is looked at before the length.
    if (plan_id.empty() || plan_id.size() > 128) co_return Out(base::fail(text(LocalExecutionError::BindingInvalid)));
    // 2. The session.
    auto asking = require_local_execution_session(c.plane);
    auto session = co_await std::move(asking);
    if (!session) co_return Out(base::fail(text(session.error())));
    // 3. The session against the broker context.
    Confirmed seen{session->company_id, session->device_id};
    // The identity is captured by copy; the confirmed one that comes back is what the admission is
    // measured against.
    auto confirmed_task = blocking_step<Confirmed>(
        c.runtime, c.source, [seen](broker::BrokerStateMutex& mutex) { return confirm_session_identity(mutex, seen); });
    auto confirmed = co_await std::move(confirmed_task);
    if (!confirmed) co_return Out(base::fail(std::move(confirmed.error())));
    // 4. The characters.
    for (char ch : plan_id)
        if (!is_identifier_byte(ch)) co_return Out(base::fail(text(LocalExecutionError::BindingInvalid)));
    // 5. Admission, and 6. its match.
    auto admitting = request_local_execution_admission(c.runtime, c.plane.http, *session, plan_id);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return Out(base::fail(text(admitted.error())));
    // The answer must name the account, device and plan that were asked for: a request for "p1"
    // answered with a binding for "p2" ends here, before anything is stored.
    if (admitted->accountId != confirmed->company || admitted->deviceId != confirmed->device ||
        admitted->planId != plan_id)
        co_return Out(base::fail(text(LocalExecutionError::AdmissionMismatch)));
    // 7. Kept among the admitted bindings.
    ExecutionBinding binding = std::move(*admitted);
    auto kept_task = blocking_step<ExecutionBinding>(
        c.runtime, c.source, [&binding](broker::BrokerStateMutex& mutex) { return store_admitted_binding(mutex, binding); });
    auto kept = co_await std::move(kept_task);
    if (!kept) co_return Out(base::fail(std::move(kept.error())));

    // 8-16. The plan-worktree steps, one preparation at a time; the lock goes on every path.
    {
        // Checked before the mutex is reached through it, and after step 7, so the admitted
        // binding is already in the table.
        if (!c.lock) co_return Out(base::fail(Text(broker::kBrokerCommandUnavailable)));
        auto locking = c.lock->mutex.lock();
        base::AsyncMutex::Lock held = co_await std::move(locking);
        Preparation preparation(c, *kept);
        auto preparing = preparation.run();
        auto prepared = co_await std::move(preparing);
        // Let go before the result is looked at, so neither the reload nor the submission pass
        // holds up the next preparation.
        held.unlock();
        if (!prepared) co_return Out(base::fail(std::move(prepared.error())));
    }

    // 17. The binding as the table holds it now.
    auto reloaded_task = blocking_step<ExecutionBinding>(
        c.runtime, c.source, [&plan_id](broker::BrokerStateMutex& mutex) { return load_admitted_binding(mutex, plan_id); });
    // The broker state was open to others during the preparation, so this can differ from what
    // step 7 stored, or fail if the binding or the context has changed.
    auto reloaded = co_await std::move(reloaded_task);
    if (!reloaded) co_return Out(base::fail(std::move(reloaded.error())));
    // 18. One submission pass; nothing it does changes the reply.
    auto pass = submit_pending_receipts(c.runtime, c.source, c.plane);
    (void)co_await std::move(pass);
    // 19.
    co_return PrepareReply{std::move(*reloaded)};
}

}  // namespace local_execution
