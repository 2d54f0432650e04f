#pragma once
// The plan-worktree commands.
#include "zorva/commands/command_table.hpp"

namespace zorva::plan_worktrees {

// "zorva_local_plan_worktree_status", "zorva_local_plan_worktree_reveal",
// "zorva_local_plan_worktree_archive", "zorva_local_plan_worktree_preflight",
// "zorva_local_plan_worktree_remove",
// "zorva_local_plan_worktree_integrate".
void register_commands(commands::CommandTable& table);

}  // namespace zorva::plan_worktrees
