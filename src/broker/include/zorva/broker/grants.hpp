#pragma once
// Permission grants: the records the broker keeps and exchanges, and the in-memory ledger
// that holds them.
//
// The ledger has no lock of its own. It lives inside the BrokerAuthority and is reached
// only under the authority lock (authority.hpp), so each operation below runs alone from
// start to end. Nothing here is ever persisted: grants die with the process.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"

namespace broker {

inline constexpr std::string_view kGrantContractVersion = "zorva-local.grant.v1";
// Our fixed name as issuer of grants and decider of decisions.
inline constexpr std::string_view kBrokerIssuerName = "vorlan-zorva-local-broker";
inline constexpr int64_t kDecisionWindowMillis = 60'000;
inline constexpr size_t kDecisionLogLimit = 512;
inline constexpr size_t kReplaySetLimit = 1024;
inline constexpr size_t kReasonLimit = 512;  // Unicode scalar values

// Shared; read from any thread.
using GrantClock = std::shared_ptr<const base::Clock>;
// The process's system clock as a GrantClock.
[[nodiscard]] GrantClock system_grant_clock();

enum class GrantAction : uint8_t {
    RepositoryRead,
    RepositoryWrite,
    ProcessSpawn,
    NetworkConnect,
    BrowserControl,
    CredentialUse,
    SourceDisclosure,
};
enum class ResourceScopeKind : uint8_t {
    Repository,
    PathSubscope,
    NetworkDestination,
    BrowserOrigin,
    ProcessGroup,
    CredentialHandle,
};
enum class GrantPersistence : uint8_t { Once = 0, Session = 1, Workspace = 2, Device = 3 };
enum class GrantStatus : uint8_t { Active, Revoked, Expired };

// Whole-text, byte-exact, case-sensitive.
[[nodiscard]] std::optional<GrantAction> parse_grant_action(std::string_view text);
[[nodiscard]] std::optional<ResourceScopeKind> parse_scope_kind(std::string_view text);
[[nodiscard]] std::optional<GrantPersistence> parse_grant_persistence(std::string_view text);
[[nodiscard]] std::string_view grant_action_name(GrantAction action);
[[nodiscard]] std::string_view scope_kind_name(ResourceScopeKind kind);
[[nodiscard]] std::string_view persistence_name(GrantPersistence persistence);
[[nodiscard]] std::string_view grant_status_name(GrantStatus status);

struct ResourceScope {
    std::string kind;
    std::string value;
    bool operator==(const ResourceScope&) const = default;
};

struct GrantRecord {
    std::string contractVersion{kGrantContractVersion};
    std::string grantId;
    std::string accountRef;
    std::string deviceRef;
    std::string planWorkspaceRef;
    std::string action;
    ResourceScope resourceScope;
    std::optional<std::string> pathSubscope;
    std::optional<std::string> networkDestination;
    std::optional<std::string> parentGrantId;
    std::string issuedBy;
    std::string persistence;
    std::optional<std::string> boundSessionId;
    std::optional<std::string> requestFingerprintHash;
    std::string issuedAt;
    std::string expiresAt;
    std::optional<std::string> revokedAt;
    std::optional<std::string> revocationReason;
    std::string receiptHash;
    bool operator==(const GrantRecord&) const = default;
};

struct GrantDecisionRecord {
    std::string contractVersion{kGrantContractVersion};
    std::string requestId;
    std::string sessionId;
    std::string turnId;
    std::string toolCallId;
    std::string action;
    std::string outcome;
    std::optional<std::string> grantId;
    std::string requestFingerprintHash;
    std::string decidedBy;
    std::string decidedAt;
    std::optional<std::string> reason;
    bool operator==(const GrantDecisionRecord&) const = default;
};

struct GrantDecisionReply {
    GrantDecisionRecord receipt;
    std::optional<GrantRecord> granted;
};

// The argument `input` of "zorva_local_broker_issue_grant".
struct IssueGrantScopeInput {
    std::string action;
    ResourceScope resourceScope;
    std::optional<std::string> pathSubscope;
    std::optional<std::string> networkDestination;
    std::optional<std::string> parentGrantId;
    std::optional<std::string> issuedBy;
    std::optional<std::string> boundSessionId;
    std::optional<std::string> requestFingerprintHash;
    std::string persistence;
    std::string issuedAt;
    std::string expiresAt;
};

// The argument `input` of "zorva_local_broker_resolve_decision".
struct ResolveDecisionScopeInput {
    std::string sessionId;
    std::string turnId;
    std::string toolCallId;
    std::string outcome;
    std::string requestedAt;
    std::string action;
};

// Strict readers: unknown keys refused, optional texts absent or null, and the array form
// with exactly one element per field.
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ResourceScope& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, IssueGrantScopeInput& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ResolveDecisionScopeInput& out);

// Compact JSON in declared key order; absent optionals left out (GrantDecisionRecord
// always writes `grantId`, null when absent).
void write_json(base::json::Writer& w, const ResourceScope& scope);
void write_json(base::json::Writer& w, const GrantRecord& grant);
void write_json(base::json::Writer& w, const GrantDecisionRecord& receipt);
void write_json(base::json::Writer& w, const GrantDecisionReply& reply);
template <class T>
[[nodiscard]] std::string to_json(const T& record) {
    base::json::Writer w;
    write_json(w, record);
    return std::move(w).take();
}

struct GrantIssueInput {
    std::string accountRef;
    std::string deviceRef;
    std::string planWorkspaceRef;
    IssueGrantScopeInput scope;
};

struct GrantDecisionInput {
    ResolveDecisionScopeInput request;
    std::string accountRef;
    std::string deviceRef;
    std::string planWorkspaceRef;
    std::string policyRevision;
};

struct PendingGrantRegistration {
    std::string sessionId;
    std::string turnId;
    std::string toolCallId;
    std::string action;
    ResourceScope resourceScope;
    std::string requestFingerprintHash;
    std::string requestedAt;
    std::optional<std::string> projectRef;
    std::optional<std::string> pathSubscope;
    std::optional<std::string> networkDestination;
    std::optional<std::string> policyRevision;
};

struct ScopedGrantEntry {
    std::string grantId;
    std::string accountRef;
    std::string deviceRef;
    std::string projectRef;
    ResourceScope resourceScope;
    std::string sessionId;
    std::string requestFingerprintHash;
    std::string policyRevision;
    std::optional<std::string> pathSubscope;
    std::optional<std::string> networkDestination;
    int64_t expiresAtMs = 0;
    GrantAction action = GrantAction::RepositoryRead;
};

struct GrantLedger {
    std::string issuerName;
    std::deque<std::string> replayQueue;
    std::deque<GrantDecisionRecord> decisionLog;
    GrantClock clock;
    std::unordered_map<std::string, GrantRecord> grantsById;
    std::unordered_map<std::string, PendingGrantRegistration> pendingRegistrations;
    std::unordered_map<std::string, std::string> grantPolicyRevisions;
    std::unordered_map<std::string, ScopedGrantEntry> scopedGrants;
    std::unordered_map<std::string, int64_t> decidedFingerprints;

    int64_t now_ms() const { return clock->now_millis(); }
};

[[nodiscard]] GrantLedger new_grant_ledger(std::string issuer_name, GrantClock clock);

[[nodiscard]] GrantStatus grant_status_at(const GrantRecord& grant, int64_t instant_ms);

// ---- Digests ----------------------------------------------------------------------------

// "sha256:" + hex of the SHA-256 over every text framed as u64 big-endian length + bytes.
[[nodiscard]] std::string framed_sha256_digest(std::span<const std::string_view> texts);
[[nodiscard]] std::string framed_sha256_digest(std::initializer_list<std::string_view> texts);
// "sha256:" + hex of the SHA-256 of the bytes.
[[nodiscard]] std::string fingerprint_digest_text(std::string_view bytes);
// The request fingerprint of a decision: domain tag, session, turn, tool call, action
// name and requestedAt, each framed.
[[nodiscard]] std::string request_fingerprint(const ResolveDecisionScopeInput& request);
// The first `n` Unicode scalar values of a (valid UTF-8) text.
[[nodiscard]] std::string cut_reason(std::string_view reason);

// ---- Issuing ------------------------------------------------------------------------------

enum class GrantIssueError : uint8_t { InvalidInput, ParentNotLive, ChildSubsetViolation };
[[nodiscard]] std::string_view grant_issue_error_code(GrantIssueError error);

// Validates, checks a parent, stores the new grant and returns a copy. Draws the grant id
// from the system random generator; a generator that cannot answer is an environment fault
// and throws (the command frame reports the body as failed).
[[nodiscard]] base::Result<GrantRecord, GrantIssueError> issue_grant(GrantLedger& ledger, const GrantIssueInput& input);

[[nodiscard]] bool check_child_grant_subset(const GrantRecord& parent, const GrantIssueInput& child, GrantAction action,
                                            GrantPersistence persistence, ResourceScopeKind kind);

// ---- Decisions ----------------------------------------------------------------------------

// Never fails: every refusal is a denied receipt (and one line on stderr).
[[nodiscard]] GrantDecisionReply resolve_grant_decision(GrantLedger& ledger, const GrantDecisionInput& input);

[[nodiscard]] GrantDecisionRecord build_grant_decision(const GrantLedger& ledger, const GrantDecisionInput& input,
                                                       std::string_view fingerprint, std::string_view decided_at,
                                                       std::string_view outcome, std::optional<std::string> grant_id,
                                                       std::optional<std::string_view> reason);
void append_grant_decision(GrantLedger& ledger, GrantDecisionRecord receipt);
void remember_decided_fingerprint(GrantLedger& ledger, const std::string& fingerprint, int64_t requested_at_ms);
[[nodiscard]] std::optional<std::string> issue_scoped_grant(GrantLedger& ledger, const GrantDecisionInput& input,
                                                            const PendingGrantRegistration& registration,
                                                            std::string_view fingerprint, int64_t now_ms);
// "vorlan:broker-decision:" + sixteen fingerprint digits, or "opaque".
[[nodiscard]] std::string decision_request_id(std::string_view fingerprint);

// Where the denial lines go; stderr unless a test takes them.
using DenialSink = void (*)(std::string_view line);
void set_denial_sink_for_testing(DenialSink sink);

// ---- Matching and revocation --------------------------------------------------------------

struct GrantDispatchContext {
    std::string accountRef;
    std::string deviceRef;
    std::string planWorkspaceRef;
    std::optional<std::string> projectRef;
};

struct GrantDispatchScope {
    std::string kind;
    std::string value;
    std::optional<std::string> pathSubscope;
    std::optional<std::string> networkDestination;
    std::optional<std::string> sessionId;
    std::optional<std::string> planWorkspaceRef;
    std::optional<std::string> requestFingerprintHash;
    std::optional<std::string> policyRevision;
    GrantAction action = GrantAction::RepositoryRead;
};

// The covering grant's id, or "dispatch_scope_incomplete" /
// "no_live_grant_matches_dispatch_scope". Spends "once" grants and scoped entries.
[[nodiscard]] base::Result<std::string, std::string> match_live_grant(GrantLedger& ledger,
                                                                      const GrantDispatchContext& context,
                                                                      const GrantDispatchScope& scope);

struct RevocationResult {
    uint64_t count = 0;
    std::vector<std::string> revokedGrantIds;  // in the order revoked
};

// The grant and all its descendants (breadth first); never fails.
[[nodiscard]] RevocationResult revoke_grant(GrantLedger& ledger, std::string_view grant_id, std::string_view reason);
// Every live grant with its descendants, then the pending registrations, policy revisions
// and scoped entries are dropped. The count includes the scoped entries still live.
[[nodiscard]] uint64_t revoke_grants_with_reason(GrantLedger& ledger, std::string_view reason);

}  // namespace broker
