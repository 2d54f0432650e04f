/*
 * Finds the local daemon that serves a repository, opens a WebSocket lane to it and moves frames
 * between that lane and a shared timeline. A caller turns a repository handle into an endpoint,
 * connects and completes the hello exchange, then either makes one request and reply or starts a
 * long-running reader. The reader and its owner share the socket and a locked TimelineCell, whose
 * aborted flag decides whether a frame may still change the timeline. Failures travel as fixed
 * error texts in LaneResult, and a lost connection is folded into an ordinary frame kind.
 */
#include "zorva/tirzo_lanes/reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zorva/base/oneshot.hpp"
#include "zorva/base/own_strand.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace tirzo_lanes {

namespace asio = boost::asio;
using tirzo_daemon::WebSocketFrame;
using Kind = WebSocketFrame::Kind;

namespace {

auto failure(std::string_view text) { return base::fail(std::string(text)); }

// What a frame wait gave: a frame, or that the wait ran out (nothing arrived in time).
using FrameWait = base::Result<WebSocketFrame, tirzo_daemon::ReceiveError>;

// The connection's end as a frame kind, so callers see one shape.
WebSocketFrame frame_of(FrameWait wait, bool& timed_out) {
    timed_out = false;
    if (wait) return std::move(*wait);
    // A timeout is reported through the flag with an empty frame, so callers must test timed_out
    // before they look at the kind. Other receive errors become Kind::lost and share the path of a
    // close frame.
    if (wait.error() == tirzo_daemon::ReceiveError::timed_out) {
        timed_out = true;
        return {};
    }
    return WebSocketFrame{.kind = Kind::lost};
}

// Text that does not parse becomes a default Value, so the hello loop can ask for a status on any
// text frame without a separate error path.
Value parse_or_null(std::string_view text) {
    auto parsed = lane_receipts::parse_evidence_json(text);
    return parsed ? std::move(*parsed) : Value();
}

bool is_hello_rejected(const Value& frame) {
    const Value* type = frame.find("type");
    return type && type->is_string() && type->as_string() == "hello.rejected";
}

}  // namespace

LaneDaemonDirectory lane_daemon_directory(std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons) {
    LaneDaemonDirectory directory;
    directory.checkout = [](broker::BrokerStateMutex& state, std::string_view handle) {
        return repositories::resolve_repository_checkout(state, handle);
    };
    // The lambda owns a share of the daemons object, so the directory can outlive the caller's
    // pointer. A null pointer reads as no daemon found.
    directory.endpoint = [daemons = std::move(daemons)](std::string_view project_key) -> std::optional<LaneEndpoint> {
        if (!daemons) return std::nullopt;
        auto found = tirzo_daemon::daemon_endpoint(*daemons, project_key);
        if (!found) return std::nullopt;
        return LaneEndpoint{std::move(found->url), std::move(found->password)};
    };
    return directory;
}

asio::awaitable<LaneResult<LaneEndpoint>> find_lane_daemon(base::Runtime& runtime, broker::BrokerStateSource source,
                                                           LaneDaemonDirectory directory, std::string handle) {
    // The lookup runs as a blocking job, away from this coroutine's executor. The lambda may
    // capture by reference because source, directory and handle live in the coroutine frame, which
    // stays suspended here until the job has given its result.
    auto checkout = co_await runtime.run_blocking(
        [&]() -> base::Result<std::filesystem::path, std::string> {
            broker::SharedBrokerState state = source ? source() : nullptr;
            if (!state || !directory.checkout) return failure(kRepositoryUnavailable);
            return directory.checkout(*state, handle);
        });
    // There are two layers to check: whether the job itself gave a result, and whether the lookup
    // inside it found a checkout. Both end in the same error.
    if (!checkout || !*checkout) co_return failure(kRepositoryUnavailable);
    std::string key = tirzo_daemon::project_key(**checkout);
    std::optional<LaneEndpoint> endpoint = directory.endpoint ? directory.endpoint(key) : std::nullopt;
    if (!endpoint) co_return failure(kDaemonNotRunning);
    co_return std::move(*endpoint);
}

asio::awaitable<LaneResult<LaneSocket>> connect_lane_socket(LaneEndpoint endpoint, LaneWaits waits) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // The opening runs as a task of its own, so that giving up on it never waits for it: a
    // connection it opens after we gave up is dropped with the task's result.
    auto [sender, receiver] = base::make_oneshot<LaneResult<LaneSocket>>();
    // The lambda captures nothing and takes its data as by-value parameters, since those are kept
    // in the coroutine frame while the lambda object is gone after this statement. The url is
    // copied because endpoint is still needed below for the password.
    asio::co_spawn(
        executor,
        [](asio::any_io_executor ex, std::string url, base::OneshotSender<LaneResult<LaneSocket>> tx) -> asio::awaitable<void> {
            auto opened = co_await tirzo_daemon::WebSocketClient::connect(ex, url);
            if (opened)
                tx.send(LaneSocket(std::move(*opened)));
            else
                tx.send(failure(kDaemonUnreachable));
        }(executor, endpoint.url, std::move(sender)),
        asio::detached);
    // waits.open limits the opening alone; the hello exchange below uses waits.frame.
    asio::steady_timer open_timer(executor, waits.open);
    // The race runs on a strand of its own: on the runtime's workers its branches would
    // cancel one another from two threads.
    auto race = base::on_own_strand(receiver.receive() || open_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto first = co_await std::move(race);
    // Index 1 is the timer branch, index 0 the oneshot. as_tuple hands the timer's error code back
    // as a value instead of throwing it.
    if (first.index() == 1) co_return failure(kDaemonDidNotAnswer);
    auto opened = std::get<0>(std::move(first));
    // An empty result means the opening task ended without sending anything; the check after it is
    // for an opening that reported its own error.
    if (!opened) co_return failure(kDaemonUnreachable);
    if (!*opened) co_return base::fail(std::move(opened->error()));
    LaneSocket socket = std::move(**opened);

    auto client_id = lane_receipts::new_client_id();
    // The client id is tested first, so no hello is sent without one. Either failure aborts the
    // socket and reads as a closed connection.
    if (!client_id || !co_await socket->send_text(lane_receipts::hello_frame(*client_id, endpoint.password.view()))) {
        socket->abort();
        co_return failure(kDaemonClosed);
    }
    for (;;) {
        bool timed_out = false;
        // The wait starts afresh for each frame, so waits.frame bounds the silence between frames
        // and not the whole exchange.
        WebSocketFrame frame = frame_of(co_await socket->receive(waits.frame), timed_out);
        if (timed_out) {
            socket->abort();
            co_return failure(kDaemonDidNotAccept);
        }
        switch (frame.kind) {
            case Kind::text:
                switch (lane_receipts::daemon_hello_status(parse_or_null(frame.data))) {
                    case lane_receipts::HelloStatus::Accepted: co_return socket;
                    case lane_receipts::HelloStatus::Refused: socket->abort(); co_return failure(kDaemonRefused);
                    // This break leaves the inner switch and the next one the outer, so an
                    // unrelated text frame just leads to another receive.
                    case lane_receipts::HelloStatus::NoAnswer: break;
                }
                break;
            case Kind::close:
            case Kind::lost: socket->abort(); co_return failure(kDaemonClosed);
            default: break;  // binary, ping, pong
        }
    }
}

// Sends one request and reads until the matching reply, a rejection, a close or a timeout. The
// socket is borrowed: it must outlive the call, and closing it is left to the caller on success
// and failure alike, as fetch_daemon_agent does.
asio::awaitable<LaneResult<Value>> daemon_round_trip(tirzo_daemon::WebSocketClient& socket, std::string request,
                                                     std::string reply_type, std::string request_id,
                                                     LaneFrameHandler on_frame, LaneWaits waits) {
    if (!co_await socket.send_text(std::move(request))) co_return failure(kDaemonClosed);
    for (;;) {
        bool timed_out = false;
        WebSocketFrame frame = frame_of(co_await socket.receive(waits.frame), timed_out);
        if (timed_out) co_return failure(kDaemonDidNotAnswer);
        if (frame.kind == Kind::close || frame.kind == Kind::lost) co_return failure(kDaemonClosed);
        if (frame.kind != Kind::text) continue;
        auto parsed = lane_receipts::parse_evidence_json(frame.data);
        if (!parsed) continue;
        // Rejection is tested before the match, and the match before the handler, so on_frame sees
        // neither the rejection nor the awaited reply. It gets the other text frames that parse,
        // as raw text and in order of arrival.
        if (is_hello_rejected(*parsed)) co_return failure(kDaemonRefused);
        if (const Value* payload = lane_receipts::match_session_response(*parsed, reply_type, request_id))
            co_return Value(*payload);
        if (on_frame) on_frame(frame.data);
    }
}

asio::awaitable<LaneResult<std::optional<lane_receipts::DaemonAgent>>> fetch_daemon_agent(LaneEndpoint endpoint,
                                                                                          std::string agent_id,
                                                                                          LaneWaits waits) {
    auto connected = co_await connect_lane_socket(std::move(endpoint), waits);
    if (!connected) co_return base::fail(std::move(connected.error()));
    LaneSocket socket = std::move(*connected);
    auto request_id = lane_receipts::new_rx_id();
    if (!request_id) {
        co_await socket->close(1000);
        co_return failure(kDaemonClosed);
    }
    auto payload = co_await daemon_round_trip(*socket, lane_receipts::fetch_agent_request(agent_id, *request_id),
                                              std::string(lane_receipts::kFetchAgentResponse), *request_id, nullptr,
                                              waits);
    // Closed before the payload is examined, so both outcomes pass through the close. The payload
    // is a copy of the reply and does not depend on the socket.
    co_await socket->close(1000);
    if (!payload) co_return base::fail(std::move(payload.error()));
    co_return lane_receipts::parse_fetch_agent_response(*payload);
}

std::shared_ptr<TimelineCell> new_timeline_cell(std::string agent_id) {
    return std::make_shared<TimelineCell>(std::in_place, std::move(agent_id));
}

// When locking reports an error, the guard is taken out of that error, so callers get access to
// the timeline either way and need no failure path.
TimelineCell::Guard lock_timeline(TimelineCell& cell) {
    auto locked = cell.lock();
    if (locked) return std::move(*locked);
    return std::move(locked.error()).into_inner();
}

// The handler shares ownership of the cell and locks it anew for each frame. It has the type that
// daemon_round_trip takes as on_frame, so frames arriving ahead of a reply can still reach the
// timeline.
LaneFrameHandler feed_lane_frame(std::shared_ptr<TimelineCell> cell) {
    return [cell = std::move(cell)](std::string_view text) {
        auto slot = lock_timeline(*cell);
        if (!slot->aborted) on_daemon_text_frame(slot->timeline, text);
    };
}

asio::awaitable<void> run_lane_reader(LaneSocket socket, std::shared_ptr<TimelineCell> cell) {
    for (;;) {
        auto wait = co_await socket->receive(std::chrono::hours(24));
        // Running out of time is no end here: a lane that stays quiet for a day simply starts
        // another wait.
        if (!wait && wait.error() == tirzo_daemon::ReceiveError::timed_out) continue;
        if (!wait || wait->kind == Kind::close || wait->kind == Kind::lost) break;
        if (wait->kind != Kind::text) continue;
        // Parsed outside the lock; applied under it, and only while the reader is not aborted.
        auto frame = lane_receipts::parse_evidence_json(wait->data);
        // The guard lives until the end of this loop pass, so it is released before the next
        // co_await. Testing aborted under the same lock as the update means no frame is applied
        // once the flag is set.
        auto slot = lock_timeline(*cell);
        if (slot->aborted) co_return;
        if (frame) route_session_message(slot->timeline, *frame);
    }
    {
        // The inner scope frees the lock before the socket is aborted. An aborted reader leaves
        // the timeline without an ended mark.
        auto slot = lock_timeline(*cell);
        if (!slot->aborted) mark_connection_ended(slot->timeline);
    }
    socket->abort();
}

void LaneReader::abort() {
    // The flag must be set before the socket is aborted. In the other order the reader could wake
    // on the lost connection and mark the timeline as ended before it saw the flag.
    if (cell_) lock_timeline(*cell_)->aborted = true;
    if (socket_) socket_->abort();
}

LaneReader start_lane_reader(base::Runtime& runtime, LaneSocket socket, std::shared_ptr<TimelineCell> cell) {
    // The task gets its own copies of both handles first; the originals are then moved into the
    // LaneReader, which uses them to stop the task.
    runtime.spawn(run_lane_reader(socket, cell));
    return LaneReader(std::move(socket), std::move(cell));
}

}  // namespace tirzo_lanes
