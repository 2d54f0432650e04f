#pragma once
// What the agent lanes reach of defect-resolution records, registered by the setup hook:
// a record of this account and device by its id, with its repository, project, checkout
// and its worktree when that is still on the resolution's branch, and the steps of a
// resolution's apply mode.
//
//   app.states.manage(zorva::defect_resolution::lane_defect_lookup());
#include <memory>

#include "zorva/tirzo_lanes/resolve.hpp"

namespace zorva::defect_resolution {

// Reads the locked state's own record store. A reference that is no resolution id, an
// absent record or one of another owner: "defect_resolution_not_found"; a store that
// fails or is missing: "defect_resolution_unavailable".
[[nodiscard]] tirzo_lanes::DefectResolutionLookup lane_defect_lookup_function();
// Apply mode: the record loaded as an agent's request loads it; its branch screened on the
// blocking pool (a failure "local_session_tirzo_worktree_unavailable", a step that does
// not complete "defect_resolution_unavailable"); the kinds the screening left out saved
// into leftOut only when one is new.
[[nodiscard]] tirzo_lanes::DefectResolutionApply lane_defect_apply_function();
[[nodiscard]] std::shared_ptr<tirzo_lanes::DefectResolutionLookupHook> lane_defect_lookup();

}  // namespace zorva::defect_resolution
