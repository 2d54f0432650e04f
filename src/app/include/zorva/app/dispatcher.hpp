#pragma once
#include "zorva/app/setup.hpp"

namespace app {

// The shell's invoke handler. Returns false for a name that is not in the table (the shell
// then answers "Command <name> not found"); otherwise claims the call: a synchronous
// command answers before this returns, an asynchronous one is moved into a detached task
// on the runtime and answers when it is done.
// Every command the program answers: the shell's own three and each module's.
void register_all_commands(CommandTable& table);

bool dispatch_command(Application& app, const CommandTable& table, platform::Invocation& invocation);

}  // namespace app
