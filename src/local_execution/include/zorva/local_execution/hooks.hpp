#pragma once
// What the shell-session bind reaches of local execution, bound by the setup hook: the
// close-out of a lane left open, and one submission pass after a successful bind.

#include <memory>

#include "zorva/auth/runtime.hpp"
#include "zorva/broker/execution_records.hpp"
#include "zorva/broker/plan_worktree_hooks.hpp"

namespace local_execution {

[[nodiscard]] std::shared_ptr<broker::LocalExecutionHooks> local_execution_hooks(auth::AuthRuntimeHandle rt);

// The lane workspace lifecycle as the plan worktrees' settlement reads it.
[[nodiscard]] broker::WorkspaceLifecycleReader workspace_lifecycle_reader();

}  // namespace local_execution
