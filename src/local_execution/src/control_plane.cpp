/*
 * Talks to the control plane for local execution: it asks for admission of a plan, resolves a
 * repository binding and reports stored receipts. Every request goes through
 * call_local_execution_control_plane, which checks the session's identity and hands back the raw
 * reply for a strict reader to judge. The submission pass takes a process-wide lock, copies the
 * pending receipts out of the broker's store, then sends and settles them one at a time. The
 * broker state is locked only while the store is read or written, not while a request is in
 * flight.
 */
#include "zorva/local_execution/control_plane.hpp"

#include "zorva/base/async_mutex.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/control_plane/client.hpp"
#include "zorva/local_execution/receipt_store.hpp"

namespace local_execution {
namespace asio = boost::asio;
namespace json = base::json;
using E = LocalExecutionError;

namespace {

// Borrows the buffer without copying it, so no second copy of the reply is left outside the wiped
// memory. The text is valid only while `bytes` lives and is unchanged.
std::string_view as_text(const base::SecureBytes& bytes) {
    auto view = bytes.view();
    return {reinterpret_cast<const char*>(view.data()), view.size()};
}

// The value of the reply's only "status" member, when the reply is an object with one.
std::optional<std::string> reply_status(const json::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    const json::Value* status = reply.find("status");
    if (!status || !status->is_string()) return std::nullopt;
    return status->as_string();
}

// Refusing unknown fields keeps the forms of a reply apart: an "accepted" reply that also carries
// a reasonCode is unreadable rather than half understood.
constexpr json::RecordPolicy kVariantPolicy{json::UnknownFields::Refuse, false};

// The admission reply when its status is "ready".
struct AdmissionResultBody {
    ExecutionBinding binding;
};

// "status" is listed as skipped because the caller has already branched on it; left out of the
// list, it would count as an unknown field and every ready reply would be refused.
constexpr auto json_record(const AdmissionResultBody*) {
    return json::record<AdmissionResultBody>("struct AdmissionResultBody", json::skipped("status"),
                                             json::field("binding", &AdmissionResultBody::binding,
                                                         json::read_by(read_binding_field)))
        .with(kVariantPolicy);
}

// The report reply's two forms, by its status: "accepted" and "rejected".
constexpr auto kAcceptedResult =
    json::record<SubmitResult>("struct SubmitResultBody", json::skipped("status"),
                               json::field("receiptId", &SubmitResult::receiptId),
                               json::field("laneId", &SubmitResult::laneId))
        .with(kVariantPolicy);
// receiptId and laneId are not fields of this form, so a rejection that carries them is refused as
// unreadable.
constexpr auto kRejectedResult =
    json::record<SubmitResult>("struct SubmitResultBody", json::skipped("status"),
                               json::field("reasonCode", &SubmitResult::reasonCode),
                               json::field("safeMessage", &SubmitResult::safeMessage))
        .with(kVariantPolicy);

}  // namespace

// `rt` must not be null, since its http client is read at once. The session, by contrast, is
// looked up anew at each call of plane.session. That lambda is a coroutine whose body reaches `rt`
// through the closure object, so the plane has to outlive any awaitable obtained from it.
ExecutionControlPlane session_control_plane(auth::AuthRuntimeHandle rt) {
    ExecutionControlPlane plane;
    plane.http = rt->http;
    plane.session = [rt]() -> asio::awaitable<std::optional<SessionView>> {
        auto session = co_await auth::current_native_session(*rt);
        // A failed lookup becomes nullopt and its error is dropped, so callers can't tell a
        // failure from being signed out.
        if (!session) co_return std::nullopt;
        co_return std::move(*session);
    };
    return plane;
}

// Turns both a plane without a session source and a missing session into AdmissionUnavailable. The
// view returned is a snapshot: a later change of company or device doesn't show in it.
asio::awaitable<Outcome<SessionView>> require_local_execution_session(ExecutionControlPlane& plane) {
    if (!plane.session) co_return Outcome<SessionView>(fail(E::AdmissionUnavailable));
    auto session = co_await plane.session();
    if (!session) co_return Outcome<SessionView>(fail(E::AdmissionUnavailable));
    co_return std::move(*session);
}

// Posts `body` to `route` under the session's token and company and returns the reply bytes
// unparsed. `session`, `route` and `body` are held by reference or view, so they must stay alive
// until the awaitable has finished. Failures are reduced to two: ContextUnestablished when the
// identity is unusable or turned down, AdmissionUnavailable for the rest.
asio::awaitable<Outcome<base::SecureBytes>> call_local_execution_control_plane(base::Runtime& runtime,
                                                                              std::shared_ptr<net::HttpClient> http,
                                                                              const SessionView& session,
                                                                              std::string_view route,
                                                                              const json::Value& body) {
    using Out = Outcome<base::SecureBytes>;
    if (!http) co_return Out(fail(E::AdmissionUnavailable));
    // Nothing leaves the machine without an identity the headers can carry as it is.
    if (base::trim_white_space(session.access_token.view()).empty() ||
        !control_plane::is_valid_identifier(session.company_id))
        co_return Out(fail(E::ContextUnestablished));
    // Sorted keys make the text depend only on the content of the body, not on the order in which
    // a caller listed its members.
    std::string text = json::write(body, json::Mode::SortedKeys);
    net::HttpRequest request = control_plane::build_control_plane_post(
        session.control_plane_url, route, base::trim_white_space(session.access_token.view()), session.company_id, text);
    // Wiped before the coroutine suspends, so the serialized body doesn't stay in the frame while
    // the request is in flight. The request must not refer to `text` any more at this point.
    base::wipe(text);
    auto sent = co_await control_plane::send_control_plane_request(runtime, std::move(http), std::move(request),
                                                                   kReplyLimit);
    if (!sent) {
        co_return Out(fail(sent.error().kind == control_plane::ControlPlaneError::Kind::Unauthorized
                               ? E::ContextUnestablished
                               : E::AdmissionUnavailable));
    }
    co_return std::move(*sent);
}

// Asks for admission of one plan and returns its binding only for a "ready" reply that reads
// completely and passes validation.
asio::awaitable<Outcome<ExecutionBinding>> request_local_execution_admission(base::Runtime& runtime,
                                                                            std::shared_ptr<net::HttpClient> http,
                                                                            const SessionView& session,
                                                                            std::string plan_id) {
    using Out = Outcome<ExecutionBinding>;
    // The body needs a name: the call keeps a reference to it and is awaited in a later statement,
    // by which time a temporary would be gone.
    json::Value body = json::object({{"planId", plan_id}});
    auto call = call_local_execution_control_plane(runtime, std::move(http), session, kAdmissionRoute, body);
    auto reply = co_await std::move(call);
    if (!reply) co_return Out(fail(reply.error()));
    // The reply lives in a wiped buffer; its parsed copy is dropped at the end of this scope.
    auto value = json::parse(as_text(*reply));
    if (!value) co_return Out(fail(E::AdmissionUnavailable));
    auto status = reply_status(*value);
    // An absent status is an empty optional, which compares unequal to any text, so it takes the
    // same way out as an unknown one.
    if (status == "ready") {
        AdmissionResultBody body;
        // Two different failures: a reply of the wrong shape counts as no admission at all, while
        // a readable binding with unacceptable contents is reported as BindingInvalid.
        if (!json::read_record(*value, body)) co_return Out(fail(E::AdmissionUnavailable));
        if (!is_valid_execution_binding(body.binding)) co_return Out(fail(E::BindingInvalid));
        co_return std::move(body.binding);
    }
    // "rejected" (whatever its reason) and every unreadable reply alike.
    co_return Out(fail(E::AdmissionUnavailable));
}

// Narrows the broker's faults to this module's errors. Only a binding that reads well but names
// something else is a mismatch; every other fault means that no usable answer came.
Outcome<broker::RepositoryBinding> match_repository_binding(std::string_view reply, std::string_view project_id,
                                                            std::string_view device_id,
                                                            std::string_view repository_handle_id) {
    auto binding = broker::match_repository_binding(reply, project_id, device_id, repository_handle_id);
    if (!binding)
        return fail(binding.error() == broker::RepositoryBindingFault::Mismatch ? E::AdmissionMismatch
                                                                                : E::AdmissionUnavailable);
    return std::move(*binding);
}

// Resolves the binding and checks the reply against the same three ids that were sent. They are
// taken by value because they are needed again after the suspension, when a caller's views might
// no longer be valid.
asio::awaitable<Outcome<broker::RepositoryBinding>> fetch_project_repository_binding(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> http, const SessionView& session, std::string project_id,
    std::string device_id, std::string repository_handle_id) {
    using Out = Outcome<broker::RepositoryBinding>;
    // An empty id is refused before anything is sent.
    if (project_id.empty() || device_id.empty() || repository_handle_id.empty())
        co_return Out(fail(E::BindingInvalid));
    json::Value body = json::object(
        {{"deviceId", device_id}, {"projectId", project_id}, {"repositoryHandleId", repository_handle_id}});
    auto call = call_local_execution_control_plane(runtime, std::move(http), session, kResolveRoute, body);
    auto reply = co_await std::move(call);
    if (!reply) co_return Out(fail(reply.error()));
    co_return match_repository_binding(as_text(*reply), project_id, device_id, repository_handle_id);
}

// Reads the verdict on one receipt. Nullopt means that there is no verdict to act on, which the
// submission pass treats as a reason to stop, not as a refusal.
std::optional<SubmitResult> read_submit_result(std::string_view reply) {
    auto value = json::parse(reply);
    if (!value) return std::nullopt;
    auto status = reply_status(*value);
    SubmitResult out;
    if (status == "accepted") {
        // Set by hand, because the record has no member for it: the status itself carries this
        // fact.
        out.accepted = true;
        if (!json::read_as<kAcceptedResult>(*value, out)) return std::nullopt;
        return out;
    }
    if (status == "rejected") {
        if (!json::read_as<kRejectedResult>(*value, out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// ---- the submission pass -------------------------------------------------------------------------

namespace {

// One pass at a time in the whole process: a pass that overlapped another would report the
// same receipt twice, and the later verdict could move an accepted receipt to the refused list.
base::AsyncMutex& submission_lock() {
    static base::AsyncMutex* lock = new base::AsyncMutex();  // never destroyed: passes may end at exit
    return *lock;
}

// What a pass works from. The account and device are kept with the receipts so that settle writes
// under the references they were read with, even if the broker's context changes while a request
// is awaited.
struct PassStart {
    std::string account, device;
    std::vector<ExecutionReceipt> pending;
};

// Copies everything the pass needs out of the store under the broker lock. The guard ends with
// this function, so the result must own its data and must not point into the state.
base::Result<PassStart, std::string> read_pass_start(const broker::BrokerStateSource& source) {
    broker::SharedBrokerState state = source ? source() : nullptr;
    if (!state) broker::detail::throw_state_not_registered();
    auto guard = TRY(broker::lock_broker_state(*state));
    auto context = TRY(broker::current_broker_context(*guard));
    storage::LocalStore* store = broker::record_store(*guard);
    if (!store) return base::fail(error_text(E::CustodyUnavailable));
    LocalStoreRecords records(*store);
    // Comes before the load: a refusal cut off between its two writes is completed first, and the
    // pending list is then read from the repaired records.
    if (auto finished = finish_interrupted_refusals(records, context.accountRef, context.deviceRef); !finished)
        return base::fail(error_text(finished.error()));
    auto pending = load_pending_receipts(records, context.accountRef, context.deviceRef);
    if (!pending) return base::fail(error_text(pending.error()));
    return PassStart{context.accountRef, context.deviceRef, std::move(*pending)};
}

// Records the verdict on one receipt; an empty `refusal` means it was accepted. State, lock and
// store are obtained afresh because nothing was held during the request. Any failure comes back as
// false, without its reason, since the pass stops in either case.
bool settle(const broker::BrokerStateSource& source, const PassStart& start, const std::string& receipt_id,
            const std::optional<Refusal>& refusal) {
    broker::SharedBrokerState state = source ? source() : nullptr;
    if (!state) return false;
    auto guard = broker::lock_broker_state(*state);
    if (!guard) return false;
    storage::LocalStore* store = broker::record_store(**guard);
    if (!store) return false;
    LocalStoreRecords records(*store);
    return settle_submitted_receipt(records, start.account, start.device, receipt_id, refusal).has_value();
}

}  // namespace

// Reports the pending receipts in order and returns how many were accepted and settled. It stops
// at the first one without a settled verdict and leaves the rest pending. With three receipts, the
// first accepted, the second refused and the third unanswered, it returns 1 and only the third is
// still unsettled. `plane` is used across suspensions and must outlive the pass.
asio::awaitable<base::Result<uint64_t, std::string>> submit_pending_receipts(base::Runtime& runtime,
                                                                            broker::BrokerStateSource source,
                                                                            ExecutionControlPlane& plane) {
    using Out = base::Result<uint64_t, std::string>;
    // Taken before the list is read and held until the coroutine ends. If the list were read
    // first, a waiting pass could go on to send receipts the previous one had already settled.
    auto locking = submission_lock().lock();
    base::AsyncMutex::Lock pass_lock = co_await std::move(locking);

    auto reading = runtime.run_blocking([&source] { return read_pass_start(source); });
    auto read = co_await std::move(reading);
    // There are two layers of failure: the outer one says that the blocking job gave no result,
    // the inner one carries the error read_pass_start returned.
    if (!read) co_return Out(base::fail(std::string(broker::kBrokerCommandUnavailable)));
    if (!*read) co_return Out(base::fail(std::move(read->error())));
    PassStart start = std::move(**read);
    if (start.pending.empty()) co_return uint64_t{0};

    auto looking = require_local_execution_session(plane);
    auto session = co_await std::move(looking);
    // Being signed out is not an error of the pass: the receipts stay pending and the count is
    // zero.
    if (!session) co_return uint64_t{0};
    // The receipts belong to the account and device they were read under. If the session has moved
    // to another company or device, sending them would report them under the wrong identity.
    if (session->company_id != start.account || session->device_id != start.device) co_return uint64_t{0};

    uint64_t accepted = 0;
    for (const ExecutionReceipt& receipt : start.pending) {
        // The loop breaks here rather than continuing: an ending names its started receipt as
        // predecessor, so nothing later is sent past a receipt that couldn't be settled.
        if (!validate_receipt_record(receipt)) break;
        json::Value body = json::object({{"receipt", execution_receipt_to_value(receipt)}});
        auto call = call_local_execution_control_plane(runtime, plane.http, *session, kReportRoute, body);
        auto reply = co_await std::move(call);
        if (!reply) break;
        std::optional<SubmitResult> result = read_submit_result(as_text(*reply));
        *reply = base::SecureBytes();  // wiped as it is released
        if (!result) break;
        std::optional<Refusal> refusal;
        if (result->accepted) {
            // An acceptance counts only when it echoes both ids of the receipt just sent;
            // otherwise nothing is settled. A refusal carries no ids to compare.
            if (result->receiptId != receipt.receiptId || result->laneId != receipt.laneId) break;
        } else {
            refusal = Refusal{std::move(result->reasonCode), std::move(result->safeMessage)};
        }
        // The lambda borrows locals of this coroutine, which stay alive because the job is awaited
        // within the same iteration.
        auto settling = runtime.run_blocking(
            [&source, &start, &receipt, &refusal] { return settle(source, start, receipt.receiptId, refusal); });
        auto settled = co_await std::move(settling);
        // If the verdict couldn't be stored, the receipt is not counted, even though the other
        // side has already given its answer.
        if (!settled || !*settled) break;
        // A settled refusal lets the pass go on but doesn't add to the count.
        if (!refusal) ++accepted;
    }
    co_return accepted;
}

}  // namespace local_execution
