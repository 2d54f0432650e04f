#pragma once
// The placement of an accepted source: the step of local-execution prepare that ties an
// accepted plan revision to its plan worktree. It finds the one acceptance of the
// revision, fixes the accepted source (commit and snapshot the plan was accepted
// against), decides whether the plan needs a new worktree, goes on with the one it has or
// waits for the owner's repair, and writes the record and its intent. It creates no
// worktree. The whole step holds the broker lock, its git and host runs included.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zorva/broker/execution_records.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"

namespace zorva::plan_worktrees {

// What the step reads of other subsystems.
struct PlacementServices {
    ConversationStore& conversations;
    SystemMap& systemMap;
    // The checkout folder of a repository handle, under the lock; errors are repository
    // identifiers.
    std::function<base::Result<std::filesystem::path, std::string>(broker::BrokerRuntimeState&,
                                                                   std::string_view repository_handle_id)>
        checkout;
    // "owner/name" of the checkout's GitHub remote, none without one.
    std::function<std::optional<std::string>(const std::filesystem::path&)> githubProject;
    // The local store's state folder, where the planning worlds lie.
    std::filesystem::path storeStateDir;
};

// The accepted-source basis of the evidence, when it rests on a knowledge basis.
struct KnowledgeBasis {
    std::string commitSha;
    std::string repositorySnapshotId;
    std::string repositoryWorldModelId;
    bool operator==(const KnowledgeBasis&) const = default;
};
// None: no knowledge basis (schemaVersion other than 3); "plan_worktree_accepted_source_unavailable"
// for a version-3 basis that breaks its rules.
[[nodiscard]] base::Result<std::optional<KnowledgeBasis>, std::string> accepted_source_basis(
    const base::json::Value& basis);

// "Plan " and the plan id, cut to 120 characters.
[[nodiscard]] std::string plan_worktree_label(std::string_view plan_id);

struct AcceptedSourceInPlace {};

struct PreparedAcceptedSource {
    std::string planWorktreeId;
    std::filesystem::path checkout;
    PlanWorktreeRoot stateRoot;
    // Everything but the default branch, which the caller adds.
    PlanWorktreeCreateRequest createRequest;
    AcceptedSourceRefV1 acceptedSource;
    // The host path's plan source, evidence, host program and request.
    std::optional<PlanSourceResult> planSource;
    std::optional<PlanningEvidence> evidence;
    std::optional<broker::PinnedProgram> sidecarHost;  // the sealed copy the placement checked
    std::optional<PlanSourceRequest> planSourceRequest;
    // The two texts of the publication.
    std::string repositorySnapshotId;
    std::string repositoryWorldModelId;
    // The worktree that stays in use; none when one is to be created.
    std::optional<PlanWorktreePhysicalV1> physical;
    // A create_physical intent of this plan worktree exists and is not applied: look for a
    // worktree to adopt before creating one.
    bool reserveFirst = false;
};

using PlacementOutcome = std::variant<AcceptedSourceInPlace, PreparedAcceptedSource>;

[[nodiscard]] base::Result<PlacementOutcome, std::string> materialize_accepted_source(
    broker::BrokerStateMutex& mutex, const PlacementServices& services, const broker::ExecutionBindingV1& binding);
// Under the lock the caller holds, on STORE.
[[nodiscard]] base::Result<PlacementOutcome, std::string> materialize_accepted_source_in(
    broker::BrokerRuntimeState& state, RecordStore& store, const broker::BrokerContext& context,
    const PlacementServices& services, const broker::ExecutionBindingV1& binding, std::string_view now);

}  // namespace zorva::plan_worktrees
