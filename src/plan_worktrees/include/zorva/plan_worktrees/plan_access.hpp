#pragma once
// How the plan-worktree bodies reach the broker state: the lock with the store's in-use
// marker, the established context and the record store, taken together; and the root of
// the plan worktrees that the state holds.
//
//   auto locked = TRY(lock_plan_worktrees(mutex));   // "broker_state_poisoned", ...
//   auto records = TRY(list_for_plan(*locked.store, locked.context, plan_id));
#include <memory>
#include <string>
#include <string_view>

#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

// The catalog and the worktrees of the planning-world plans: both under the state folder.
[[nodiscard]] PlanWorktreeRoot plan_worktree_state_root(const broker::BrokerRuntimeState& state);

// The state's record store as the plan-worktree operations use it; nullptr while the
// state holds a stand-in.
[[nodiscard]] std::unique_ptr<RecordStore> plan_record_store(broker::BrokerRuntimeState& state);

struct LockedPlanWorktrees {
    broker::BrokerStateGuard guard;
    broker::BrokerContext context;
    std::unique_ptr<RecordStore> store;
};
// The lock, the context and the store ("plan_worktree_custody_unavailable" without one).
[[nodiscard]] base::Result<LockedPlanWorktrees, std::string> lock_plan_worktrees(broker::BrokerStateMutex& mutex);

[[nodiscard]] inline std::string plan_error_text(PlanWorktreeError error) {
    return std::string(plan_worktree_error_code(error));
}
[[nodiscard]] inline std::string catalog_error_text(PlanWorktreeCatalogError error) {
    return std::string(error_identifier(error));
}

// The planId of a plan-worktree command: 1 to 256 bytes.
[[nodiscard]] inline bool is_plan_id_argument(std::string_view plan_id) {
    return !plan_id.empty() && plan_id.size() <= 256;
}

}  // namespace zorva::plan_worktrees
