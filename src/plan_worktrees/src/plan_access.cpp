/*
 * Gives plan worktree code its way into the broker state: the root derived from the state's
 * folder, a record store over the broker's own, and a lock that bundles guard, context and store.
 */
#include "zorva/plan_worktrees/plan_access.hpp"

#include "zorva/broker/record_store.hpp"

namespace zorva::plan_worktrees {

PlanWorktreeRoot plan_worktree_state_root(const broker::BrokerRuntimeState& state) {
    return make_repository_root(state.stateRoot.string());
}

std::unique_ptr<RecordStore> plan_record_store(broker::BrokerRuntimeState& state) {
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return nullptr;
    return std::make_unique<LocalStoreRecords>(*store);
}

base::Result<LockedPlanWorktrees, std::string> lock_plan_worktrees(broker::BrokerStateMutex& mutex) {
    // The guard comes first because context and store are read from the state it protects; a later
    // failure releases it.
    broker::BrokerStateGuard guard = TRY(broker::lock_broker_state(mutex));
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    std::unique_ptr<RecordStore> store = plan_record_store(*guard);
    if (!store) return base::fail(plan_error_text(PlanWorktreeError::custody_unavailable));
    return LockedPlanWorktrees{std::move(guard), std::move(context), std::move(store)};
}

}  // namespace zorva::plan_worktrees
