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

// A body with its reply written: the reply JSON of its value, or its refusal. Every command
// runs its body through this one type, so the frame's steps are compiled once for all of
// them.
using FrameBody = std::move_only_function<BrokerReply(BrokerStateMutex&)>;

// Body: BrokerStateMutex& -> base::Result<T, std::string>, where T has a reply_json.
template <class Body>
[[nodiscard]] FrameBody frame_body(Body body) {
    return [body = std::move(body)](BrokerStateMutex& state) mutable -> BrokerReply {
        auto outcome = body(state);
        if (!outcome) return base::fail(base::CommandRejection{std::move(outcome.error())});
        return reply_json(std::move(*outcome));
    };
}

// The part of the frame that runs on the lane thread: the state fetched there, the body,
// and the reply written. A body that throws, or no registered state, answers
// "broker_command_unavailable" (a throw under the broker lock has poisoned the state by the
// time it gets here).
[[nodiscard]] BrokerReply frame_reply(const BrokerStateSource& source, FrameBody& body);

// Runs the body where `threads` says and gives its reply.
[[nodiscard]] boost::asio::awaitable<BrokerReply> run_frame(base::Runtime& runtime, BrokerStateSource source,
                                                            FrameBody body, FrameThreads threads);

// Body: BrokerStateMutex& -> base::Result<T, std::string>, where T has a reply_json.
template <class Body>
[[nodiscard]] boost::asio::awaitable<BrokerReply> run_broker_command(base::Runtime& runtime, BrokerStateSource source,
                                                                     Body body,
                                                                     FrameThreads threads = FrameThreads::lane) {
    return run_frame(runtime, std::move(source), frame_body(std::move(body)), threads);
}

}  // namespace broker
