#pragma once
// The repository commands in the table: setup bind, pick (with the shell's folder dialog),
// inspect and the repository view. Their bodies live in the broker module.
#include "zorva/app/command_table.hpp"

namespace app {

// "zorva_local_repository_setup_bind", "zorva_local_repository_pick",
// "zorva_local_repository_inspect", "zorva_local_repository_view_load".
void register_repository_commands(CommandTable& table);

}  // namespace app
