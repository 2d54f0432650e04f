#pragma once
#include "zorva/commands/command_table.hpp"

namespace broker {

// Every command the broker answers: grants and decisions, readiness, the shell-session
// bind, lifecycle and agent roster, managed browser sessions, project tool permissions.
void register_commands(commands::CommandTable& table);

}  // namespace broker
