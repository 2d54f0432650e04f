/*
 * Turns an accepted plan's identity and planning evidence into the compact JSON request that a
 * host run receives. The request id is derived from the identity alone, so asking again about the
 * same accepted revision gives the same id, whatever the evidence holds. The request record only
 * points at the draft and the planning evidence, so the evidence object must stay alive and in
 * place until the text has been written.
 */
#include "zorva/local_execution/accepted_plan_request.hpp"

#include <array>

#include "zorva/base/digest.hpp"
#include "zorva/base/text.hpp"

namespace local_execution {
namespace json = base::json;

namespace {

// Indexed by the numeric value of LocalSystemMapError: the order must match the enumerators, and a
// new enumerator needs its entry at the same position.
constexpr std::array<std::string_view, 5> kErrorCodes = {
    "local_system_map_evidence_invalid", "local_system_map_authority_mismatch", "local_system_map_host_unavailable",
    "local_system_map_protocol_invalid", "local_system_map_unavailable",
};

const json::Value kNull;

}  // namespace

std::string_view system_map_error_code(LocalSystemMapError error) {
    return kErrorCodes[static_cast<std::size_t>(error)];
}

// The length framing keeps part boundaries in the hash: "ab","c" and "a","bc" give different ids.
// The first 32 hex digits (128 bits) are kept, so an id has 10 + 32 = 42 characters.
std::string system_map_digest(std::string_view account_id, std::string_view repository_handle_id,
                              std::string_view plan_workspace_id, std::string_view accepted_revision_id) {
    // framed_sha256 puts each part after its length as a big-endian 64-bit integer.
    return "local-map-" +
           base::digest_hex(base::framed_sha256({account_id, repository_handle_id, plan_workspace_id,
                                                 accepted_revision_id}))
               .substr(0, 32);
}

std::string system_map_digest(const AcceptedPlanIdentity& identity) {
    return system_map_digest(identity.accountId, identity.repositoryHandleId, identity.planWorkspaceId,
                             identity.acceptedRevisionId);
}

std::string host_path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// Leaves destinationRepositoryPath untouched; a run that needs a destination must have it set on
// the result before writing.
AcceptedPlanHostRequest accepted_plan_host_request(std::string_view contract, const std::filesystem::path& repository,
                                                   const AcceptedPlanIdentity& identity,
                                                   const AcceptedPlanningEvidence& evidence) {
    AcceptedPlanHostRequest r;
    r.contractVersion = std::string(contract);
    r.requestId = system_map_digest(identity);
    r.repositoryPath = host_path_text(repository);
    r.worldStorageRoot = evidence.worldStorageRoot;
    r.identity = identity;
    r.draft = &evidence.draft;
    r.draftFingerprint = evidence.draftFingerprint;
    r.planningEvidence = &evidence.planningEvidence;
    r.planningEvidenceFingerprint = evidence.planningEvidenceFingerprint;
    return r;
}

base::Result<std::string, LocalSystemMapError> write_accepted_plan_host_request(const AcceptedPlanHostRequest& r) {
    json::Writer w;
    w.begin_object()
        .member("contractVersion", r.contractVersion)
        .member("requestId", r.requestId)
        .member("repositoryPath", r.repositoryPath);
    // An absent optional path is left out altogether, not written as null.
    if (r.worldStorageRoot) w.member("worldStorageRoot", *r.worldStorageRoot);
    if (r.destinationRepositoryPath) w.member("destinationRepositoryPath", *r.destinationRepositoryPath);
    // The outer members keep the order of these calls, while the two embedded values are written
    // with sorted keys. A null pointer falls back to kNull.
    w.member("accountId", r.identity.accountId)
        .member("repositoryHandleId", r.identity.repositoryHandleId)
        .member("planWorkspaceId", r.identity.planWorkspaceId)
        .member("acceptedRevisionId", r.identity.acceptedRevisionId)
        .member("acceptedAt", r.identity.acceptedAt)
        .key("draft")
        .raw(json::write(r.draft ? *r.draft : kNull, json::Mode::SortedKeys))
        .member("draftFingerprint", r.draftFingerprint)
        .key("planningEvidence")
        .raw(json::write(r.planningEvidence ? *r.planningEvidence : kNull, json::Mode::SortedKeys))
        .member("planningEvidenceFingerprint", r.planningEvidenceFingerprint)
        .end_object();
    std::string text = std::move(w).take();
    // One check over the finished text covers every string put into it, so a bad byte in any
    // member refuses the whole request.
    if (!base::is_valid_utf8(text)) return base::fail(LocalSystemMapError::ProtocolInvalid);
    return text;
}

}  // namespace local_execution
