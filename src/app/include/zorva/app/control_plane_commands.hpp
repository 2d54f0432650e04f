#pragma once
// The commands of the control plane: the request proxy, companies, the account e-mail,
// GitHub setup and the billing window.
#include "zorva/app/command_table.hpp"

namespace app {

void register_control_plane_commands(CommandTable& table);

}  // namespace app
