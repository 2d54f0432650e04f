/*
 * Carries the commands that issue, decide and revoke grants. Each takes the broker state lock,
 * then requires a current broker context, and does its work while still holding the guard. Issuing
 * and revoking answer a failure with an error string, whereas a decision request that gets no lock
 * or no context is answered with a denied receipt.
 */
#include "zorva/broker/grant_commands.hpp"

#include "zorva/base/json_record.hpp"

#include <stdexcept>

#include "zorva/base/rfc3339.hpp"
#include "zorva/broker/frame.hpp"

namespace broker {

namespace detail {
void throw_state_not_registered() {
    throw std::logic_error("state() called before manage() for broker::BrokerStateMutex");
}
}  // namespace detail

namespace {
bool same_context(const GrantRecord& grant, const BrokerContext& context) {
    // All three references must agree; the same account on another device is a different context.
    return grant.accountRef == context.accountRef && grant.deviceRef == context.deviceRef &&
           grant.planWorkspaceRef == context.planWorkspaceRef;
}
}  // namespace

base::Result<GrantRecord, std::string> issue_grant_command(BrokerStateMutex& mutex, const IssueGrantScopeInput& input) {
    auto guard = TRY(lock_broker_state(mutex));
    BrokerContext context = TRY(current_broker_context(*guard));
    // The parent must exist and belong to the current context. The check and the issue share one
    // guard, so the parent cannot change between them.
    if (input.parentGrantId) {
        auto parent = find_grant_locked(guard, *input.parentGrantId);
        if (!parent) return base::fail(std::string("grant_parent_unknown"));
        if (!same_context(*parent, context)) return base::fail(std::string("grant_not_owned_by_context"));
    }
    if (input.resourceScope.value.empty()) return base::fail(std::string("grant_scope_incomplete"));
    GrantIssueInput issue{context.accountRef, context.deviceRef, context.planWorkspaceRef, input};
    auto grant = issue_grant_locked(guard, issue);
    if (!grant) return base::fail(std::string(grant_issue_error_code(grant.error())));
    return std::move(*grant);
}

namespace {

// Builds a denial without consulting any grant, with the error text as its reason. The requestId
// and fingerprint are constants, so they cannot tell two such receipts apart.
GrantDecisionReply fallback_receipt(const ResolveDecisionScopeInput& input, bool echo_session, std::string reason,
                                    const base::Clock& clock) {
    const std::string zeros = "sha256:" + std::string(64, '0');
    GrantDecisionRecord r;
    r.requestId = "vorlan:broker-decision:" + zeros;
    // Session and turn are copied only when the state lock was obtained and just the context was
    // missing; after a failed lock they stay unset.
    if (echo_session) {
        r.sessionId = input.sessionId;
        r.turnId = input.turnId;
    }
    r.toolCallId = input.toolCallId;
    r.action = input.action;
    r.outcome = "denied";
    r.requestFingerprintHash = zeros;
    r.decidedBy = kBrokerIssuerName;
    r.decidedAt = base::format_rfc3339_millis(clock.now_millis());
    r.reason = std::move(reason);
    return GrantDecisionReply{std::move(r), std::nullopt};
}

}  // namespace

base::Result<GrantDecisionReply, std::string> resolve_decision_command(BrokerStateMutex& mutex,
                                                                       const ResolveDecisionScopeInput& input,
                                                                       const base::Clock& clock) {
    auto guard = lock_broker_state(mutex);
    if (!guard) return fallback_receipt(input, false, std::move(guard.error()), clock);
    auto context = current_broker_context(**guard);
    if (!context) return fallback_receipt(input, true, std::move(context.error()), clock);
    GrantDecisionInput decision{input, context->accountRef, context->deviceRef, context->planWorkspaceRef, ""};
    return resolve_grant_decision_locked(*guard, decision);
}

constexpr auto json_record(const RevocationResult*) {
    using R = RevocationResult;
    namespace json = base::json;
    return json::record<R>("struct RevocationResult", json::field("count", &R::count),
                           json::field("revokedGrantIds", &R::revokedGrantIds));
}

// Writes the inner result directly, so count and revokedGrantIds appear at the top level of the
// reply.
void write_json(base::json::Writer& w, const RevokeGrantReply& reply) { base::json::write_record(w, reply.result); }

base::Result<RevokeGrantReply, std::string> revoke_grant_command(BrokerStateMutex& mutex, std::string_view grant_id,
                                                                 std::string_view reason) {
    auto guard = TRY(lock_broker_state(mutex));
    BrokerContext context = TRY(current_broker_context(*guard));
    // Only a grant found under another context is refused here. An unknown id passes on to
    // revoke_grant_locked, whose result becomes the reply.
    if (auto grant = find_grant_locked(guard, grant_id); grant && !same_context(*grant, context))
        return base::fail(std::string("grant_not_owned_by_context"));
    return RevokeGrantReply{revoke_grant_locked(guard, grant_id, reason)};
}

base::Result<uint64_t, std::string> revoke_all_command(BrokerStateMutex& mutex, std::string_view reason) {
    auto guard = TRY(lock_broker_state(mutex));
    // The context itself is not used; the call is there so that nothing is revoked when there is
    // none.
    TRY(current_broker_context(*guard));
    return revoke_all_grants(guard, reason);
}

}  // namespace broker
