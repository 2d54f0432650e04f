#pragma once
// How a command reaches the broker frame. Most broker commands share one shape, so each is
// one entry in its module's register_commands:
//
//   broker::add_frame_command<std::string, std::string>(
//       table, "zorva_local_broker_revoke_grant", {"grant_id", "reason"},
//       [](broker::BrokerStateMutex& state, const std::string& id, const std::string& reason) {
//           return revoke_grant_command(state, id, reason);
//       },
//       R"({"grant_id":"grant-1","reason":"revoked"})", "Revokes one grant.");
//
// The arguments are read in the order given, each with the shell's rejection text (the body
// never runs after an argument error); the body runs in the frame on the broker lane, and
// its reply or {"reason": ...} rejection answers the call from there. A command with steps
// of its own (a dialog, a network call before the body) calls `run_in_frame` from its
// handler.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/oneshot.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/platform/shell.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/commands/command_table.hpp"

namespace broker {

// The registered broker state, or nullptr before the setup hook registered one.
[[nodiscard]] inline SharedBrokerState registered_broker_state(commands::Application& app) {
    return app.states.find<BrokerStateMutex>();
}

// Fetches the registered broker state when the body runs (on the blocking thread).
inline BrokerStateSource broker_state_source(commands::CommandCall& call) {
    commands::Application* app = &call.app();
    return [app] { return registered_broker_state(*app); };
}

// Answers the call with the reply or rejection.
inline void answer_call(commands::CommandCall& call, BrokerReply& reply) {
    if (reply) call.reply(std::move(*reply));
    else call.reject(reply.error());
}

// Runs the body in the frame and answers the call with its reply or rejection. On the lane
// the answer goes out from the lane thread as soon as the body is done; the awaiting task
// resumes afterwards, with nothing left to do.
boost::asio::awaitable<void> run_frame_in_call(commands::CommandCall& call, FrameBody body, FrameThreads threads);

// Body: BrokerStateMutex& -> base::Result<T, std::string>, where T has a reply_json.
template <class Body>
boost::asio::awaitable<void> run_in_frame(commands::CommandCall& call, Body body,
                                          FrameThreads threads = FrameThreads::lane) {
    return run_frame_in_call(call, frame_body(std::move(body)), threads);
}

// Hands the body and the call to the frame on the lane and returns at once; the lane
// answers the call. For a command whose only step is its body: nothing waits for it on a
// worker.
void begin_frame_in_call(commands::CommandCall& call, FrameBody body);

template <class Body>
void begin_in_frame(commands::CommandCall& call, Body body) {
    begin_frame_in_call(call, frame_body(std::move(body)));
}

// One blocking step of a command with steps of its own (the check before a dialog opens):
// body(BrokerStateMutex&) -> Result<T, std::string> on the lane. Its failure answers the
// call and gives nothing.
template <class Body>
auto run_blocking_step(commands::CommandCall& call, Body body)
    -> boost::asio::awaitable<std::optional<typename decltype(body(std::declval<BrokerStateMutex&>()))::value_type>> {
    BrokerStateSource source = broker_state_source(call);
    // The awaited task is a named local: g++ 12 destroys temporaries of a co_await
    // expression twice (and with them what the body captured).
    auto task = call.runtime().run_blocking_lane([source, body = std::move(body)] {
        SharedBrokerState state = source();
        if (!state) throw std::runtime_error("broker state not registered");
        return body(*state);
    });
    auto outcome = co_await std::move(task);
    if (!outcome) {
        call.reject(base::CommandRejection{std::string(kBrokerCommandUnavailable)});
        co_return std::nullopt;
    }
    if (!*outcome) {
        call.reject(base::CommandRejection{std::move(outcome->error())});
        co_return std::nullopt;
    }
    co_return std::move(**outcome);
}

// What a file dialog answered: the chosen path, or nothing when it was cancelled.
using DialogAnswer = std::optional<std::filesystem::path>;

// Opens a dialog on the window thread with open(dialog, done) and waits for it without any
// lock held. Nothing: the dialog ended without an answer.
boost::asio::awaitable<std::optional<DialogAnswer>> ask_file_dialog(
    commands::CommandCall& call, std::function<void(platform::FileDialog&, std::function<void(DialogAnswer)>)> open);

namespace detail {
// A declarative command's body with the arguments it was called with.
template <class Body, class... Args>
struct BoundFrameBody {
    Body body;
    std::tuple<Args...> values;
    auto operator()(BrokerStateMutex& state) {
        return std::apply([&](const auto&... value) { return body(state, value...); }, values);
    }
};

// Reads a call's arguments and binds them to the body; nothing when one could not be read
// (the call has been answered).
using FrameBinder = std::function<std::optional<FrameBody>(commands::CommandCall&)>;

void add_bound_frame_command(commands::CommandTable& table, std::string name, FrameBinder bind,
                             commands::CommandDescription description, FrameThreads threads);
}  // namespace detail

// One declarative broker command: `Args` read under `keys`, then
// body(BrokerStateMutex&, const Args&...) in the frame. `example` (JSON text of an argument
// object) is what the console offers to start from, `summary` the console's one line on it.
template <class... Args, class Body>
void add_frame_command(commands::CommandTable& table, std::string name,
                       std::array<std::string_view, sizeof...(Args)> keys, Body body, std::string example,
                       std::string summary, FrameThreads threads = FrameThreads::lane) {
    commands::CommandDescription description{{keys.begin(), keys.end()}, std::move(example), std::move(summary),
                                             (commands::carries_secret_v<Args> || ...)};
    // The arguments in order (the first that cannot be read answers the call), with the body.
    detail::FrameBinder bind = [keys, body](commands::CommandCall& call) -> std::optional<FrameBody> {
        auto args = commands::read_args<Args...>(call, keys);
        if (!args) return std::nullopt;
        return frame_body(detail::BoundFrameBody<Body, Args...>{body, std::move(*args)});
    };
    detail::add_bound_frame_command(table, std::move(name), std::move(bind), std::move(description), threads);
}

}  // namespace broker
