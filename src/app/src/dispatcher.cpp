/*
 * Gathers the modules' commands into one table and runs the command that an invocation names.
 * dispatch_command looks the name up, wraps the invocation in a CommandCall, and either runs a
 * handler at once on the caller's thread or spawns the async one on the application's runtime.
 * register_all_commands has to fill the table before the first dispatch, since a name that is not
 * found is answered with false.
 */
#include "zorva/app/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>

#include "zorva/app/shell_commands.hpp"
#include "zorva/auth/commands.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/commands.hpp"
#include "zorva/control_plane/commands.hpp"
#include "zorva/defect_resolution/commands.hpp"
#include "zorva/local_execution/commands.hpp"
#include "zorva/notifications/commands.hpp"
#include "zorva/phone_pairing/commands.hpp"
#include "zorva/conversations/commands.hpp"
#include "zorva/plan_worktrees/commands.hpp"
#include "zorva/providers/commands.hpp"
#include "zorva/repositories/commands.hpp"
#include "zorva/tirzo_daemon/commands.hpp"
#include "zorva/tirzo_lanes/commands.hpp"

namespace app {
namespace {

using commands::AsyncHandler;
using commands::Command;

// A body that throws "panics": its call is dropped unanswered and the reply channel rejects
// it, so the page hears about it and the process carries on.
boost::asio::awaitable<void> run_command_task(AsyncHandler handler, CommandCall call) {
    try {
        co_await handler(std::move(call));
    } catch (...) {
    }
}

}  // namespace

void register_all_commands(CommandTable& table) {
    register_shell_commands(table);
    broker::register_commands(table);
    auth::register_commands(table);
    control_plane::register_commands(table);
    repositories::register_commands(table);
    tirzo_daemon::register_commands(table);
    local_execution::register_commands(table);
    zorva::plan_worktrees::register_commands(table);
    tirzo_lanes::register_commands(table);
    notifications::register_commands(table);
    phone_pairing::register_commands(table);
    conversations::register_commands(table);
    providers::register_commands(table);
    zorva::defect_resolution::register_commands(table);
}

bool dispatch_command(Application& app, const CommandTable& table, platform::Invocation& invocation) {
    const Command* command = table.find(invocation.command);
    if (!command) return false;
    // The invocation is moved from only once the command is known, so a caller that gets false
    // still has it whole.
    CommandCall call(app, std::move(invocation));
    // sync wins over begin, and async is used only when both are empty.
    if (const commands::SyncHandler& here = command->sync ? command->sync : command->begin) {
        try {
            here(call);
        } catch (...) {
        }
        // True means the command was found, not that it succeeded: a handler that threw also ends
        // up here.
        return true;
    }
    // The handler is copied and the call moved into the coroutine's parameters, so the task does
    // not depend on this function's locals.
    app.runtime.spawn(run_command_task(command->async, std::move(call)));
    return true;
}

}  // namespace app
