#pragma once
#include "zorva/commands/command_table.hpp"

namespace tirzo_daemon {

// "zorva_tirzo_own_agent_sign_in_status", "zorva_tirzo_agent_sign_in_status",
// "zorva_tirzo_agent_sign_in", "zorva_tirzo_agent_sign_in_code",
// "zorva_tirzo_agent_sign_in_cancel", "zorva_tirzo_agent_sign_out"; the daemons'
// "zorva_tirzo_daemon_ensure", "zorva_tirzo_daemon_status", "zorva_tirzo_daemon_stop",
// "zorva_tirzo_project_mode_set", "zorva_phone_rotate_daemon_passwords"; and the proxied
// connections' "zorva_tirzo_connect", "zorva_tirzo_send", "zorva_tirzo_disconnect".
void register_commands(commands::CommandTable& table);

// The shared daemons object (no entries, no connections), created once by the setup hook.
void register_daemon_states(commands::StateRegistry& states);

// The shared state of agent sign-in, created empty once by the setup hook.
void register_sign_in_states(commands::StateRegistry& states);

}  // namespace tirzo_daemon
