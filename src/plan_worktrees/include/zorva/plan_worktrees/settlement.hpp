#pragma once
// Whether the execution lane of a plan worktree's plan has been settled: the test that
// keeps a worktree an agent may still be writing to from being integrated, archived or
// removed. Asked with the broker lock held.
#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/records.hpp"
#include "zorva/plan_worktrees/replies.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

// Never fails: whatever cannot be read counts as settlement_unknown. The plan of the
// state's active execution lane needs a live settlement; otherwise the lane workspace's
// retained lifecycle must be of the record's accepted revision, terminal and cleaned up.
[[nodiscard]] SettlementHold check_plan_worktree_settlement(broker::BrokerRuntimeState& state,
                                                            const PlanWorktreeRecordV1& record);

// The reason a settlement hold is shown with; nothing when settled.
[[nodiscard]] std::optional<std::string> settlement_reason(SettlementHold hold);

// The plan-worktree records of the state's store, or nothing while it holds a stand-in.
[[nodiscard]] std::unique_ptr<RecordStore> plan_record_store(broker::BrokerRuntimeState& state);

}  // namespace zorva::plan_worktrees
