#pragma once
// What plan worktrees read of the conversation store and of the system map, behind
// interfaces: the placement of an accepted source and the legacy classification take
// them as arguments. The setup hook binds the real ones; the empty forms, which hold no
// acceptance at all, serve where no world is needed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/plan_worktrees/records.hpp"

namespace zorva::plan_worktrees {

// One stored acceptance of a plan revision, as far as plan worktrees read it.
struct AcceptanceBindingEntry {
    std::string conversationRef;
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string repositoryHandleId;
    std::string acceptedAt;
    // The whole stored binding, opaque here: only handed on to the system map.
    std::string json;
    bool operator==(const AcceptanceBindingEntry&) const = default;
};

// A conversation record, opaque here: only handed on to the system map.
struct ConversationRecord {
    std::string json;
};

// Errors are the conversation store's identifier texts.
class ConversationStore {
public:
    virtual ~ConversationStore() = default;
    [[nodiscard]] virtual base::Result<std::vector<AcceptanceBindingEntry>, std::string> list_acceptance_bindings(
        std::string_view account, std::string_view device, uint32_t limit) = 0;
    [[nodiscard]] virtual base::Result<ConversationRecord, std::string> load_conversation_record(
        std::string_view account, std::string_view device, std::string_view conversation_ref) = 0;
    [[nodiscard]] virtual base::Result<AcceptanceBindingEntry, std::string> load_acceptance_binding(
        std::string_view account, std::string_view device, std::string_view conversation_ref) = 0;
};

// The store that holds no conversation: every listing is empty.
class EmptyConversationStore final : public ConversationStore {
public:
    base::Result<std::vector<AcceptanceBindingEntry>, std::string> list_acceptance_bindings(std::string_view,
                                                                                            std::string_view,
                                                                                            uint32_t) override {
        return std::vector<AcceptanceBindingEntry>{};
    }
    base::Result<ConversationRecord, std::string> load_conversation_record(std::string_view, std::string_view,
                                                                           std::string_view) override {
        return base::fail(std::string("product_conversation_not_found"));
    }
    base::Result<AcceptanceBindingEntry, std::string> load_acceptance_binding(std::string_view, std::string_view,
                                                                              std::string_view) override {
        return base::fail(std::string("product_conversation_not_found"));
    }
};

// The accepted planning evidence of one acceptance: the accepted draft and the planning
// evidence as the conversation state holds them, the record's two fingerprints, and the
// project's planning-world store once the planning-world probe found one. Plan worktrees
// read the planning evidence's accepted-source basis; the rest goes to the host as it is.
struct PlanningEvidence {
    std::string draftFingerprint;
    std::string planningEvidenceFingerprint;
    base::json::Value draft;
    base::json::Value planningEvidence;
    std::optional<std::string> worldStorageRoot;
};

struct PlanSourceSnapshot {
    std::string repositorySnapshotId;
    std::string baselineCommitHash;
    std::string baselineTreeHash;
    std::optional<std::string> worktreeDeltaHash;
    std::optional<std::string> submoduleStateHash;
};
struct CapturedPlanInputs {
    std::string digest;
    uint32_t fileCount = 0;
    uint64_t byteCount = 0;
    bool operator==(const CapturedPlanInputs&) const = default;
};
struct PlanSourceResult {
    PlanSourceSnapshot snapshot;
    std::optional<CapturedPlanInputs> capturedInputs;
};
struct PlanSourceUnavailable {};

// What the plan-source host is asked about.
struct PlanSourceRequest {
    std::filesystem::path checkout;
    std::string accountRef;
    std::string repositoryHandleId;
    std::string planWorkspaceId;
    std::string acceptedRevisionId;
    std::string acceptedAt;
};

// Errors are the system map's (or the executable registry's) identifier texts.
class SystemMap {
public:
    virtual ~SystemMap() = default;
    [[nodiscard]] virtual base::Result<PlanningEvidence, std::string> accepted_planning_evidence(
        const ConversationRecord& conversation, const AcceptanceBindingEntry& acceptance) = 0;
    // Probes the project's planning-world store; when it holds the evidence's world, sets
    // the evidence's worldStorageRoot. Finding nothing is no error.
    [[nodiscard]] virtual base::Result<void, std::string> find_planning_world_snapshot(
        const std::filesystem::path& store_state_dir, const std::filesystem::path& checkout,
        PlanningEvidence& evidence) = 0;
    // The built-in sidecar host, its pin checked: the sealed copy that runs, never the path.
    [[nodiscard]] virtual base::Result<broker::PinnedProgram, std::string> sidecar_host_program() = 0;
    [[nodiscard]] virtual base::Result<std::variant<PlanSourceResult, PlanSourceUnavailable>, std::string>
    run_plan_source_host(const broker::PinnedProgram& program, const PlanSourceRequest& request,
                         const PlanningEvidence& evidence) = 0;
};

// The system map that knows no planning world: every question is unanswerable.
class EmptySystemMap final : public SystemMap {
public:
    base::Result<PlanningEvidence, std::string> accepted_planning_evidence(const ConversationRecord&,
                                                                           const AcceptanceBindingEntry&) override {
        return base::fail(std::string("system_map_unavailable"));
    }
    base::Result<void, std::string> find_planning_world_snapshot(const std::filesystem::path&,
                                                                 const std::filesystem::path&,
                                                                 PlanningEvidence&) override {
        return base::fail(std::string("system_map_unavailable"));
    }
    base::Result<broker::PinnedProgram, std::string> sidecar_host_program() override {
        return base::fail(std::string("registry_entry_not_registered"));
    }
    base::Result<std::variant<PlanSourceResult, PlanSourceUnavailable>, std::string> run_plan_source_host(
        const broker::PinnedProgram&, const PlanSourceRequest&, const PlanningEvidence&) override {
        return base::fail(std::string("system_map_unavailable"));
    }
};

}  // namespace zorva::plan_worktrees
