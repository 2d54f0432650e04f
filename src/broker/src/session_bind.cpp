/*
 * Moves the broker to a new account, device and workspace. What belonged to the previous binding
 * is ended first, all under one state lock, and the new context is written last. A step that fails
 * therefore returns with the old context still in place, though earlier steps are not undone.
 */
#include "zorva/broker/session_bind.hpp"

#include "zorva/base/json_record.hpp"

#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/custodian.hpp"

namespace broker {
namespace {

// Accepts 1 to 256 bytes and looks at the length alone: 256 passes, 257 and the empty string do
// not.
bool is_bound_reference(std::string_view text) { return !text.empty() && text.size() <= 256; }

}  // namespace

namespace json = base::json;

constexpr auto json_record(const ShellSessionBindRequest*) {
    using R = ShellSessionBindRequest;
    return json::record<R>("struct ShellSessionBindRequest", json::field("accountRef", &R::accountRef),
                           json::field("deviceRef", &R::deviceRef),
                           json::field("planWorkspaceRef", &R::planWorkspaceRef));
}

constexpr auto json_record(const ShellSessionBindReply*) {
    using R = ShellSessionBindReply;
    return json::record<R>("struct ShellSessionBindReply", json::field("revokedGrants", &R::revokedGrants),
                           json::field("browserSessionsClosed", &R::browserSessionsClosed));
}

json::Status decode_json(const json::Value& v, ShellSessionBindRequest& out) { return json::read_record(v, out); }
void write_json(json::Writer& w, const ShellSessionBindReply& reply) { json::write_record(w, reply); }

base::Result<ShellSessionBindReply, std::string> bind_shell_session(BrokerStateMutex& mutex,
                                                                    const ShellSessionBindRequest& request,
                                                                    const LocalExecutionHooks* hooks) {
    // Checked before the lock, so a malformed request ends nothing.
    if (!is_bound_reference(request.accountRef) || !is_bound_reference(request.deviceRef) ||
        !is_bound_reference(request.planWorkspaceRef))
        return base::fail(std::string(kBrokerIdentityInvalid));
    auto guard = TRY(lock_broker_state(mutex));
    // Goes before the revocation: if the close is not confirmed, grants and browser sessions are
    // left as they were.
    if (!close_agent_host_session(*guard)) return base::fail(std::string(kLocalSessionCleanupUnconfirmed));
    // The hook is optional, but once set its failure stops the bind before any grant is revoked.
    if (guard->planWorktreeHooks && guard->planWorktreeHooks->classify_legacy)
        TRY(guard->planWorktreeHooks->classify_legacy(*guard, request.accountRef, request.deviceRef));
    ShellSessionBindReply reply;
    reply.revokedGrants = revoke_grants_on_context_rebind(guard);
    reply.browserSessionsClosed = close_all_browser_sessions(guard->browserSessions).size();
    // A lane left open by the previous binding gets its ending now; a failure keeps the
    // previous context (the grants and browser sessions are gone already).
    if (hooks && hooks->close_out) TRY(hooks->close_out(*guard, request.accountRef, request.deviceRef));
    // Dropped only after close_out has succeeded, since an error there returns with the lane and
    // its bindings still recorded.
    guard->activeExecutionLane.reset();
    guard->executionBindings.clear();
    guard->brokerContext = BrokerContext{request.accountRef, request.deviceRef, request.planWorkspaceRef};
    return reply;
}

}  // namespace broker
