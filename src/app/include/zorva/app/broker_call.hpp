#pragma once
// What every broker command's task does around its body: read the arguments, run the body
// in the broker frame on the blocking pool, and answer with the reply or the
// {"reason": ...} rejection.
#include <string_view>
#include <utility>

#include "zorva/app/broker_wiring.hpp"
#include "zorva/app/command_table.hpp"
#include "zorva/broker/frame.hpp"

namespace app {

// Fetches the registered broker state when the body runs (on the blocking thread).
inline broker::BrokerStateSource broker_state_source(CommandCall& call) {
    Application* app = &call.app();
    return [app] { return registered_broker_state(*app); };
}

template <class Body>
boost::asio::awaitable<void> run_in_frame(CommandCall& call, Body body) {
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto task = broker::run_broker_command(call.runtime(), broker_state_source(call), std::move(body));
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

}  // namespace app
