// Grant records: names of the enumerations, status, readers, writers and digests.
#include <array>
#include <cstdio>

#include "zorva/base/digest.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/grants.hpp"

namespace broker {
namespace {

constexpr std::array<std::string_view, 7> kActionNames = {
    "repository_read", "repository_write", "process_spawn",    "network_connect",
    "browser_control", "credential_use",   "source_disclosure",
};
constexpr std::array<std::string_view, 6> kScopeKindNames = {
    "repository", "path_subscope", "network_destination", "browser_origin", "process_group", "credential_handle",
};
constexpr std::array<std::string_view, 4> kPersistenceNames = {"once", "session", "workspace", "device"};

template <class E, size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

void optional_member(base::json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    if (value) w.member(key, *value);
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
std::string_view grant_action_name(GrantAction action) { return kActionNames[static_cast<size_t>(action)]; }
std::string_view scope_kind_name(ResourceScopeKind kind) { return kScopeKindNames[static_cast<size_t>(kind)]; }
std::string_view persistence_name(GrantPersistence p) { return kPersistenceNames[static_cast<size_t>(p)]; }
std::string_view grant_status_name(GrantStatus status) {
    switch (status) {
        case GrantStatus::Active: return "active";
        case GrantStatus::Revoked: return "revoked";
        case GrantStatus::Expired: return "expired";
    }
    return "expired";
}

GrantLedger new_grant_ledger(std::string issuer_name, GrantClock clock) {
    GrantLedger ledger;
    ledger.issuerName = std::move(issuer_name);
    ledger.clock = std::move(clock);
    return ledger;
}

GrantStatus grant_status_at(const GrantRecord& grant, int64_t instant_ms) {
    if (grant.revokedAt) return GrantStatus::Revoked;
    auto expires = base::parse_rfc3339_millis(grant.expiresAt);
    if (!expires) return GrantStatus::Expired;
    return instant_ms < *expires ? GrantStatus::Active : GrantStatus::Expired;
}

// ---- readers ------------------------------------------------------------------------------

base::json::Status decode_json(const base::json::Value& v, ResourceScope& out) {
    return base::json::Record("struct ResourceScope").field("kind", out.kind).field("value", out.value).decode(v);
}

base::json::Status decode_json(const base::json::Value& v, IssueGrantScopeInput& out) {
    return base::json::Record("struct IssueGrantScopeInput")
        .field("action", out.action)
        .field("resourceScope", out.resourceScope)
        .field("pathSubscope", out.pathSubscope)
        .field("networkDestination", out.networkDestination)
        .field("parentGrantId", out.parentGrantId)
        .field("issuedBy", out.issuedBy)
        .field("boundSessionId", out.boundSessionId)
        .field("requestFingerprintHash", out.requestFingerprintHash)
        .field("persistence", out.persistence)
        .field("issuedAt", out.issuedAt)
        .field("expiresAt", out.expiresAt)
        .decode(v);
}

base::json::Status decode_json(const base::json::Value& v, ResolveDecisionScopeInput& out) {
    return base::json::Record("struct ResolveDecisionScopeInput")
        .field("sessionId", out.sessionId)
        .field("turnId", out.turnId)
        .field("toolCallId", out.toolCallId)
        .field("outcome", out.outcome)
        .field("requestedAt", out.requestedAt)
        .field("action", out.action)
        .decode(v);
}

// ---- writers ------------------------------------------------------------------------------

void write_json(base::json::Writer& w, const ResourceScope& scope) {
    w.begin_object().member("kind", scope.kind).member("value", scope.value).end_object();
}

void write_json(base::json::Writer& w, const GrantRecord& g) {
    w.begin_object()
        .member("contractVersion", g.contractVersion)
        .member("grantId", g.grantId)
        .member("accountRef", g.accountRef)
        .member("deviceRef", g.deviceRef)
        .member("planWorkspaceRef", g.planWorkspaceRef)
        .member("action", g.action)
        .key("resourceScope");
    write_json(w, g.resourceScope);
    optional_member(w, "pathSubscope", g.pathSubscope);
    optional_member(w, "networkDestination", g.networkDestination);
    optional_member(w, "parentGrantId", g.parentGrantId);
    w.member("issuedBy", g.issuedBy).member("persistence", g.persistence);
    optional_member(w, "boundSessionId", g.boundSessionId);
    optional_member(w, "requestFingerprintHash", g.requestFingerprintHash);
    w.member("issuedAt", g.issuedAt).member("expiresAt", g.expiresAt);
    optional_member(w, "revokedAt", g.revokedAt);
    optional_member(w, "revocationReason", g.revocationReason);
    w.member("receiptHash", g.receiptHash).end_object();
}

void write_json(base::json::Writer& w, const GrantDecisionRecord& r) {
    w.begin_object()
        .member("contractVersion", r.contractVersion)
        .member("requestId", r.requestId)
        .member("sessionId", r.sessionId)
        .member("turnId", r.turnId)
        .member("toolCallId", r.toolCallId)
        .member("action", r.action)
        .member("outcome", r.outcome)
        .member("grantId", r.grantId)
        .member("requestFingerprintHash", r.requestFingerprintHash)
        .member("decidedBy", r.decidedBy)
        .member("decidedAt", r.decidedAt);
    optional_member(w, "reason", r.reason);
    w.end_object();
}

void write_json(base::json::Writer& w, const GrantDecisionReply& reply) {
    w.begin_object().key("receipt");
    write_json(w, reply.receipt);
    if (reply.granted) {
        w.key("granted");
        write_json(w, *reply.granted);
    }
    w.end_object();
}

// ---- digests ------------------------------------------------------------------------------

std::string framed_sha256_digest(std::span<const std::string_view> texts) {
    return base::digest_text(base::framed_sha256(texts));
}
std::string framed_sha256_digest(std::initializer_list<std::string_view> texts) {
    return base::digest_text(base::framed_sha256(texts));
}
std::string fingerprint_digest_text(std::string_view bytes) { return base::digest_text(base::sha256(bytes)); }

std::string request_fingerprint(const ResolveDecisionScopeInput& request) {
    // The domain tag is framed like every other field, so the stream starts with its length.
    return framed_sha256_digest({"vorlan-zorva.broker.fingerprint.v1", request.sessionId, request.turnId,
                                 request.toolCallId, request.action, request.requestedAt});
}

std::string cut_reason(std::string_view reason) { return base::cut_scalars(reason, kReasonLimit); }

}  // namespace broker
