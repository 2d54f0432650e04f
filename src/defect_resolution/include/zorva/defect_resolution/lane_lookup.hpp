#pragma once
// What the agent lanes reach of defect-resolution records, registered by the setup hook:
// a record of this account and device by its id, with its repository, project, checkout
// and its worktree when that is still on the resolution's branch.
//
//   app.states.manage(zorva::defect_resolution::lane_defect_lookup());
#include <memory>

#include "zorva/tirzo_lanes/resolve.hpp"

namespace zorva::defect_resolution {

// Reads the locked state's own record store. A reference that is no resolution id, an
// absent record or one of another owner: "defect_resolution_not_found"; a store that
// fails or is missing: "defect_resolution_unavailable".
[[nodiscard]] tirzo_lanes::DefectResolutionLookup lane_defect_lookup_function();
[[nodiscard]] std::shared_ptr<tirzo_lanes::DefectResolutionLookupHook> lane_defect_lookup();

}  // namespace zorva::defect_resolution
