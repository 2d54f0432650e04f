/*
 * Puts the commands for shell sessions, shell lifecycle events, the agent roster and the browser
 * session into the command table. Handlers that take an argument read it first and move it into a
 * body, a lambda that is given the broker state mutex and calls one broker function. run_in_frame
 * turns the call and the body into a task, and awaiting that task is a handler's last step.
 */
#include "zorva/app/broker_session_wiring.hpp"

#include <cstdint>
#include <vector>

#include "zorva/app/broker_call.hpp"
#include "zorva/app/broker_wiring.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/session_bind.hpp"

namespace app {
void register_broker_session_commands(CommandTable& table) {
    table.add_async(std::string(broker::kShellSessionBindCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        broker::ShellSessionBindRequest request;
        // A failed read ends the coroutine here, before a body exists, so bind_shell_session is
        // not reached with a half-filled request.
        if (!read_arg(call, "request", request)) co_return;
        // The submission pass of pending local-execution receipts follows a successful bind
        // once local execution keeps receipts.
        auto body = [request = std::move(request)](broker::BrokerStateMutex& state) {
            return broker::bind_shell_session(state, request);
        };
        // call is passed as an lvalue and lives in this coroutine's frame, which stays alive until
        // the await below finishes.
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kShellLifecycleCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        std::string event;
        if (!read_arg(call, "event", event)) co_return;
        auto body = [event = std::move(event)](broker::BrokerStateMutex& state) {
            return broker::shell_lifecycle_command(state, event);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kReportAgentRosterCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        std::vector<uint32_t> pids;
        if (!read_arg(call, "pids", pids)) co_return;
        // The list goes on as it was read: an empty one, or one with repeated pids, is not
        // filtered here.
        auto body = [pids = std::move(pids)](broker::BrokerStateMutex& state) {
            return broker::report_agent_roster(state, pids);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    // Takes no argument, so there is no early return; each launch builds a setup of its own.
    table.add_async(std::string(broker::kBrowserLaunchCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        // The candidates and switches are prepared before the body takes the lock.
        auto body = [setup = broker::BrowserLaunchSetup{}](broker::BrokerStateMutex& state) {
            return broker::launch_browser_session(state, setup);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kBrowserCloseCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        std::string session_id;
        if (!read_arg(call, "session_id", session_id)) co_return;
        auto body = [session_id = std::move(session_id)](broker::BrokerStateMutex& state) {
            return broker::close_browser_session_command(state, session_id);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
}

}  // namespace app
