#include "zorva/plan_worktrees/settlement.hpp"

#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/local_execution/receipt_store.hpp"

namespace zorva::plan_worktrees {

SettlementHold check_plan_worktree_settlement(broker::BrokerRuntimeState& state, const PlanWorktreeRecordV1& record) {
    if (state.activeExecutionLane && state.activeExecutionLane->binding.planId == record.planId)
        return SettlementHold::live_settlement_required;
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return SettlementHold::settlement_unknown;
    local_execution::LocalStoreRecords records(*store);
    auto lifecycle = local_execution::load_workspace_lifecycle(records, record.accountRef, record.deviceRef,
                                                               record.repositoryHandleId,
                                                               record.acceptedSource.planWorkspaceId);
    if (!lifecycle || !*lifecycle) return SettlementHold::settlement_unknown;
    const local_execution::WorkspaceLifecycle& found = **lifecycle;
    if (found.acceptedRevisionId != record.acceptedSource.acceptedRevisionId) return SettlementHold::settlement_unknown;
    return found.isTerminal && found.cleanupComplete ? SettlementHold::none : SettlementHold::settlement_unknown;
}

std::optional<std::string> settlement_reason(SettlementHold hold) {
    switch (hold) {
        case SettlementHold::none: return std::nullopt;
        case SettlementHold::live_settlement_required: return "plan_worktree_live_settlement_required";
        case SettlementHold::settlement_unknown: return "plan_worktree_settlement_unknown";
    }
    return "plan_worktree_settlement_unknown";
}

std::unique_ptr<RecordStore> plan_record_store(broker::BrokerRuntimeState& state) {
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return nullptr;
    return std::make_unique<LocalStoreRecords>(*store);
}

}  // namespace zorva::plan_worktrees
