#pragma once
#include "zorva/app/command_table.hpp"

namespace app {

// The shell's invoke handler. Returns false for a name that is not in the table (the shell
// then answers "Command <name> not found"); otherwise claims the call: a synchronous
// command answers before this returns, an asynchronous one is moved into a detached task
// on the runtime and answers when it is done.
bool dispatch_command(Application& app, const CommandTable& table, platform::Invocation& invocation);

}  // namespace app
