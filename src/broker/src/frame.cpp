/*
 * Runs a request body against the shared broker state away from the awaiting coroutine, on a
 * detached thread or on the runtime's blocking lane. A missing state, a throwing body or a lost
 * result becomes the same "unavailable" rejection.
 */
#include "zorva/broker/frame.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "zorva/base/oneshot.hpp"

namespace broker {

namespace {
BrokerReply unavailable() { return base::fail(base::CommandRejection{std::string(kBrokerCommandUnavailable)}); }
}  // namespace

BrokerReply frame_reply(const BrokerStateSource& source, FrameBody& body) {
    try {
        SharedBrokerState state = source ? source() : nullptr;
        if (!state) return unavailable();
        return body(*state);
    } catch (...) {
        // Nothing may escape here: an exception leaving the detached thread's function would
        // terminate the process.
        return unavailable();
    }
}

boost::asio::awaitable<BrokerReply> run_frame(base::Runtime& runtime, BrokerStateSource source, FrameBody body,
                                              FrameThreads threads) {
    if (threads == FrameThreads::apart) {
        auto [sender, receiver] = base::make_oneshot<BrokerReply>();
        try {
            // The detached thread may outlive this coroutine, so it owns its copy of source and
            // the moved body.
            std::thread([sender = std::move(sender), source, body = std::move(body)]() mutable {
                sender.send(frame_reply(source, body));
            }).detach();
        } catch (const std::exception&) {
            co_return unavailable();
        }
        auto received = co_await receiver.receive();
        if (!received) co_return unavailable();
        co_return std::move(*received);
    }
    // References suffice because source and body live in the coroutine frame that awaits the job.
    auto job = [&source, &body] { return frame_reply(source, body); };
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto blocking = runtime.run_blocking_lane(std::move(job));
    auto outcome = co_await std::move(blocking);
    if (!outcome) co_return unavailable();
    co_return std::move(*outcome);
}

}  // namespace broker
