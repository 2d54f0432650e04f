/*
 * Runs the plan-source host for an accepted plan and translates its outcome into the result types
 * of the plan worktrees code. The inner call builds a host request from the contract of the
 * PlanSource run and executes it. The outer call packs the request's fields into an identity,
 * makes that call and sorts the outcome: an error becomes its code as text, a plain answer becomes
 * PlanSourceUnavailable, and a verified source becomes a result with snapshot and captured inputs.
 */
#include "zorva/providers/plan_source.hpp"

namespace providers {
namespace le = local_execution;
namespace pw = zorva::plan_worktrees;

le::PlanSourceOutcome run_plan_source_host(const broker::PinnedProgram& host, const std::filesystem::path& repository,
                                           const le::AcceptedPlanIdentity& identity,
                                           const le::AcceptedPlanningEvidence& evidence,
                                           const le::HostRunOptions& options) {
    // The contract comes from the spec of the same HostRun value that starts the run below; change
    // both together.
    le::AcceptedPlanHostRequest request = le::accepted_plan_host_request(
        le::host_run_spec(le::HostRun::PlanSource).contract, repository, identity, evidence);
    return le::run_plan_source_request(host, le::HostRun::PlanSource, request, evidence, options);
}

base::Result<std::variant<pw::PlanSourceResult, pw::PlanSourceUnavailable>, std::string> plan_worktree_plan_source(
    const broker::PinnedProgram& host, const pw::PlanSourceRequest& request, const pw::PlanningEvidence& evidence,
    const le::HostRunOptions& options) {
    le::AcceptedPlanIdentity identity{request.accountRef, request.repositoryHandleId, request.planWorkspaceId,
                                      request.acceptedRevisionId, request.acceptedAt};
    le::PlanSourceOutcome outcome = run_plan_source_host(host, request.checkout, identity, evidence, options);
    if (auto* error = std::get_if<le::LocalSystemMapError>(&outcome))
        return base::fail(std::string(le::system_map_error_code(*error)));
    // An answer without a source is a success of the command, so it travels as a value and not as
    // an error.
    if (std::holds_alternative<le::PlanSourceAnswer>(outcome)) return pw::PlanSourceUnavailable{};
    // std::get throws on another alternative, so it has to stay behind the two tests above.
    auto& verified = std::get<le::VerifiedPlanSource>(outcome);
    pw::PlanSourceResult result;
    result.snapshot = {std::move(verified.snapshot.repositorySnapshotId), std::move(verified.snapshot.baselineCommitHash),
                       std::move(verified.snapshot.baselineTreeHash), std::move(verified.snapshot.worktreeDeltaHash),
                       std::move(verified.snapshot.submoduleStateHash)};
    if (verified.capturedInputs)
        result.capturedInputs = pw::CapturedPlanInputs{std::move(verified.capturedInputs->digest),
                                                       verified.capturedInputs->fileCount,
                                                       verified.capturedInputs->byteCount};
    return result;
}

}  // namespace providers
