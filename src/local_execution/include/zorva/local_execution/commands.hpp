#pragma once
#include "zorva/commands/command_table.hpp"

namespace local_execution {

// "zorva_local_execution_prepare", "zorva_local_sidecar_spawn",
// "zorva_local_execution_rotate_device".
void register_commands(commands::CommandTable& table);

}  // namespace local_execution
