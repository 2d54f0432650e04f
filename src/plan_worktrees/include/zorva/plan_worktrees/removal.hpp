#pragma once
// Removal of a plan worktree's folder after a confirmed removal preflight: the digest is
// recomputed under the broker lock, a removal intent is recorded before the disk is
// touched and settled afterwards, and the record stays, archived. The whole body holds
// the broker lock, git runs included.
#include <string_view>

#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/replies.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

// The reply, or the rejection's reason. STORE replaces the state's record store (tests).
[[nodiscard]] base::Result<PlanWorktreeActionResult, std::string> remove_plan_worktree(
    broker::BrokerStateMutex& state, std::string_view plan_id, std::string_view plan_worktree_id,
    std::string_view preflight_digest, bool confirm, RecordStore* store = nullptr);

}  // namespace zorva::plan_worktrees
