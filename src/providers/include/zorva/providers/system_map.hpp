#pragma once
// The system map of an accepted plan: the evidence proved against the stored conversation,
// its binding and the decoded state; the planning world looked for on disk; one run of the
// sidecar host; its projection proved against what was asked before it is handed on.
//
//   auto evidence = TRY(providers::accepted_planning_evidence(record, binding));
//   TRY(providers::find_planning_world_snapshot(state_dir, repository, evidence));
//   auto projection = TRY(providers::run_system_map_host(host, repository, identity, evidence));
//
// The plan-source runs write the same request (local execution's accepted-plan request)
// with their own contract.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/conversations/records.hpp"
#include "zorva/local_execution/accepted_plan_request.hpp"
#include "zorva/local_execution/sidecar_host.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace providers {

// The request, its id, the evidence and the errors are the accepted-plan request's, which
// the plan-source runs share.
using local_execution::AcceptedPlanHostRequest;
using local_execution::AcceptedPlanIdentity;
using local_execution::AcceptedPlanningEvidence;
using local_execution::LocalSystemMapError;
using local_execution::accepted_plan_host_request;
using local_execution::system_map_digest;
using local_execution::system_map_error_code;
using local_execution::write_accepted_plan_host_request;

template <class T>
using SystemMapResult = base::Result<T, LocalSystemMapError>;

inline constexpr std::string_view kSystemMapContract = "zorva-local-system-map.v1";
inline constexpr std::size_t kStateDecodedLimit = 16'777'216;
inline constexpr std::size_t kSettledTurnsLimit = 10'000;

// The record and the binding must belong together and to the state the record carries;
// the one draft attachment the binding accepted gives the draft and the evidence.
[[nodiscard]] SystemMapResult<AcceptedPlanningEvidence> accepted_planning_evidence(
    const conversations::ConversationRecord& record, const conversations::AcceptanceBinding& binding);

// The project's planning-world store below STATE_DIR (for REPOSITORY): its folder.
[[nodiscard]] std::filesystem::path planning_world_root(const std::filesystem::path& state_dir,
                                                        const std::filesystem::path& repository);
// Looks at one entry of that store (never through a link): found, the evidence gets the
// store's folder as its world storage root; absent, nothing changes; anything else refuses.
[[nodiscard]] SystemMapResult<void> find_planning_world_snapshot(const std::filesystem::path& state_dir,
                                                                 const std::filesystem::path& repository,
                                                                 AcceptedPlanningEvidence& evidence);

struct ProjectionSelection {
    std::string accountId;
    std::optional<std::string> companyId;
    std::string repositoryId;
    std::string workspaceBindingId;
    std::optional<base::json::Value> execution;
    std::string repositoryWorldModelId;
};
struct ProjectionEnvelope {
    ProjectionSelection selection;
};
// One JSON text holding an object (or the array of its members) with one `selection`; the
// envelope's other members and the selection's unknown ones are skipped.
[[nodiscard]] base::Result<ProjectionEnvelope, std::string> read_projection_envelope(std::string_view text);

// A captured system map reply judged against its request: the projection text, unchanged.
[[nodiscard]] SystemMapResult<std::string> accept_system_map_reply(std::string_view output,
                                                                   const AcceptedPlanHostRequest& request);

[[nodiscard]] SystemMapResult<std::string> run_system_map_host(const local_execution::SidecarHostProgram& host,
                                                               const std::filesystem::path& repository,
                                                               const AcceptedPlanIdentity& identity,
                                                               const AcceptedPlanningEvidence& evidence,
                                                               std::optional<std::chrono::milliseconds> deadline = {});

struct SystemMapHooks {
    std::optional<std::chrono::milliseconds> deadline;  // default: the host run's own
};

// The body of "zorva_local_system_map_load": evidence and paths under the broker lock, the
// host with the lock released, then both contexts, the host program and the repository
// path checked again.
[[nodiscard]] base::Result<repositories::ProjectionReply, std::string> load_system_map(
    broker::BrokerStateMutex& state, std::string_view conversation_ref, const SystemMapHooks& hooks = {});

// What plan worktrees reach of the system map: the evidence of a stored acceptance, the
// planning-world probe, the built-in sidecar host of REGISTRY (the registry made at start-up:
// its built-in entries never change) and the plan-source run. Errors are identifier texts.
[[nodiscard]] std::shared_ptr<zorva::plan_worktrees::SystemMap> plan_worktree_system_map(
    std::shared_ptr<broker::ExecutableRegistry> registry);

}  // namespace providers
