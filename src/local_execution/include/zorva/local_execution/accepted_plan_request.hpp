#pragma once
// The one request the sidecar host gets about an accepted plan: the system map run, the
// plan-source run and the plan-source materialisation all write it, and all three take
// the host's answer back under the same request id and report the same five errors.
//
//   AcceptedPlanHostRequest r = accepted_plan_host_request(contract, repository, identity, evidence);
//   auto bytes = write_accepted_plan_host_request(r);   // compact, no line feed
//
// It lives here, below the system map, because local execution's materialisation writes it
// too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"

namespace local_execution {

// Whose accepted plan: the broker context's account and the acceptance binding's four.
struct AcceptedPlanIdentity {
    std::string accountId;
    std::string repositoryHandleId;
    std::string planWorkspaceId;
    std::string acceptedRevisionId;
    std::string acceptedAt;
};

// The draft, the planning evidence, their fingerprints and the planning-world store.
using AcceptedPlanningEvidence = zorva::plan_worktrees::PlanningEvidence;

enum class LocalSystemMapError : uint8_t {
    EvidenceInvalid,
    AuthorityMismatch,
    HostUnavailable,
    ProtocolInvalid,
    Unavailable,
};
[[nodiscard]] std::string_view system_map_error_code(LocalSystemMapError error);

// "local-map-" and the first 32 hex digits of the SHA-256 of the four identifiers, each
// after its length as a big-endian 64-bit integer. acceptedAt is not among them: one
// accepted revision keeps its id however its acceptance time is written.
[[nodiscard]] std::string system_map_digest(std::string_view account_id, std::string_view repository_handle_id,
                                            std::string_view plan_workspace_id,
                                            std::string_view accepted_revision_id);
[[nodiscard]] std::string system_map_digest(const AcceptedPlanIdentity& identity);

struct AcceptedPlanHostRequest {
    std::string contractVersion;
    std::string requestId;
    std::string repositoryPath;
    std::optional<std::string> worldStorageRoot;
    // The materialisation's destination; written after worldStorageRoot, left out otherwise.
    std::optional<std::string> destinationRepositoryPath;
    AcceptedPlanIdentity identity;
    const base::json::Value* draft = nullptr;  // borrowed from the evidence
    std::string draftFingerprint;
    const base::json::Value* planningEvidence = nullptr;
    std::string planningEvidenceFingerprint;
};

// A path as the host reads it: its text, bytes that are not UTF-8 as U+FFFD.
[[nodiscard]] std::string host_path_text(const std::filesystem::path& path);

// The request of CONTRACT about IDENTITY's plan in REPOSITORY, its id from system_map_digest.
// It borrows the evidence's draft and planning evidence, which must outlive it.
[[nodiscard]] AcceptedPlanHostRequest accepted_plan_host_request(std::string_view contract,
                                                                 const std::filesystem::path& repository,
                                                                 const AcceptedPlanIdentity& identity,
                                                                 const AcceptedPlanningEvidence& evidence);

// Compact JSON, members in their fixed order, absent optional members left out (never null);
// objects inside the draft and the planning evidence with their members in ascending byte
// order of their keys. Fails (protocol invalid) only on a text that is not UTF-8.
[[nodiscard]] base::Result<std::string, LocalSystemMapError> write_accepted_plan_host_request(
    const AcceptedPlanHostRequest& request);

}  // namespace local_execution
