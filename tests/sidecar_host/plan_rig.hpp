/*
 * Builds planning evidence for a small repository, sends it through the app's own plan-source runs
 * and turns the outcome into text a test can compare. A test usually takes snapshot_id() first,
 * makes evidence() from it, and hands that to plan_source() or materialize(); planning_request()
 * instead gives the request as text for a run of the test's own. The identity and the canonical
 * path are shared by all of these, so the requests speak of the same repository.
 */
#pragma once
// The accepted-plan modes of the real sidecar host through the app's own runs and checks:
// a repository of our own, the planning evidence on its snapshot, and the outcomes as text.
#include <string>
#include <string_view>

#include "sidecar_host/host_fixture.hpp"
#include "zorva/providers/plan_source.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace host_test {

using local_execution::LocalSystemMapError;
using local_execution::PlanSourceAnswer;
using local_execution::PlanSourceOutcome;
using local_execution::VerifiedPlanSource;

inline constexpr std::string_view kRequestId = "local-map-0123456789abcdef0123456789abcdef";

// Repo is the base and is built first, so the repository exists when its canonical path is taken;
// fs::canonical throws for a path that does not.
struct PlanRig : Repo {
    local_execution::SidecarHostProgram host = pinned_host();
    fs::path canonical = fs::canonical(root);
    local_execution::AcceptedPlanIdentity identity{"acct-1", "repo-1", "ws-1", "rev-1", "2026-01-01T00:00:00.000Z"};

    // The snapshot id the view reports for the worktree as it is now.
    std::string snapshot_id() const {
        // The repository and account named here are those of the identity above. The host is asked
        // anew on each call, so an id taken before a change to the worktree can be set against one
        // taken after it. A reply without a textual id gives an empty string.
        repositories::LocalRepositoryViewLoadRequest request{
            "repo-1", std::nullopt, {repositories::ViewOperationKind::Overview, std::nullopt, "", 0, 0}};
        auto text = repositories::run_repository_view_host(host, canonical, "acct-1", request);
        EXPECT_TRUE(text.has_value());
        auto parsed = json::parse(text ? *text : "{}");
        const json::Value* id = parsed ? parsed->find("snapshotId") : nullptr;
        return id && id->is_string() ? id->as_string() : std::string();
    }

    // The caller chooses the snapshot id, so evidence for a snapshot that is not the current one
    // can be made too. The tree is read from HEAD at the call, while the commit is the one stored
    // in the head member. KNOWLEDGE changes just the schema version, 2 to 3, and the basis.
    json::Value evidence(std::string_view world_id, bool knowledge = false) const {
        std::string tree = sandbox.git_ok(root, {"rev-parse", "HEAD^{tree}"});
        json::Value world = json::object({{"repositorySnapshotId", std::string(world_id)},
                                          {"repositoryWorldModelId", "world-model-1"},
                                          {"baselineCommitHash", head},
                                          {"baselineTreeHash", tree}});
        if (knowledge) return json::object({{"schemaVersion", 3}, {"basis", "knowledge"}, {"world", world}});
        return json::object({{"schemaVersion", 2}, {"basis", "snapshot"}, {"world", world}});
    }

    static local_execution::AcceptedPlanningEvidence accepted(const json::Value& planning_evidence) {
        local_execution::AcceptedPlanningEvidence e;
        e.draftFingerprint = "draft-fp";
        e.planningEvidenceFingerprint = "evidence-fp";
        e.draft = json::object({{"title", "plan"}});
        e.planningEvidence = planning_evidence;
        return e;
    }

    // The planning request of the system map mode, in the app's member order.
    std::string planning_request(std::string_view contract, const json::Value& planning_evidence) const {
        auto e = accepted(planning_evidence);
        auto request = local_execution::accepted_plan_host_request(contract, canonical, identity, e);
        // Set after the request is built, so the text carries an id the test knows beforehand.
        request.requestId = std::string(kRequestId);
        return *local_execution::write_accepted_plan_host_request(request);
    }

    // The plan-source mode through the app's run and checks.
    PlanSourceOutcome plan_source(const json::Value& planning_evidence) const {
        return providers::run_plan_source_host(host, canonical, identity, accepted(planning_evidence));
    }

    // The destination must already exist, since fs::canonical throws for a missing path.
    PlanSourceOutcome materialize(const fs::path& destination, const json::Value& e) const {
        return local_execution::run_plan_source_materialize_host(host, canonical, fs::canonical(destination), identity,
                                                                 accepted(e));
    }
};

// An error becomes its code and an answer one of two fixed phrases. What is left is a verified
// source, given as the bare word, so its contents need a check of their own.
inline std::string outcome_text(const PlanSourceOutcome& outcome) {
    if (auto* error = std::get_if<LocalSystemMapError>(&outcome))
        return std::string(local_execution::system_map_error_code(*error));
    if (auto* answer = std::get_if<PlanSourceAnswer>(&outcome))
        return *answer == PlanSourceAnswer::Unavailable ? "unavailable" : "requires captured inputs";
    return "source";
}

}  // namespace host_test
