/*
 * Connects the broker to local execution through callbacks. One closes out a lane left open, one
 * starts a submission pass after a bind, and a separate reader hands the broker the few lifecycle
 * facts it needs. The two that work on the store get the broker state as an argument and wrap its
 * store in a temporary records object, while the pass fetches the state by itself whenever it
 * needs it.
 */
#include "zorva/local_execution/hooks.hpp"

#include "zorva/broker/command_entry.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/control_plane.hpp"
#include "zorva/local_execution/lifecycle.hpp"

namespace local_execution {

// The after_bind closure keeps its own copy of the auth handle. It is a coroutine that reads this
// copy through the closure, so the hooks object must stay alive until a running call has finished.
std::shared_ptr<broker::LocalExecutionHooks> local_execution_hooks(auth::AuthRuntimeHandle rt) {
    auto hooks = std::make_shared<broker::LocalExecutionHooks>();
    hooks->close_out = [](broker::BrokerRuntimeState& state, std::string_view account,
                          std::string_view device) -> base::Result<void, std::string> {
        storage::LocalStore* store = broker::record_store(state);
        if (!store) return base::fail(error_text(LocalExecutionError::CustodyUnavailable));
        LocalStoreRecords records(*store);
        auto closed = append_local_execution_receipt(records, account, device);
        if (!closed) return base::fail(error_text(closed.error()));
        return {};  // the cancelled receipt it may have made is reported by the next pass
    };
    hooks->after_bind = [rt](commands::Application& app) -> boost::asio::awaitable<void> {
        // The source captures this pointer and is called during the whole pass, so the application
        // must outlive it.
        commands::Application* application = &app;
        broker::BrokerStateSource source = [application] { return broker::registered_broker_state(*application); };
        // A local of this coroutine, since the pass holds the plane by reference until it is
        // awaited to its end.
        ExecutionControlPlane plane = session_control_plane(rt);
        auto pass = submit_pending_receipts(app.runtime, std::move(source), plane);
        (void)co_await std::move(pass);  // nobody looks at a pass's outcome
    };
    return hooks;
}

// The reader has three outcomes: an error when the store or the record can't be used, an empty
// optional when the workspace has no lifecycle, and otherwise a copy of its facts.
broker::WorkspaceLifecycleReader workspace_lifecycle_reader() {
    return [](broker::BrokerRuntimeState& state, std::string_view account, std::string_view device,
              std::string_view handle, std::string_view workspace)
               -> base::Result<std::optional<broker::WorkspaceLifecycleFacts>, std::string> {
        storage::LocalStore* store = broker::record_store(state);
        if (!store) return base::fail(error_text(LocalExecutionError::CustodyUnavailable));
        LocalStoreRecords records(*store);
        auto lifecycle = load_workspace_lifecycle(records, account, device, handle, workspace);
        if (!lifecycle) return base::fail(error_text(lifecycle.error()));
        if (!*lifecycle) return std::optional<broker::WorkspaceLifecycleFacts>();
        const WorkspaceLifecycle& found = **lifecycle;
        return std::optional<broker::WorkspaceLifecycleFacts>(
            broker::WorkspaceLifecycleFacts{found.acceptedRevisionId, found.isTerminal, found.cleanupComplete});
    };
}

}  // namespace local_execution
