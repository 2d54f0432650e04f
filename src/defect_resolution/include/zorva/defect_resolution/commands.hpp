#pragma once
// The defect-resolution commands of the command table.
#include "zorva/commands/command_table.hpp"

namespace zorva::defect_resolution {

void register_commands(commands::CommandTable& table);

}  // namespace zorva::defect_resolution
