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

// Runs `body` in the frame and answers the call with its reply or rejection. On the lane the
// answer goes out from the lane thread as soon as the body is done; the awaiting task
// resumes afterwards, with nothing left to do.
template <class Body>
boost::asio::awaitable<void> run_in_frame(commands::CommandCall& call, Body body,
                                          FrameThreads threads = FrameThreads::lane) {
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    if (threads == FrameThreads::apart) {
        auto task = run_broker_command(call.runtime(), broker_state_source(call), std::move(body), threads);
        auto reply = co_await std::move(task);
        answer_call(call, reply);
        co_return;
    }
    BrokerStateSource source = broker_state_source(call);
    auto job = [&call, &source, &body] {
        BrokerReply reply = frame_reply(source, body);
        answer_call(call, reply);
    };
    auto blocking = call.runtime().run_blocking_lane(std::move(job));
    // Only answering can have thrown: a call left unanswered is rejected by its reply channel.
    (void)co_await std::move(blocking);
}

// Hands `body` and the call to the frame on the lane and returns at once; the lane answers
// the call. For a command whose only step is its body: nothing waits for it on a worker.
template <class Body>
void begin_in_frame(commands::CommandCall& call, Body body) {
    base::Runtime& runtime = call.runtime();
    BrokerStateSource source = broker_state_source(call);
    runtime.post_blocking_lane(
        [call = std::move(call), source = std::move(source), body = std::move(body)]() mutable {
            BrokerReply reply = frame_reply(source, body);
            answer_call(call, reply);
        });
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
inline boost::asio::awaitable<std::optional<DialogAnswer>> ask_file_dialog(
    commands::CommandCall& call, std::function<void(platform::FileDialog&, std::function<void(DialogAnswer)>)> open) {
    auto [sender, receiver] = base::make_oneshot<DialogAnswer>();
    auto shared = std::make_shared<base::OneshotSender<DialogAnswer>>(std::move(sender));
    platform::Shell* shell = &call.shell();
    shell->post([shell, shared, open = std::move(open)]() mutable {
        open(shell->file_dialog(), [shared](DialogAnswer answer) { shared->send(std::move(answer)); });
        shared.reset();  // only the dialog's callback keeps the sender now
    });
    shared.reset();
    auto answer = co_await receiver.receive();
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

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
    using Bound = detail::BoundFrameBody<Body, Args...>;
    // The arguments in order (the first that cannot be read answers the call), with the body.
    auto bind = [keys, body](commands::CommandCall& call) -> std::optional<Bound> {
        auto args = commands::read_args<Args...>(call, keys);
        if (!args) return std::nullopt;
        return Bound{body, std::move(*args)};
    };
    if (threads == FrameThreads::apart) {
        table.add_async(std::move(name), [bind](commands::CommandCall call) -> boost::asio::awaitable<void> {
            auto job = bind(call);
            if (!job) co_return;
            auto task = run_in_frame(call, std::move(*job), FrameThreads::apart);
            co_await std::move(task);
        }, std::move(description));
        return;
    }
    // On the lane the arguments are all there is before the body, so the dispatcher begins
    // the command where the call arrives and hands it straight to the lane.
    auto begin = [bind](commands::CommandCall& call) {
        if (auto job = bind(call)) begin_in_frame(call, std::move(*job));
    };
    table.add_async(
        std::move(name),
        [begin](commands::CommandCall call) -> boost::asio::awaitable<void> {
            begin(call);
            co_return;
        },
        begin, std::move(description));
}

}  // namespace broker
