#pragma once
// The blocking-command frame: the one way a broker command runs its body.
//
//   auto reply = co_await broker::run_broker_command(runtime, fetch_state,
//       [id, reason](broker::BrokerStateMutex& state) { return revoke_grant_command(state, id, reason); });
//   // reply: the JSON text of the value, or the CommandRejection {"reason": ...}
//
// The command's task has already read the arguments (an argument error never reaches the
// frame). The body runs on the runtime's blocking lane, never on the general blocking pool:
// every body waits for the one broker lock, and a queue of them must not hold the threads
// that sign-in, the control plane and git need. The state is fetched there, on that thread. A body that throws (or finds no registered state) answers
// "broker_command_unavailable" and, when it held the broker lock, poisons the state.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/json.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/broker/state.hpp"

namespace broker {

// The registered state, or nullptr when the setup hook never registered one.
using BrokerStateSource = std::function<SharedBrokerState()>;

// The reply JSON text, or the rejection.
using BrokerReply = base::Result<std::string, base::CommandRejection>;

// Reply shapes: a record as its object, a count as a bare number, nothing as null.
inline std::string reply_json(uint64_t count) { return std::to_string(count); }
inline std::string reply_json(std::monostate) { return "null"; }
inline std::string reply_json(const std::string& text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}
template <class T>
    requires requires(base::json::Writer& w, const T& v) { write_json(w, v); }
std::string reply_json(const T& value) {
    base::json::Writer w;
    write_json(w, value);
    return std::move(w).take();
}

namespace detail {
[[noreturn]] void throw_state_not_registered();
}

// Where the body runs. The lane's few threads serve every broker command, so a body that
// starts a child or waits on the network (with the lock released meanwhile, or holding it
// where it must) runs apart, on a thread of its own: a hung child must stall neither the
// broker commands behind it nor the blocking pool the others need (a dozen hung hosts
// would fill it).
enum class FrameThreads { lane, apart };

// The part of the frame that runs on the lane thread: the state fetched there, the body,
// and the reply written. A body that throws, or no registered state, answers
// "broker_command_unavailable" (a throw under the broker lock has poisoned the state by the
// time it gets here).
template <class Body>
[[nodiscard]] BrokerReply frame_reply(const BrokerStateSource& source, Body& body) {
    try {
        SharedBrokerState state = source ? source() : nullptr;
        if (!state) return base::fail(base::CommandRejection{std::string(kBrokerCommandUnavailable)});
        auto outcome = body(*state);
        if (!outcome) return base::fail(base::CommandRejection{std::move(outcome.error())});
        return reply_json(std::move(*outcome));
    } catch (...) {
        return base::fail(base::CommandRejection{std::string(kBrokerCommandUnavailable)});
    }
}

// Body: BrokerStateMutex& -> base::Result<T, std::string>, where T has a reply_json.
template <class Body>
[[nodiscard]] boost::asio::awaitable<BrokerReply> run_broker_command(base::Runtime& runtime, BrokerStateSource source,
                                                                     Body body,
                                                                     FrameThreads threads = FrameThreads::lane) {
    if (threads == FrameThreads::apart) {
        using Outcome = decltype(body(std::declval<BrokerStateMutex&>()));
        auto [sender, receiver] = base::make_oneshot<Outcome>();
        try {
            std::thread([sender = std::move(sender), source, body = std::move(body)]() mutable {
                try {
                    SharedBrokerState state = source ? source() : nullptr;
                    if (state) sender.send(body(*state));
                } catch (...) {
                    // Nothing is sent: the awaiting command answers that it is unavailable.
                }
            }).detach();
        } catch (const std::exception&) {
            co_return base::fail(base::CommandRejection{std::string(kBrokerCommandUnavailable)});
        }
        auto received = co_await receiver.receive();
        if (!received) co_return base::fail(base::CommandRejection{std::string(kBrokerCommandUnavailable)});
        if (!*received) co_return base::fail(base::CommandRejection{std::move(received->error())});
        co_return reply_json(std::move(**received));
    }
    auto job = [&source, &body] { return frame_reply(source, body); };
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto blocking = runtime.run_blocking_lane(std::move(job));
    auto outcome = co_await std::move(blocking);
    if (!outcome) co_return base::fail(base::CommandRejection{std::string(kBrokerCommandUnavailable)});
    co_return std::move(*outcome);
}

}  // namespace broker
