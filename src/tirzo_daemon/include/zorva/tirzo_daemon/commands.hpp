#pragma once
#include "zorva/commands/command_table.hpp"

namespace tirzo_daemon {

// "zorva_tirzo_own_agent_sign_in_status", "zorva_tirzo_agent_sign_in_status",
// "zorva_tirzo_agent_sign_in", "zorva_tirzo_agent_sign_in_code",
// "zorva_tirzo_agent_sign_in_cancel", "zorva_tirzo_agent_sign_out".
void register_commands(commands::CommandTable& table);

// The shared state of agent sign-in, created empty once by the setup hook.
void register_sign_in_states(commands::StateRegistry& states);

}  // namespace tirzo_daemon
