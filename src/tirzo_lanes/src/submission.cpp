/*
 * Starts a background pass that submits pending execution receipts and throws its result away. The
 * overload taking an application looks up the auth runtime, wraps it and the broker state lookup
 * in callables, and hands both to the overload that spawns the coroutine.
 */
#include "zorva/tirzo_lanes/submission.hpp"

#include "zorva/auth/runtime.hpp"
#include "zorva/broker/command_entry.hpp"

namespace tirzo_lanes {

void spawn_receipt_submission(base::Runtime& runtime, broker::BrokerStateSource source,
                              std::function<local_execution::ExecutionControlPlane()> control_plane) {
    runtime.spawn([&runtime, source = std::move(source),
                   control_plane = std::move(control_plane)]() -> boost::asio::awaitable<void> {
        // Made when the task runs, not when it is spawned, and kept in the coroutine's frame until
        // the awaited pass ends.
        local_execution::ExecutionControlPlane plane = control_plane();
        auto pass = local_execution::submit_pending_receipts(runtime, source, plane);
        (void)co_await std::move(pass);  // a lane's reply never depends on the pass
    });
}

void spawn_receipt_submission(commands::Application& app) {
    std::shared_ptr<auth::NativeAuthRuntime> auth_runtime = app.states.find<auth::NativeAuthRuntime>();
    // Without a registered auth runtime nothing is spawned.
    if (!auth_runtime) return;
    // Captured as a plain pointer, so the application must outlive the task.
    commands::Application* application = &app;
    spawn_receipt_submission(
        app.runtime, [application] { return broker::registered_broker_state(*application); },
        [auth_runtime] { return local_execution::session_control_plane(auth_runtime); });
}

}  // namespace tirzo_lanes
