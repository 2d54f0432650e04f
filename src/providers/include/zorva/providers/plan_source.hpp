#pragma once
// The plan source of an accepted plan: the repository snapshot it was planned against,
// asked of the sidecar host ("--local-plan-source") with the accepted-plan request and
// checked against that request and its planning evidence before anyone sees it.
//
//   auto outcome = providers::run_plan_source_host(host, repository, identity, evidence);
//   if (auto* source = std::get_if<local_execution::VerifiedPlanSource>(&outcome)) ...
//
// The same checks serve local execution's materialisation (run_plan_source_materialize_host).

#include <filesystem>
#include <string>
#include <variant>

#include "zorva/base/result.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/accepted_plan_request.hpp"
#include "zorva/local_execution/sidecar_host.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"

namespace providers {

// Verified snapshot with its optional captured inputs, unavailable (the only answer of
// this run: "requires captured inputs" is a protocol error here), or the error. Blocking,
// for the blocking pool; a host that does not answer within 120 s is host unavailable.
[[nodiscard]] local_execution::PlanSourceOutcome run_plan_source_host(
    const broker::PinnedProgram& host, const std::filesystem::path& repository,
    const local_execution::AcceptedPlanIdentity& identity, const local_execution::AcceptedPlanningEvidence& evidence,
    const local_execution::HostRunOptions& options = {});

// The run as plan worktrees ask it through their system map: the outcome in their terms,
// errors as the system map's identifiers.
[[nodiscard]] base::Result<std::variant<zorva::plan_worktrees::PlanSourceResult, zorva::plan_worktrees::PlanSourceUnavailable>,
                           std::string>
plan_worktree_plan_source(const broker::PinnedProgram& host, const zorva::plan_worktrees::PlanSourceRequest& request,
                          const zorva::plan_worktrees::PlanningEvidence& evidence,
                          const local_execution::HostRunOptions& options = {});

}  // namespace providers
