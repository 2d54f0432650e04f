// Grant records: names of the enumerations, status, readers, writers and digests.
#include <array>
#include <cstdio>

#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/grants.hpp"

namespace broker {
namespace {

// The position of a name is the value of its enumerator, in both directions: find_name casts the
// index to the enumeration and grant_action_name indexes with it. Reordering one without the other
// would silently turn one action into another.
constexpr std::array<std::string_view, 7> kActionNames = {
    "repository_read", "repository_write", "process_spawn",    "network_connect",
    "browser_control", "credential_use",   "source_disclosure",
};
// Must stay in the order of ResourceScopeKind, for the same reason.
constexpr std::array<std::string_view, 6> kScopeKindNames = {
    "repository", "path_subscope", "network_destination", "browser_origin", "process_group", "credential_handle",
};
// Here the order carries a second meaning: check_child_grant_subset compares the positions as
// ranks, from the shortest-lived to the longest. A new name must go where its reach belongs.
constexpr std::array<std::string_view, 4> kPersistenceNames = {"once", "session", "workspace", "device"};

// The match is exact, including case, and unknown text gives an empty result. E appears only in
// the return type, so callers have to name it.
template <class E, size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

GrantClock system_grant_clock() {
    // The system clock is a process-wide object; the shared pointer only borrows it.
    return GrantClock(&base::SystemClock::instance(), [](const base::Clock*) {});
}

std::optional<GrantAction> parse_grant_action(std::string_view text) {
    return find_name<GrantAction>(kActionNames, text);
}
std::optional<ResourceScopeKind> parse_scope_kind(std::string_view text) {
    return find_name<ResourceScopeKind>(kScopeKindNames, text);
}
std::optional<GrantPersistence> parse_grant_persistence(std::string_view text) {
    return find_name<GrantPersistence>(kPersistenceNames, text);
}
// The index is not checked, so the argument must be a real enumerator. Values from
// parse_grant_action are, since they come from a position in the same table.
std::string_view grant_action_name(GrantAction action) { return kActionNames[static_cast<size_t>(action)]; }
std::string_view scope_kind_name(ResourceScopeKind kind) { return kScopeKindNames[static_cast<size_t>(kind)]; }
std::string_view persistence_name(GrantPersistence p) { return kPersistenceNames[static_cast<size_t>(p)]; }
std::string_view grant_status_name(GrantStatus status) {
    switch (status) {
        case GrantStatus::Active: return "active";
        case GrantStatus::Revoked: return "revoked";
        case GrantStatus::Expired: return "expired";
    }
    // A value outside the enumeration reads as expired, never as active.
    return "expired";
}

GrantLedger new_grant_ledger(std::string issuer_name, GrantClock clock) {
    GrantLedger ledger;
    ledger.issuerName = std::move(issuer_name);
    ledger.clock = std::move(clock);
    return ledger;
}

// The status is worked out on demand from the record and an instant, not stored, so nothing has to
// run when a grant expires.
GrantStatus grant_status_at(const GrantRecord& grant, int64_t instant_ms) {
    // Revocation is tested first, so a revoked grant keeps that status after its expiry has
    // passed.
    if (grant.revokedAt) return GrantStatus::Revoked;
    auto expires = base::parse_rfc3339_millis(grant.expiresAt);
    // An expiry that cannot be read ends the grant instead of leaving it open.
    if (!expires) return GrantStatus::Expired;
    // The expiry instant itself is outside the lifetime: with an expiry of 5000, a grant is active
    // at 4999 and expired at 5000.
    return instant_ms < *expires ? GrantStatus::Active : GrantStatus::Expired;
}

// ---- descriptions ---------------------------------------------------------------------------

namespace json = base::json;

// The pointer parameter is not read; its type alone selects the description. The same holds for
// the overloads below.
constexpr auto json_record(const ResourceScope*) {
    return json::record<ResourceScope>("struct ResourceScope", json::field("kind", &ResourceScope::kind),
                                       json::field("value", &ResourceScope::value));
}

// The keys are spelled out here, so renaming a C++ member leaves the JSON as it was, while
// changing a string changes the format.
constexpr auto json_record(const IssueGrantScopeInput*) {
    using R = IssueGrantScopeInput;
    return json::record<R>(
        "struct IssueGrantScopeInput", json::field("action", &R::action),
        json::field("resourceScope", &R::resourceScope), json::field("pathSubscope", &R::pathSubscope),
        json::field("networkDestination", &R::networkDestination), json::field("parentGrantId", &R::parentGrantId),
        json::field("issuedBy", &R::issuedBy), json::field("boundSessionId", &R::boundSessionId),
        json::field("requestFingerprintHash", &R::requestFingerprintHash),
        json::field("persistence", &R::persistence), json::field("issuedAt", &R::issuedAt),
        json::field("expiresAt", &R::expiresAt));
}

// The client does not send a fingerprint: resolve_grant_decision computes it from these fields.
constexpr auto json_record(const ResolveDecisionScopeInput*) {
    using R = ResolveDecisionScopeInput;
    return json::record<R>("struct ResolveDecisionScopeInput", json::field("sessionId", &R::sessionId),
                           json::field("turnId", &R::turnId), json::field("toolCallId", &R::toolCallId),
                           json::field("outcome", &R::outcome), json::field("requestedAt", &R::requestedAt),
                           json::field("action", &R::action));
}

// Optional fields are marked omit_empty, so a grant that was never revoked is written without
// revokedAt and revocationReason.
constexpr auto json_record(const GrantRecord*) {
    using R = GrantRecord;
    return json::record<R>(
        "struct GrantRecord", json::field("contractVersion", &R::contractVersion), json::field("grantId", &R::grantId),
        json::field("accountRef", &R::accountRef), json::field("deviceRef", &R::deviceRef),
        json::field("planWorkspaceRef", &R::planWorkspaceRef), json::field("action", &R::action),
        json::field("resourceScope", &R::resourceScope), json::field("pathSubscope", &R::pathSubscope).omit_empty(),
        json::field("networkDestination", &R::networkDestination).omit_empty(),
        json::field("parentGrantId", &R::parentGrantId).omit_empty(), json::field("issuedBy", &R::issuedBy),
        json::field("persistence", &R::persistence), json::field("boundSessionId", &R::boundSessionId).omit_empty(),
        json::field("requestFingerprintHash", &R::requestFingerprintHash).omit_empty(),
        json::field("issuedAt", &R::issuedAt), json::field("expiresAt", &R::expiresAt),
        json::field("revokedAt", &R::revokedAt).omit_empty(),
        json::field("revocationReason", &R::revocationReason).omit_empty(),
        json::field("receiptHash", &R::receiptHash));
}

// Only the reason is marked omit_empty. The grantId field has no such mark, though a denial leaves
// it empty.
constexpr auto json_record(const GrantDecisionRecord*) {
    using R = GrantDecisionRecord;
    return json::record<R>(
        "struct GrantDecisionRecord", json::field("contractVersion", &R::contractVersion),
        json::field("requestId", &R::requestId), json::field("sessionId", &R::sessionId),
        json::field("turnId", &R::turnId), json::field("toolCallId", &R::toolCallId),
        json::field("action", &R::action), json::field("outcome", &R::outcome), json::field("grantId", &R::grantId),
        json::field("requestFingerprintHash", &R::requestFingerprintHash), json::field("decidedBy", &R::decidedBy),
        json::field("decidedAt", &R::decidedAt), json::field("reason", &R::reason).omit_empty());
}

// `granted` is filled for a full grant only; after a denial or a scoped grant it is empty and left
// out.
constexpr auto json_record(const GrantDecisionReply*) {
    return json::record<GrantDecisionReply>("struct GrantDecisionReply",
                                            json::field("receipt", &GrantDecisionReply::receipt),
                                            json::field("granted", &GrantDecisionReply::granted).omit_empty());
}

// Only the types that arrive as input are read here; grants, receipts and replies are only
// written.
json::Status decode_json(const json::Value& v, ResourceScope& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, IssueGrantScopeInput& out) { return json::read_record(v, out); }
json::Status decode_json(const json::Value& v, ResolveDecisionScopeInput& out) { return json::read_record(v, out); }

void write_json(json::Writer& w, const ResourceScope& scope) { json::write_record(w, scope); }
void write_json(json::Writer& w, const GrantRecord& grant) { json::write_record(w, grant); }
void write_json(json::Writer& w, const GrantDecisionRecord& receipt) { json::write_record(w, receipt); }
void write_json(json::Writer& w, const GrantDecisionReply& reply) { json::write_record(w, reply); }

// ---- digests ------------------------------------------------------------------------------

std::string framed_sha256_digest(std::span<const std::string_view> texts) {
    return base::digest_text(base::framed_sha256(texts));
}
std::string framed_sha256_digest(std::initializer_list<std::string_view> texts) {
    // This overload lets callers pass a braced list, which does not convert to a span of views by
    // itself. Both give the same digest for the same texts.
    return base::digest_text(base::framed_sha256(texts));
}
// Hashes the bytes as they are, without framing, so its result differs in kind from
// framed_sha256_digest even for a single text.
std::string fingerprint_digest_text(std::string_view bytes) { return base::digest_text(base::sha256(bytes)); }

// The outcome is left out, so "allowed" and "denied" for the same request share one fingerprint
// and the second answer is caught as a replay. The time goes in as the text received, so two
// spellings of the same instant give two fingerprints.
std::string request_fingerprint(const ResolveDecisionScopeInput& request) {
    // The domain tag is framed like every other field, so the stream starts with its length.
    return framed_sha256_digest({"vorlan-zorva.broker.fingerprint.v1", request.sessionId, request.turnId,
                                 request.toolCallId, request.action, request.requestedAt});
}

// Used for both decision receipts and revocation reasons, so the two share one limit.
std::string cut_reason(std::string_view reason) { return base::cut_scalars(reason, kReasonLimit); }

}  // namespace broker
