#include "zorva/app/broker_wiring.hpp"

#include "zorva/base/runtime.hpp"
#include "zorva/broker/commands.hpp"
#include "zorva/broker/frame.hpp"

namespace app {

base::Result<std::string> setup_broker_state(Application& app, broker::BrokerStateParts parts) {
    broker::SharedBrokerState state = broker::new_broker_state(std::move(parts));
    std::string label;
    {
        auto guard = broker::lock_broker_state(*state);
        if (!guard && guard.error() == broker::kBrokerStatePoisoned)
            return base::fail(std::string("broker state unavailable during setup"));
        if (guard) label = (*guard)->localStore->label();
    }
    app.states.manage(state);
    return label;
}

broker::SharedBrokerState registered_broker_state(Application& app) {
    return app.states.find<broker::BrokerStateMutex>();
}

namespace {

// The frame around one body: the arguments were read by the caller; the state is fetched
// on the blocking thread; the outcome becomes the reply or the {"reason": ...} rejection.
template <class Body>
boost::asio::awaitable<void> run_in_frame(CommandCall& call, Body body) {
    Application* app = &call.app();
    broker::BrokerStateSource source = [app] { return registered_broker_state(*app); };
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto task = broker::run_broker_command(call.runtime(), std::move(source), std::move(body));
    auto reply = co_await std::move(task);
    if (reply) call.reply(std::move(*reply));
    else call.reject(reply.error());
}

// Reads one argument, or answers the shell's argument error and reports false.
template <class T>
bool read_arg(CommandCall& call, std::string_view key, T& out) {
    auto value = call.arg<T>(key);
    if (!value) {
        call.reject_text(value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

}  // namespace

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
