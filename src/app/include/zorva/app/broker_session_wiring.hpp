#pragma once
// The broker commands of the shell session: the bind, lifecycle events, the agent roster
// and managed browser sessions.
#include "zorva/app/command_table.hpp"

namespace app {

// "zorva_local_shell_session_bind", "zorva_local_shell_lifecycle",
// "zorva_local_report_agent_roster", "zorva_local_browser_launch_session",
// "zorva_local_browser_close_session".
void register_broker_session_commands(CommandTable& table);

}  // namespace app
