#include "zorva/broker/command_entry.hpp"

#include <memory>
#include <string>
#include <utility>

#include "zorva/base/oneshot.hpp"

namespace broker {

boost::asio::awaitable<void> run_frame_in_call(commands::CommandCall& call, FrameBody body, FrameThreads threads) {
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    if (threads == FrameThreads::apart) {
        auto task = run_frame(call.runtime(), broker_state_source(call), std::move(body), threads);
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

void begin_frame_in_call(commands::CommandCall& call, FrameBody body) {
    base::Runtime& runtime = call.runtime();
    BrokerStateSource source = broker_state_source(call);
    runtime.post_blocking_lane(
        [call = std::move(call), source = std::move(source), body = std::move(body)]() mutable {
            BrokerReply reply = frame_reply(source, body);
            answer_call(call, reply);
        });
}

boost::asio::awaitable<std::optional<DialogAnswer>> ask_file_dialog(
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

void add_bound_frame_command(commands::CommandTable& table, std::string name, FrameBinder bind,
                             commands::CommandDescription description, FrameThreads threads) {
    if (threads == FrameThreads::apart) {
        table.add_async(std::move(name), [bind](commands::CommandCall call) -> boost::asio::awaitable<void> {
            auto job = bind(call);
            if (!job) co_return;
            auto task = run_frame_in_call(call, std::move(*job), FrameThreads::apart);
            co_await std::move(task);
        }, std::move(description));
        return;
    }
    // On the lane the arguments are all there is before the body, so the dispatcher begins
    // the command where the call arrives and hands it straight to the lane.
    auto begin = [bind](commands::CommandCall& call) {
        if (auto job = bind(call)) begin_frame_in_call(call, std::move(*job));
    };
    table.add_async(
        std::move(name),
        [begin](commands::CommandCall call) -> boost::asio::awaitable<void> {
            begin(call);
            co_return;
        },
        begin, std::move(description));
}

}  // namespace detail
}  // namespace broker
