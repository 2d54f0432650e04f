#pragma once
// The plan-worktree commands.
#include "zorva/commands/command_table.hpp"

namespace zorva::plan_worktrees {

void register_commands(commands::CommandTable& table);

}  // namespace zorva::plan_worktrees
