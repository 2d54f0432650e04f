/*
 * Creates the broker state at start-up, registers it with the application, and fills the command
 * table with the commands for grants, decisions, revocation and readiness. setup_broker_state has
 * to succeed before registered_broker_state can find the state, which is looked up by its type
 * among the application's managed states. The command handlers do not fetch the state themselves:
 * they hand run_in_frame a body that receives the mutex.
 */
#include "zorva/app/broker_wiring.hpp"

#include "zorva/app/broker_call.hpp"

#include "zorva/base/runtime.hpp"
#include "zorva/broker/commands.hpp"
#include "zorva/broker/frame.hpp"

namespace app {

// Returns the local store's label, read under the lock, which also shows that the lock can be
// taken; on failure nothing is registered.
base::Result<std::string> setup_broker_state(Application& app, broker::BrokerStateParts parts) {
    broker::SharedBrokerState state = broker::new_broker_state(std::move(parts));
    std::string label;
    {
        // Whatever keeps the lock from being taken (a poisoned mutex, a store already in
        // use), start-up does not go on without the state.
        auto guard = broker::lock_broker_state(*state);
        if (!guard) return base::fail(std::string("broker state unavailable during setup"));
        label = (*guard)->localStore->label();
    }
    // Registered only after the guard's block has ended, so setup no longer holds the mutex when
    // others can find the state.
    app.states.manage(state);
    return label;
}

// The result can be empty, as it is before setup has registered the state, so callers test it
// before use.
broker::SharedBrokerState registered_broker_state(Application& app) {
    return app.states.find<broker::BrokerStateMutex>();
}

void register_broker_commands(CommandTable& table) {
    table.add_async(std::string(broker::kIssueGrantCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        broker::IssueGrantScopeInput input;
        if (!read_arg(call, "input", input)) co_return;
        auto body = [input = std::move(input)](broker::BrokerStateMutex& state) {
            return broker::issue_grant_command(state, input);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kResolveDecisionCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        broker::ResolveDecisionScopeInput input;
        if (!read_arg(call, "input", input)) co_return;
        auto body = [input = std::move(input)](broker::BrokerStateMutex& state) {
            return broker::resolve_decision_command(state, input);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kRevokeGrantCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        std::string grant_id, reason;
        // Both values are needed: when grant_id cannot be read, reason is not tried, and a failure
        // of either ends the command before the broker is asked to revoke.
        if (!read_arg(call, "grant_id", grant_id) || !read_arg(call, "reason", reason)) co_return;
        auto body = [grant_id = std::move(grant_id), reason = std::move(reason)](broker::BrokerStateMutex& state) {
            return broker::revoke_grant_command(state, grant_id, reason);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kRevokeAllCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        std::string reason;
        if (!read_arg(call, "reason", reason)) co_return;
        auto body = [reason = std::move(reason)](broker::BrokerStateMutex& state) {
            return broker::revoke_all_command(state, reason);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kReadinessCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        // The candidate list is prepared before the body takes the lock.
        auto body = [candidates = broker::browser_candidates()](broker::BrokerStateMutex& state) {
            return broker::local_readiness(state, candidates);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
}

}  // namespace app
