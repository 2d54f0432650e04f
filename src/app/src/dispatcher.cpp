#include "zorva/app/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>

#include "zorva/base/runtime.hpp"

namespace app {
namespace {

// A body that throws "panics": its call is dropped unanswered and the reply channel rejects
// it, so the page hears about it and the process carries on.
boost::asio::awaitable<void> run_command_task(AsyncHandler handler, CommandCall call) {
    try {
        co_await handler(std::move(call));
    } catch (...) {
    }
}

}  // namespace

bool dispatch_command(Application& app, const CommandTable& table, platform::Invocation& invocation) {
    const Command* command = table.find(invocation.command);
    if (!command) return false;
    CommandCall call(app, std::move(invocation));
    if (command->sync) {
        try {
            command->sync(call);
        } catch (...) {
        }
        return true;
    }
    app.runtime.spawn(run_command_task(command->async, std::move(call)));
    return true;
}

}  // namespace app
