/*
 * Registers three local-execution commands and adapts their arguments and results to the command
 * layer. The two coroutine handlers fetch the auth runtime from the call's state, build a control
 * plane over its session, await the real operation, and then either reject with its error or reply
 * with its JSON. The sidecar command instead gets the broker state handed to it and answers
 * directly. Only register_commands is visible outside; the handlers are reached through the table
 * it fills.
 */
#include "zorva/local_execution/commands.hpp"

#include "zorva/auth/runtime.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/local_execution/control_plane.hpp"
#include "zorva/local_execution/device_rotation.hpp"
#include "zorva/local_execution/prepare.hpp"
#include "zorva/local_execution/supervised_launch.hpp"

namespace local_execution {
namespace {

using commands::CommandCall;

boost::asio::awaitable<void> rotate_device_command(CommandCall call) {
    auto rt = call.state<auth::NativeAuthRuntime>("authState");
    if (!rt) co_return call.reject_text(rt.error());
    ExecutionControlPlane plane = session_control_plane(*rt);
    auto task = rotate_device(*rt, std::move(plane));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return call.reject(base::CommandRejection{std::move(outcome.error())});
    call.reply(broker::reply_json(*outcome));
}

boost::asio::awaitable<void> prepare_command(CommandCall call) {
    std::string plan_id;
    // The argument is read before the auth state is looked up, so a call without a readable planId
    // ends here and no preparation begins.
    if (!commands::read_arg(call, "planId", plan_id)) co_return;
    auto rt = call.state<auth::NativeAuthRuntime>("authState");
    if (!rt) co_return call.reject_text(rt.error());
    // Neither lookup is checked here: whatever find yields for a service that isn't registered
    // goes to prepare_local_execution as it is.
    PrepareContext context{call.runtime(), broker::broker_state_source(call), session_control_plane(*rt),
                           call.app().states.find<PrepareServices>(), call.app().states.find<PreparationLock>()};
    auto task = prepare_local_execution(std::move(context), std::move(plan_id));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return call.reject(base::CommandRejection{std::move(outcome.error())});
    call.reply(broker::reply_json(*outcome));
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    broker::add_frame_command<SidecarLaunchRequest>(
        table, "zorva_local_sidecar_spawn", {"request"},
        [](broker::BrokerStateMutex& state, const SidecarLaunchRequest& request) {
            // The result has to start out as something; both branches below overwrite this
            // placeholder error, so it never reaches the caller.
            base::Result<SidecarSpawnReply, std::string> reply = base::fail(std::string());
            auto pid = launch_sidecar(state, request);
            if (pid)
                reply = SidecarSpawnReply{*pid};
            else
                reply = base::fail(std::move(pid.error()));
            return reply;
        },
        R"({"request":{"entryId":"lae_bundled_sidecar_host","arguments":[]}})",
        "Starts a program of the executable registry under the broker's supervision.");
    table.add_async("zorva_local_execution_rotate_device", rotate_device_command,
                    {{}, "{}", "Gives the active company a fresh device identity on this computer."});
    table.add_async("zorva_local_execution_prepare", prepare_command,
                    {{"planId"}, R"({"planId":"plan-1"})", "Prepares local execution for a plan."});
}

}  // namespace local_execution
