#pragma once
// What the binds and the repository view reach of plan worktrees, for the setup hook to
// put into the broker state.
#include <memory>

#include "zorva/broker/plan_worktree_hooks.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"

namespace zorva::plan_worktrees {

// The classification reads CONVERSATIONS (the empty store while conversations keep none).
[[nodiscard]] std::shared_ptr<const broker::PlanWorktreeHooks> plan_worktree_hooks(
    std::shared_ptr<ConversationStore> conversations = std::make_shared<EmptyConversationStore>());

}  // namespace zorva::plan_worktrees
