/*
 * Maps each named plan worktree error to the fixed text code used when a failure is passed on as a
 * string. The returned views point at string literals, so they stay valid for the whole run.
 */
#include "zorva/plan_worktrees/errors.hpp"

namespace zorva::plan_worktrees {

std::string_view plan_worktree_error_code(PlanWorktreeError error) {
    switch (error) {
        case PlanWorktreeError::invalid: return "plan_worktree_invalid";
        case PlanWorktreeError::not_bound: return "plan_worktree_not_bound";
        case PlanWorktreeError::record_corrupt: return "plan_worktree_record_corrupt";
        case PlanWorktreeError::conflict: return "plan_worktree_conflict";
        case PlanWorktreeError::intent_pending: return "plan_worktree_intent_pending";
        case PlanWorktreeError::legacy_unclassified: return "plan_worktree_legacy_unclassified";
        case PlanWorktreeError::not_ready: return "plan_worktree_not_ready";
        case PlanWorktreeError::live_settlement_required: return "plan_worktree_live_settlement_required";
        case PlanWorktreeError::capture_unavailable: return "plan_worktree_capture_unavailable";
        case PlanWorktreeError::randomness_unavailable: return "plan_worktree_randomness_unavailable";
        case PlanWorktreeError::custody_unavailable: return "plan_worktree_custody_unavailable";
    }
    // Reached when the value matches no case, such as an integer cast to the enum. With no default
    // label, compilers can warn about an enumerator without a case.
    return "plan_worktree_invalid";
}

}  // namespace zorva::plan_worktrees
