// Issuing, deciding, matching and revoking grants. Every function here runs under the
// authority lock; none takes a lock of its own.
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "zorva/base/random.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/broker/grants.hpp"

namespace broker {
namespace {

// Two missing values count as equal, and a missing value never stands for "anything": a grant
// without a path does not match a dispatch that names one, nor the other way round.
bool optional_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// `child` equals `parent` or lies below it ("parent/...").
bool within(std::string_view child, std::string_view parent) {
    if (child == parent) return true;
    // The slash test keeps siblings apart: "src/app" covers "src/app/x" but not "src/apple". The
    // size test comes first so that child[parent.size()] is in range. This is a plain text
    // comparison, so a parent written "src/" does not cover "src/x": the character looked at there
    // is 'x'.
    return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

// Throws when no random id can be had, which leaves issue_grant before it has touched the ledger.
// Scoped grants use the same "lgr_" prefix, so an id alone does not tell which of the two maps
// holds it.
std::string new_grant_id() {
    auto id = base::random_hex_id("lgr_");
    // getrandom does not fail on a working Linux; when it does, no grant can be made safely.
    if (!id) throw std::runtime_error("grant id unavailable: " + id.error());
    return std::move(*id);
}

// The stream lock is held over both the write and the flush, so that lines from other threads
// using stderr cannot land in the middle. It is recursive, so the locking inside fwrite does not
// block. The length is passed because a string_view need not end in a zero byte.
void write_denial_to_stderr(std::string_view line) {
    ::flockfile(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    ::funlockfile(stderr);
}

// Must never be null, since deny calls it without a test; the setter below puts the stderr writer
// back when given null.
DenialSink g_denial_sink = &write_denial_to_stderr;

}  // namespace

void set_denial_sink_for_testing(DenialSink sink) { g_denial_sink = sink ? sink : &write_denial_to_stderr; }

// The return after the switch serves a value outside the enumeration, which is reported as invalid
// input.
std::string_view grant_issue_error_code(GrantIssueError error) {
    switch (error) {
        case GrantIssueError::InvalidInput: return "grant_issue_invalid_input";
        case GrantIssueError::ParentNotLive: return "grant_issue_parent_not_live";
        case GrantIssueError::ChildSubsetViolation: return "grant_issue_child_subset_violation";
    }
    return "grant_issue_invalid_input";
}

// ---- issuing --------------------------------------------------------------------------------

bool check_child_grant_subset(const GrantRecord& parent, const GrantIssueInput& child, GrantAction action,
                              GrantPersistence persistence, ResourceScopeKind kind) {
    // The action and the scope kind must equal the parent's. The tests after them accept equal
    // values as well as smaller ones.
    const IssueGrantScopeInput& c = child.scope;
    if (parse_grant_action(parent.action) != action) return false;
    if (parse_scope_kind(parent.resourceScope.kind) != kind) return false;
    // Collects whether anything is strictly smaller than in the parent. A child that repeats the
    // parent in every respect ends with false and is refused; one that only expires a millisecond
    // sooner passes.
    bool narrower = false;

    if (!within(c.resourceScope.value, parent.resourceScope.value)) return false;
    narrower |= c.resourceScope.value != parent.resourceScope.value;

    auto narrows = [&narrower](const std::optional<std::string>& mine, const std::optional<std::string>& theirs) {
        if (!mine) return true;
        if (!theirs || !within(*mine, *theirs)) return false;
        narrower |= *mine != *theirs;
        return true;
    };
    if (!narrows(c.pathSubscope, parent.pathSubscope)) return false;
    if (!narrows(c.networkDestination, parent.networkDestination)) return false;

    // The fallbacks make an unreadable time fail the test below: a bad child expiry becomes the
    // largest value and a bad parent expiry the smallest, so in either case the child seems to
    // outlast the parent.
    const int64_t child_expiry = base::parse_rfc3339_millis(c.expiresAt).value_or(std::numeric_limits<int64_t>::max());
    const int64_t parent_expiry =
        base::parse_rfc3339_millis(parent.expiresAt).value_or(std::numeric_limits<int64_t>::min());
    if (child_expiry > parent_expiry) return false;
    narrower |= child_expiry < parent_expiry;

    // The enumerator order serves as a rank: once 0, session 1, workspace 2, device 3. Under a
    // "session" parent, "once" passes and counts as narrower (0 < 1), "session" passes without
    // counting, and "workspace" is refused (2 > 1).
    auto parent_rank = parse_grant_persistence(parent.persistence);
    if (!parent_rank || static_cast<int>(persistence) > static_cast<int>(*parent_rank)) return false;
    narrower |= static_cast<int>(persistence) < static_cast<int>(*parent_rank);
    return narrower;
}

// Checks all input before it builds anything, and the insert near the end is the only change to
// the ledger. A failed or throwing call therefore leaves no partial grant behind.
base::Result<GrantRecord, GrantIssueError> issue_grant(GrantLedger& ledger, const GrantIssueInput& input) {
    const int64_t now = ledger.now_ms();
    const IssueGrantScopeInput& s = input.scope;
    auto action = parse_grant_action(s.action);
    if (!action) return base::fail(GrantIssueError::InvalidInput);
    auto persistence = parse_grant_persistence(s.persistence);
    if (!persistence) return base::fail(GrantIssueError::InvalidInput);
    auto kind = parse_scope_kind(s.resourceScope.kind);
    if (!kind || s.resourceScope.value.empty()) return base::fail(GrantIssueError::InvalidInput);
    if (input.accountRef.empty() || input.deviceRef.empty() || input.planWorkspaceRef.empty())
        return base::fail(GrantIssueError::InvalidInput);
    // Both times must parse, and issue must come strictly before expiry, so a grant with equal
    // times is refused.
    auto issued = base::parse_rfc3339_millis(s.issuedAt);
    if (!issued) return base::fail(GrantIssueError::InvalidInput);
    auto expires = base::parse_rfc3339_millis(s.expiresAt);
    if (!expires || *issued >= *expires) return base::fail(GrantIssueError::InvalidInput);

    // The parent is looked up among the full grants only, so the id of a scoped grant gives
    // ParentNotLive, just like an unknown, revoked or expired parent. The clock was read once at
    // the top, so the parent is judged at a single instant.
    if (s.parentGrantId) {
        auto it = ledger.grantsById.find(*s.parentGrantId);
        if (it == ledger.grantsById.end() || grant_status_at(it->second, now) != GrantStatus::Active)
            return base::fail(GrantIssueError::ParentNotLive);
        if (!check_child_grant_subset(it->second, input, *action, *persistence, *kind))
            return base::fail(GrantIssueError::ChildSubsetViolation);
    }

    GrantRecord grant;
    // The order of these fields is part of the digest: moving, adding or dropping one changes the
    // receiptHash of every new grant. The grant id is not among them, so two grants issued from
    // the same values carry the same hash.
    grant.receiptHash = framed_sha256_digest({input.accountRef, s.action, input.deviceRef, s.expiresAt, s.issuedAt,
                                              input.planWorkspaceRef, s.resourceScope.value, s.persistence});
    grant.grantId = new_grant_id();
    grant.accountRef = input.accountRef;
    grant.deviceRef = input.deviceRef;
    grant.planWorkspaceRef = input.planWorkspaceRef;
    // The name is written back from the enumeration, which gives the exact text that grant_covers
    // later compares with.
    grant.action = grant_action_name(*action);
    grant.resourceScope = ResourceScope{std::string(scope_kind_name(*kind)), s.resourceScope.value};
    grant.pathSubscope = s.pathSubscope;
    grant.networkDestination = s.networkDestination;
    grant.parentGrantId = s.parentGrantId;
    grant.issuedBy = s.issuedBy ? *s.issuedBy : ledger.issuerName;
    grant.persistence = persistence_name(*persistence);
    grant.boundSessionId = s.boundSessionId;
    grant.requestFingerprintHash = s.requestFingerprintHash;
    grant.issuedAt = s.issuedAt;
    grant.expiresAt = s.expiresAt;
    // The ledger keeps a copy of its own. A later revocation changes that copy and not the record
    // handed to the caller.
    ledger.grantsById.insert_or_assign(grant.grantId, grant);
    return grant;
}

// ---- decisions ------------------------------------------------------------------------------

std::string decision_request_id(std::string_view fingerprint) {
    // Takes the 16 characters at positions 7 to 22, so at least 23 are needed. The empty
    // fingerprint used for unreadable input gives "vorlan:broker-decision:opaque", and so does any
    // other that is too short.
    std::string id = "vorlan:broker-decision:";
    // Fingerprints we compute are ASCII; a cut inside a multi-byte character would not be.
    auto boundary = [&](size_t at) {
        // In UTF-8 a continuation byte has the form 10xxxxxx, which the mask turns into 0x80. The
        // end of the text also counts as a boundary, so a fingerprint of exactly 23 characters is
        // cut normally.
        return at >= fingerprint.size() || (static_cast<unsigned char>(fingerprint[at]) & 0xC0) != 0x80;
    };
    if (fingerprint.size() >= 23 && boundary(7) && boundary(23)) id += fingerprint.substr(7, 16);
    else id += "opaque";
    return id;
}

GrantDecisionRecord build_grant_decision(const GrantLedger& ledger, const GrantDecisionInput& input,
                                         std::string_view fingerprint, std::string_view decided_at,
                                         std::string_view outcome, std::optional<std::string> grant_id,
                                         std::optional<std::string_view> reason) {
    // Only builds the receipt; the caller must hand it to append_grant_decision. The ledger is
    // read for the issuer name alone.
    GrantDecisionRecord r;
    r.requestId = decision_request_id(fingerprint);
    r.sessionId = input.request.sessionId;
    r.turnId = input.request.turnId;
    r.toolCallId = input.request.toolCallId;
    r.action = input.request.action;
    r.outcome = outcome;
    r.grantId = std::move(grant_id);
    r.requestFingerprintHash = fingerprint;
    r.decidedBy = ledger.issuerName;
    r.decidedAt = decided_at;
    if (reason) r.reason = cut_reason(*reason);
    return r;
}

void append_grant_decision(GrantLedger& ledger, GrantDecisionRecord receipt) {
    // The oldest receipt makes room first, so the log stays at its limit once it has reached it.
    if (ledger.decisionLog.size() >= kDecisionLogLimit) ledger.decisionLog.pop_front();
    ledger.decisionLog.push_back(std::move(receipt));
}

void remember_decided_fingerprint(GrantLedger& ledger, const std::string& fingerprint, int64_t requested_at_ms) {
    // The map and the queue must change together: the queue holds the order of arrival by which
    // the oldest fingerprint is dropped. A request whose fingerprint has been dropped is still
    // refused, as its registration was erased when it was decided, unless it has been registered
    // again.
    if (ledger.decidedFingerprints.size() > kReplaySetLimit - 1 && !ledger.replayQueue.empty()) {
        ledger.decidedFingerprints.erase(ledger.replayQueue.front());
        ledger.replayQueue.pop_front();
    }
    ledger.decidedFingerprints.insert_or_assign(fingerprint, requested_at_ms);
    ledger.replayQueue.push_back(fingerprint);
}

std::optional<std::string> issue_scoped_grant(GrantLedger& ledger, const GrantDecisionInput& input,
                                              const PendingGrantRegistration& registration,
                                              std::string_view fingerprint, int64_t now_ms) {
    // Serves decisions made without a plan workspace. An absent project or revision is folded into
    // an empty string, so one test refuses both cases.
    auto action = parse_grant_action(input.request.action);
    const std::string project = registration.projectRef.value_or("");
    const std::string revision = registration.policyRevision.value_or("");
    if (!action || input.accountRef.empty() || input.deviceRef.empty() || project.empty() || revision.empty() ||
        registration.resourceScope.value.empty() || !parse_scope_kind(registration.resourceScope.kind))
        return std::nullopt;
    // Unlike new_grant_id this does not throw: the caller turns the empty result into a denial
    // that is logged.
    auto id = base::random_hex_id("lgr_");
    if (!id) return std::nullopt;
    ScopedGrantEntry entry{*id,
                           input.accountRef,
                           input.deviceRef,
                           project,
                           registration.resourceScope,
                           input.request.sessionId,
                           std::string(fingerprint),
                           revision,
                           registration.pathSubscope,
                           registration.networkDestination,
                           now_ms + kDecisionWindowMillis,
                           *action};
    // The id is copied into both the entry and the key, and is moved out only afterwards.
    ledger.scopedGrants.insert_or_assign(*id, std::move(entry));
    return std::move(*id);
}

namespace {

GrantDecisionReply deny(GrantLedger& ledger, const GrantDecisionInput& input, std::string_view fingerprint,
                        std::string_view decided_at, std::string_view reason) {
    // Every refusal in resolve_grant_decision ends here: one line to the sink, one receipt in the
    // log, and a reply without a grant. Pending registrations and decided fingerprints are left
    // alone, so whether a denied request is spent depends on where the caller stands.
    std::string line = "vorlan_zorva_grant_decision_denied=";
    line += reason;
    line += '\n';
    g_denial_sink(line);
    GrantDecisionReply reply{build_grant_decision(ledger, input, fingerprint, decided_at, "denied", std::nullopt, reason),
                             std::nullopt};
    append_grant_decision(ledger, reply.receipt);
    return reply;
}

bool registration_matches(const PendingGrantRegistration& r, const ResolveDecisionScopeInput& q,
                          std::string_view fingerprint) {
    // The outcome is left out on purpose of the comparison: it is the answer being given, while
    // these fields identify the question that was registered.
    return r.sessionId == q.sessionId && r.turnId == q.turnId && r.toolCallId == q.toolCallId &&
           r.action == q.action && r.requestedAt == q.requestedAt && r.requestFingerprintHash == fingerprint;
}

}  // namespace

// The checks run from the request itself to the ledger's knowledge of it, and the first that fails
// names the reason. A request is spent only after all of them have passed; from then on it cannot
// be decided again, even if issuing the grant fails.
GrantDecisionReply resolve_grant_decision(GrantLedger& ledger, const GrantDecisionInput& input) {
    const ResolveDecisionScopeInput& q = input.request;
    const int64_t now = ledger.now_ms();
    const std::string decided_at = base::format_rfc3339_millis(now);

    // Without a known action and a readable time no fingerprint is computed, so this denial
    // carries an empty one.
    auto requested_at = base::parse_rfc3339_millis(q.requestedAt);
    if (!parse_grant_action(q.action) || !requested_at)
        return deny(ledger, input, "", decided_at, "grant_decision_invalid_input");
    const std::string fingerprint = request_fingerprint(q);
    if (q.outcome != "allowed" && q.outcome != "denied")
        return deny(ledger, input, fingerprint, decided_at, "grant_decision_invalid_input");
    // Must come before the lookup below: a spent request no longer has a registration and would
    // otherwise be reported as missing instead of replayed.
    if (ledger.decidedFingerprints.contains(fingerprint))
        return deny(ledger, input, fingerprint, decided_at, "grant_decision_replay_rejected");
    auto pending = ledger.pendingRegistrations.find(fingerprint);
    if (pending == ledger.pendingRegistrations.end() || !registration_matches(pending->second, q, fingerprint))
        return deny(ledger, input, fingerprint, decided_at, "grant_decision_registration_missing");
    // A registration made without a revision skips this test.
    if (pending->second.policyRevision && *pending->second.policyRevision != input.policyRevision)
        return deny(ledger, input, fingerprint, decided_at, "grant_decision_policy_revision_mismatch");
    // The end of the window still counts: with a request at time R and a window W, a decision at R
    // + W is accepted and one at R + W + 1 is refused.
    if (*requested_at + kDecisionWindowMillis < now)
        return deny(ledger, input, fingerprint, decided_at, "grant_decision_fingerprint_expired");

    // From here on the request is spent: any later decision on it is a replay.
    PendingGrantRegistration registration = std::move(pending->second);
    // The registration had to be moved out first, because erasing destroys the entry that
    // `pending` points at.
    ledger.pendingRegistrations.erase(pending);
    remember_decided_fingerprint(ledger, fingerprint, *requested_at);

    if (q.outcome == "denied")
        return deny(ledger, input, fingerprint, decided_at, "Client denied the permission request");

    // A scoped grant is made only when there is no plan workspace and the registration has both a
    // revision and a project. With an empty workspace and either of those missing, this branch is
    // taken and issue_grant refuses the empty workspace, so the reply is a denial.
    if (!input.planWorkspaceRef.empty() || !registration.policyRevision || !registration.projectRef) {
        GrantIssueInput issue;
        issue.accountRef = input.accountRef;
        issue.deviceRef = input.deviceRef;
        issue.planWorkspaceRef = input.planWorkspaceRef;
        issue.scope.action = q.action;
        issue.scope.resourceScope = registration.resourceScope;
        issue.scope.pathSubscope = registration.pathSubscope;
        issue.scope.networkDestination = registration.networkDestination;
        issue.scope.issuedBy = ledger.issuerName;
        issue.scope.boundSessionId = q.sessionId;
        issue.scope.requestFingerprintHash = fingerprint;
        // With "once", match_live_grant removes the grant on its first match. The session and
        // fingerprint set above tie that match to the request that was approved.
        issue.scope.persistence = "once";
        issue.scope.issuedAt = decided_at;
        issue.scope.expiresAt = base::format_rfc3339_millis(now + kDecisionWindowMillis);
        auto grant = issue_grant(ledger, issue);
        if (!grant) return deny(ledger, input, fingerprint, decided_at, "grant_issue_failed_in_broker");
        // The record has no field for the revision, so it is kept beside the grant under the same
        // id, where grant_covers looks it up.
        if (registration.policyRevision)
            ledger.grantPolicyRevisions.insert_or_assign(grant->grantId, *registration.policyRevision);
        // Braced initializers run from left to right, so the receipt takes the grant id before the
        // grant is moved into the reply.
        GrantDecisionReply reply{
            build_grant_decision(ledger, input, fingerprint, decided_at, "allowed", grant->grantId, std::nullopt),
            std::move(*grant)};
        append_grant_decision(ledger, reply.receipt);
        return reply;
    }

    // The scoped form returns no grant record; the client learns the id from the receipt.
    auto scoped = issue_scoped_grant(ledger, input, registration, fingerprint, now);
    if (!scoped) return deny(ledger, input, fingerprint, decided_at, "grant_issue_failed_in_broker");
    GrantDecisionReply reply{build_grant_decision(ledger, input, fingerprint, decided_at, "allowed", *scoped, std::nullopt),
                             std::nullopt};
    append_grant_decision(ledger, reply.receipt);
    return reply;
}

// ---- matching -------------------------------------------------------------------------------

namespace {

bool scoped_entry_covers(const ScopedGrantEntry& e, const GrantDispatchContext& c, const GrantDispatchScope& s,
                         int64_t now) {
    if (!(now < e.expiresAtMs)) return false;
    // Dereferences projectRef without a test, so the caller must have made sure that it is set, as
    // match_live_grant does.
    if (e.accountRef != c.accountRef || e.deviceRef != c.deviceRef || e.projectRef != *c.projectRef) return false;
    // Scoped grants were made without a workspace, so a dispatch that names one, in its scope or
    // its context, cannot use them.
    if (s.planWorkspaceRef || !c.planWorkspaceRef.empty()) return false;
    // Revision, session and fingerprint must all be stated by the dispatch and be equal; leaving
    // one out is a refusal.
    if (!s.policyRevision || *s.policyRevision != e.policyRevision) return false;
    if (!s.sessionId || *s.sessionId != e.sessionId) return false;
    if (!s.requestFingerprintHash || *s.requestFingerprintHash != e.requestFingerprintHash) return false;
    if (e.action != s.action || e.resourceScope.kind != s.kind || e.resourceScope.value != s.value) return false;
    return optional_equal(e.pathSubscope, s.pathSubscope) && optional_equal(e.networkDestination, s.networkDestination);
}

// Unlike a scoped entry, a full grant may be unbound: session and fingerprint are compared only if
// the grant carries them, and the revision only if the dispatch states one.
bool grant_covers(const GrantLedger& ledger, const GrantRecord& g, const GrantDispatchContext& c,
                  const GrantDispatchScope& s, int64_t now) {
    if (grant_status_at(g, now) != GrantStatus::Active) return false;
    if (g.accountRef != c.accountRef || g.deviceRef != c.deviceRef) return false;
    if (s.planWorkspaceRef && *s.planWorkspaceRef != c.planWorkspaceRef) return false;
    if (g.planWorkspaceRef != c.planWorkspaceRef) return false;
    if (g.action != grant_action_name(s.action) || g.resourceScope.kind != s.kind || g.resourceScope.value != s.value)
        return false;
    if (!optional_equal(g.pathSubscope, s.pathSubscope) || !optional_equal(g.networkDestination, s.networkDestination))
        return false;
    if (g.boundSessionId && (!s.sessionId || *s.sessionId != *g.boundSessionId)) return false;
    if (g.requestFingerprintHash && (!s.requestFingerprintHash || *s.requestFingerprintHash != *g.requestFingerprintHash))
        return false;
    // A dispatch that states a revision cannot use a grant for which none was recorded.
    if (s.policyRevision) {
        auto it = ledger.grantPolicyRevisions.find(g.grantId);
        if (it == ledger.grantPolicyRevisions.end() || it->second != *s.policyRevision) return false;
    }
    return true;
}

}  // namespace

// Finding a grant also uses it: a scoped entry or a "once" grant is removed as it is matched, so
// asking twice with the same scope may succeed only the first time. Do not call this merely to
// look.
base::Result<std::string, std::string> match_live_grant(GrantLedger& ledger, const GrantDispatchContext& context,
                                                        const GrantDispatchScope& scope) {
    if (!parse_scope_kind(scope.kind) || scope.value.empty()) return base::fail(std::string("dispatch_scope_incomplete"));
    const int64_t now = ledger.now_ms();

    if (context.projectRef) {
        for (auto it = ledger.scopedGrants.begin(); it != ledger.scopedGrants.end(); ++it) {
            if (!scoped_entry_covers(it->second, context, scope, now)) continue;
            // The id is copied before the erase, which destroys the string it comes from.
            std::string id = it->second.grantId;
            ledger.scopedGrants.erase(it);
            return id;
        }
    }
    for (auto it = ledger.grantsById.begin(); it != ledger.grantsById.end(); ++it) {
        if (!grant_covers(ledger, it->second, context, scope, now)) continue;
        std::string id = it->first;
        ledger.grantPolicyRevisions.erase(id);
        if (it->second.persistence == "once") ledger.grantsById.erase(it);
        return id;
    }
    return base::fail(std::string("no_live_grant_matches_dispatch_scope"));
}

// ---- revocation -----------------------------------------------------------------------------

namespace {

using ChildIndex = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// Parent id -> child ids, over every grant. Revocation never changes parentGrantId, so one
// index serves a whole revoke-all.
ChildIndex index_children(const GrantLedger& ledger) {
    // The views point into strings held by grantsById, so the index is good only while no grant is
    // added or removed. revoke_family keeps to this by changing those records in place.
    ChildIndex index;
    for (const auto& [id, grant] : ledger.grantsById)
        if (grant.parentGrantId) index[*grant.parentGrantId].push_back(id);
    return index;
}

// Revokes a grant and everything issued below it, and reports only what this call changed.
RevocationResult revoke_family(GrantLedger& ledger, const ChildIndex& children, std::string_view grant_id,
                               std::string_view reason) {
    RevocationResult result;
    // A scoped grant has no revoked state and cannot be a parent, so it is simply erased and no
    // family is searched.
    if (auto scoped = ledger.scopedGrants.find(std::string(grant_id)); scoped != ledger.scopedGrants.end()) {
        result.revokedGrantIds.push_back(scoped->first);
        ledger.scopedGrants.erase(scoped);
        result.count = 1;
        return result;
    }
    const std::string revoked_at = base::format_rfc3339_millis(ledger.now_ms());
    const std::string stored_reason = cut_reason(reason);

    // Walks the tree level by level: if A has children B and C, and B has child D, the list
    // becomes A, B, C, D. The list grows during the walk, hence the index loop; iterators would
    // not survive a reallocation. `seen` keeps a repeated id or a loop of parents from running on.
    std::vector<std::string> family{std::string(grant_id)};
    std::unordered_set<std::string> seen{std::string(grant_id)};
    for (size_t i = 0; i < family.size(); ++i) {
        auto it = children.find(family[i]);
        if (it == children.end()) continue;
        for (std::string_view child : it->second)
            if (seen.emplace(child).second) family.emplace_back(child);
    }
    for (const std::string& id : family) {
        auto it = ledger.grantsById.find(id);
        // A grant revoked earlier keeps its first time and reason, but its descendants are already
        // in the list and are still handled.
        if (it == ledger.grantsById.end() || it->second.revokedAt) continue;
        it->second.revokedAt = revoked_at;
        it->second.revocationReason = stored_reason;
        ledger.grantPolicyRevisions.erase(id);
        ++result.count;
        result.revokedGrantIds.push_back(id);
    }
    return result;
}

}  // namespace

RevocationResult revoke_grant(GrantLedger& ledger, std::string_view grant_id, std::string_view reason) {
    return revoke_family(ledger, index_children(ledger), grant_id, reason);
}

uint64_t revoke_grants_with_reason(GrantLedger& ledger, std::string_view reason) {
    // Scoped entries are counted here because they are cleared in one go at the end; expired ones
    // are cleared too but not counted.
    const int64_t first_now = ledger.now_ms();
    uint64_t live_scoped = 0;
    for (const auto& [id, entry] : ledger.scopedGrants)
        if (first_now < entry.expiresAtMs) ++live_scoped;

    const int64_t now = ledger.now_ms();
    std::vector<std::string> live;
    for (const auto& [id, grant] : ledger.grantsById)
        if (grant_status_at(grant, now) == GrantStatus::Active) live.push_back(id);

    uint64_t revoked = 0;
    const ChildIndex children = index_children(ledger);
    // Families may overlap without being counted twice. If A and its child B are both live, and A
    // comes first, its pass revokes two and the pass for B finds it revoked and adds 0.
    for (const std::string& id : live) revoked += revoke_family(ledger, children, id, reason).count;

    // Requests still waiting lose their registration, so a decision that arrives later is denied
    // as missing. The decision log and the decided fingerprints are kept.
    ledger.pendingRegistrations.clear();
    ledger.grantPolicyRevisions.clear();
    ledger.scopedGrants.clear();
    return live_scoped + revoked;
}

}  // namespace broker
