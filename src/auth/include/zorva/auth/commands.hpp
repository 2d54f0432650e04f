#pragma once
#include "zorva/commands/command_table.hpp"

namespace auth {

// "zorva_native_auth_begin", "zorva_native_auth_cancel", "zorva_native_auth_session",
// "zorva_native_auth_refresh_session", "zorva_native_auth_sign_out".
void register_commands(commands::CommandTable& table);

}  // namespace auth
