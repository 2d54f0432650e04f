// The only file that includes the WebSocket library.
#include "zorva/tirzo_daemon/websocket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "zorva/base/own_strand.hpp"
#include "tcp_progress.hpp"
#include "wakeup.hpp"
#include "zorva/base/async_mutex.hpp"
#include "zorva/tirzo_daemon/endpoint.hpp"

namespace tirzo_daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a closing handshake may take, ours or the peer's, before the socket goes.
constexpr auto kCloseGrace = 2s;
// What a peer must take of what waits for it in a whole grace to earn another: a peer that
// stopped reading still takes a few bytes now and then, as its kernel squeezes its full
// receive buffer.
constexpr std::int64_t kLeastProgress = 64 * 1024;

// A coroutine that awaited work on a client's strand is resumed inside it; this moves it
// back to its own executor, so that what it does next (delivering to a page that may block)
// never holds up the client's reads.
asio::awaitable<void> leave_strand() { co_await asio::post(asio::use_awaitable); }

// A socket read or write handler marked as the continuation of the work that started it.
// The kernel mostly takes or gives the bytes at once; the runtime then queues the handler on
// the worker that started the operation, where it runs next, instead of waking an idle
// worker for it (a wake-up that costs far more than the write on a loaded or virtual
// machine, once per frame). Everything else about the handler is its own.
template <class Handler>
struct ContinuingHandler {
    Handler handler;

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

template <class Handler>
ContinuingHandler<std::decay_t<Handler>> continuing(Handler&& handler) {
    return {std::forward<Handler>(handler)};
}

// The stream under the WebSocket. Its reads and writes go to the socket as continuations
// (above). The library ends a connection it fails (a frame that breaks the protocol) by
// reading until the peer ends the stream, with no time limit of its own; this teardown is
// bounded by the close grace, after which the socket goes.
class DaemonStream : public beast::tcp_stream {
public:
    explicit DaemonStream(const asio::strand<asio::any_io_executor>& strand)
        : beast::tcp_stream(strand), teardown_timer(strand) {}
    asio::steady_timer teardown_timer;
    // Asked when the library would drop the connection at once (its closing handshake timed
    // out): true when the client's own close grace has that in hand instead.
    std::function<bool()> grace_takes_over;

    // The library hands these its own handlers, never a completion token; the stream sets
    // no time limit of its own, so there is nothing of the base's to keep.
    template <class MutableBufferSequence, class ReadHandler>
    void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        socket().async_read_some(buffers, continuing(std::forward<ReadHandler>(handler)));
    }
    template <class ConstBufferSequence, class WriteHandler>
    void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        socket().async_write_some(buffers, continuing(std::forward<WriteHandler>(handler)));
    }
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, DaemonStream& stream, TeardownHandler&& handler) {
    stream.teardown_timer.expires_after(kCloseGrace);
    stream.teardown_timer.async_wait([&socket = stream.socket()](beast::error_code ec) {
        beast::error_code ignored;
        if (!ec) socket.close(ignored);
    });
    websocket::async_teardown(role, stream.socket(), std::forward<TeardownHandler>(handler));
}

[[maybe_unused]] void teardown(beast::role_type role, DaemonStream& stream, beast::error_code& ec) {
    websocket::teardown(role, stream.socket(), ec);
}

// How the library drops the connection. During a close of ours its own limit runs beside
// our grace and would close the socket plainly, whatever still waits for the peer; the kernel
// would then go on offering those bytes, and the end of the stream behind them, to a peer
// that stopped reading, which would see the connection open for minutes. The grace decides
// instead: a reset for a peer that stopped taking bytes, more time for one still taking them.
void beast_close_socket(DaemonStream& stream) {
    if (stream.grace_takes_over && stream.grace_takes_over()) return;
    beast::error_code ignored;
    stream.socket().close(ignored);
}
}  // namespace

}  // namespace tirzo_daemon

// A continuing handler has its handler's executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, tirzo_daemon::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const tirzo_daemon::ContinuingHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const tirzo_daemon::ContinuingHandler<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

namespace tirzo_daemon {

std::string cut_close_reason(std::string_view reason) {
    if (reason.size() <= kMaxCloseReasonBytes) return std::string(reason);
    std::size_t end = kMaxCloseReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    return std::string(reason.substr(0, end));
}

struct WebSocketClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, WebSocketOptions options)
        : strand(asio::make_strand(executor)), ws(strand), options(options), close_timer(strand) {}

    asio::strand<asio::any_io_executor> strand;
    websocket::stream<DaemonStream> ws;
    WebSocketOptions options;
    base::AsyncMutex write_mutex;  // one data or control frame written at a time
    asio::steady_timer close_timer;
    bool closing = false;    // strand only: our close frame is on its way, or the socket is gone
    bool torn_down = false;  // strand only
    bool library_gave_up = false;  // strand only: the library's closing handshake timed out
    std::chrono::steady_clock::time_point grace_from{};  // strand only: when the close grace last started
    std::int64_t taken_at_arm = 0;    // strand only: taken_by_peer() then
    std::int64_t waiting_at_arm = 0;  // strand only: unacknowledged() then

    // A frame posted to go out; a secret text is wiped once written.
    struct Outgoing {
        bool text = true;
        std::variant<std::string, base::SecureString> payload;
        [[nodiscard]] asio::const_buffer buffer() const {
            if (const auto* plain = std::get_if<std::string>(&payload)) return asio::buffer(*plain);
            const auto& secret = std::get<base::SecureString>(payload);
            return asio::buffer(secret.data(), secret.size());
        }
    };

    mutable std::mutex mutex;  // the inbox, the outbox and their flags
    std::deque<WebSocketFrame> inbox;
    std::size_t inbox_bytes = 0;
    bool last_queued = false;
    bool last_taken = false;
    detail::Wakeup wakeup;  // a frame was queued
    detail::Wakeup room;    // the inbox dropped below its bound, or the socket went

    std::deque<Outgoing> outbox;
    std::size_t unsent = 0;        // payload bytes of the outbox and of the frame being written
    bool writer_running = false;   // write_loop owns the outbox
    bool close_asked = false;      // nothing more is posted or sent
    bool post_failed = false;
    std::optional<websocket::close_reason> pending_close;  // goes out after the outbox
    detail::Wakeup sent;
    detail::Wakeup failed;  // post_failed was set

    static std::size_t cost(const WebSocketFrame& frame) { return frame.data.size() + frame.reason.size() + 64; }

    bool inbox_full() const {
        std::lock_guard lock(mutex);
        return inbox_bytes >= options.max_inbox_bytes;
    }

    void push(WebSocketFrame frame) {
        bool last = frame.kind == WebSocketFrame::Kind::close || frame.kind == WebSocketFrame::Kind::lost;
        {
            std::lock_guard lock(mutex);
            if (last_queued) return;
            // Pings and pongs carry nothing anyone waits for: over the bound they are dropped
            // rather than let a flood of them grow the inbox inside one read.
            if (!last && inbox_bytes >= options.max_inbox_bytes &&
                (frame.kind == WebSocketFrame::Kind::ping || frame.kind == WebSocketFrame::Kind::pong))
                return;
            inbox_bytes += cost(frame);
            inbox.push_back(std::move(frame));
            last_queued = last;
        }
        wakeup.notify();
    }

    // Any thread. The oldest frame of the inbox, when one waits.
    std::optional<WebSocketFrame> take() {
        std::optional<WebSocketFrame> frame;
        bool had_room = true;
        {
            std::lock_guard lock(mutex);
            if (inbox.empty()) return std::nullopt;
            frame.emplace(std::move(inbox.front()));
            inbox.pop_front();
            had_room = inbox_bytes < options.max_inbox_bytes;
            inbox_bytes -= cost(*frame);
            if (frame->kind == WebSocketFrame::Kind::close || frame->kind == WebSocketFrame::Kind::lost)
                last_taken = true;
        }
        if (!had_room) room.notify();  // a paused read may go on
        return frame;
    }

    // The next frame, waiting at most WAIT for one.
    static asio::awaitable<base::Result<WebSocketFrame, ReceiveError>> receive_within(
        std::shared_ptr<Impl> self, std::chrono::steady_clock::duration wait) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(wait);
        for (;;) {
            if (auto frame = self->take()) co_return std::move(*frame);
            {
                std::lock_guard lock(self->mutex);
                if (self->last_taken) co_return base::fail(ReceiveError::ended);
            }
            if (std::chrono::steady_clock::now() >= timer.expiry()) co_return base::fail(ReceiveError::timed_out);
            auto woke = co_await (self->wakeup.wait() || timer.async_wait(kTuple));
            if (woke.index() == 1) {
                if (auto frame = self->take()) co_return std::move(*frame);
                co_return base::fail(ReceiveError::timed_out);
            }
        }
    }

    // Strand only. When the peer has not taken what we wrote (bytes still wait in the
    // socket's send queue: it stopped reading), the connection is reset, so that no
    // orphaned socket lingers behind it; otherwise the peer reads to the end of the stream.
    void tear_down() {
        closing = true;
        if (torn_down) return;
        torn_down = true;
        close_timer.cancel();
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        if (unacknowledged() > 0) {
            socket.set_option(tcp::socket::linger(true, 0), ignored);
        } else {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        beast::get_lowest_layer(ws).close();
        room.notify();
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
        beast::flat_buffer buffer;
        for (;;) {
            while (self->inbox_full() && !self->torn_down) co_await self->room.wait();
            if (self->torn_down) {
                self->push(WebSocketFrame{.kind = WebSocketFrame::Kind::lost});
                co_return;
            }
            auto [ec, size] = co_await self->ws.async_read(buffer, kTuple);
            if (ec) {
                if (ec == websocket::error::closed) {
                    self->push(self->close_frame());  // normally queued already, by the callback
                } else {
                    self->push(WebSocketFrame{.kind = WebSocketFrame::Kind::lost});
                }
                co_return;
            }
            WebSocketFrame frame{.kind = self->ws.got_text() ? WebSocketFrame::Kind::text : WebSocketFrame::Kind::binary,
                                 .data = beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            self->push(std::move(frame));
        }
    }

    WebSocketFrame close_frame() const {
        const websocket::close_reason& reason = ws.reason();
        WebSocketFrame frame{.kind = WebSocketFrame::Kind::close};
        if (reason.code != websocket::close_code::none) frame.code = static_cast<std::uint16_t>(reason.code);
        frame.reason = std::string(reason.reason.data(), reason.reason.size());
        return frame;
    }

    // A coroutine of its own, its arguments in its frame (a lambda's captures would not
    // outlive the spawn).
    static asio::awaitable<base::Result<void, std::string>> open(std::shared_ptr<Impl> impl, LoopbackUrl target) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(target.endpoint.address, ec);
        if (ec) co_return base::fail(std::string("not a loopback WebSocket address"));
        auto& socket = beast::get_lowest_layer(impl->ws);
        auto [connect_error] = co_await socket.async_connect(tcp::endpoint(address, target.endpoint.port), kTuple);
        if (connect_error) co_return base::fail("connect: " + connect_error.message());
        // The library's own client limits for the opening handshake.
        impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        impl->ws.read_message_max(impl->options.max_message_bytes);
        // A frame of up to 64 KiB is masked and written in one piece (the default would
        // split a 4 KiB frame and its header into two writes).
        impl->ws.write_buffer_bytes(64 * 1024);
        websocket::response_type answer;
        auto [handshake_error] =
            co_await impl->ws.async_handshake(answer, target.endpoint.text(), target.path, kTuple);
        if (handshake_error) {
            impl->tear_down();
            co_return base::fail("handshake: " + handshake_error.message());
        }
        // We offer no extension and ask for no subprotocol, so an answer that names one
        // fails the connection (RFC 6455, 4.1) before anything is sent.
        if (answer.count(beast::http::field::sec_websocket_extensions) != 0 ||
            answer.count(beast::http::field::sec_websocket_protocol) != 0) {
            impl->tear_down();
            co_return base::fail(std::string("handshake: an extension or subprotocol we did not ask for"));
        }
        impl->ws.next_layer().grace_takes_over = [raw = impl.get()] {
            if (!raw->closing || raw->torn_down) return false;
            raw->library_gave_up = true;
            return true;
        };
        // Once open: no idle limit, and a closing handshake of either side is bounded.
        websocket::stream_base::timeout open_limits{};
        open_limits.handshake_timeout = kCloseGrace;
        open_limits.idle_timeout = websocket::stream_base::none();
        open_limits.keep_alive_pings = false;
        impl->ws.set_option(open_limits);
        // Pings are answered by the library; pings, pongs and the peer's close are
        // queued here as they arrive (the close before the library's own teardown).
        impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
            switch (kind) {
                case websocket::frame_type::ping:
                    raw->push({.kind = WebSocketFrame::Kind::ping, .data = std::string(payload)});
                    break;
                case websocket::frame_type::pong:
                    raw->push({.kind = WebSocketFrame::Kind::pong, .data = std::string(payload)});
                    break;
                case websocket::frame_type::close:
                    raw->push(raw->close_frame());
                    break;
            }
        });
        asio::co_spawn(impl->strand, Impl::read_loop(impl), asio::detached);
        co_return base::Result<void, std::string>{};
    }

    asio::awaitable<bool> write(asio::const_buffer payload, bool text) {
        auto lock = co_await write_mutex.lock();
        if (closing) co_return false;
        ws.text(text);
        auto [ec, size] = co_await ws.async_write(payload, kTuple);
        co_return !ec;
    }

    asio::awaitable<bool> ping(std::string payload) {
        auto lock = co_await write_mutex.lock();
        if (closing) co_return false;
        if (payload.size() > 125) payload.resize(125);
        auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
        co_return !ec;
    }

    // Any thread.
    bool post(Outgoing frame) {
        const std::size_t size = frame.buffer().size();
        bool start = false;
        {
            std::lock_guard lock(mutex);
            if (close_asked || post_failed) return false;
            outbox.push_back(std::move(frame));
            unsent += size;
            start = !std::exchange(writer_running, true);
        }
        if (start) asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
        return true;
    }

    // Writes the outbox in order, then the close asked for once the outbox is empty; ends
    // when there is nothing left to write.
    static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            std::optional<Outgoing> frame;
            std::optional<websocket::close_reason> close;
            {
                std::lock_guard lock(self->mutex);
                if (!self->outbox.empty()) {
                    frame.emplace(std::move(self->outbox.front()));
                    self->outbox.pop_front();
                } else if (self->pending_close) {
                    close = std::move(self->pending_close);
                    self->pending_close.reset();
                } else {
                    self->writer_running = false;
                    co_return;
                }
            }
            if (close) {
                auto lock = co_await self->write_mutex.lock();
                (void)co_await self->ws.async_close(*close, kTuple);
                {
                    std::lock_guard guard(self->mutex);
                    self->writer_running = false;
                }
                self->tear_down();
                co_return;
            }
            const std::size_t size = frame->buffer().size();
            boost::system::error_code ec;
            {
                auto lock = co_await self->write_mutex.lock();
                self->ws.text(frame->text);
                auto [write_error, written] = co_await self->ws.async_write(frame->buffer(), kTuple);
                ec = write_error;
            }
            frame.reset();  // a secret is wiped here
            // Frames posted before a close still go out while they go out at all.
            if (!ec && self->closing && !self->torn_down) self->restart_grace();
            {
                std::lock_guard lock(self->mutex);
                self->unsent -= size;
                if (ec) {
                    self->post_failed = true;
                    self->unsent = 0;
                    self->outbox.clear();
                }
            }
            self->sent.notify();
            if (ec) self->failed.notify();
        }
    }

    // Strand only. Bytes written to the socket that the peer has not acknowledged yet.
    int unacknowledged() {
        auto& socket = beast::get_lowest_layer(ws).socket();
        int bytes = 0;
        if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0) return 0;
        return bytes;
    }

    // Strand only. A count that grows as the peer takes what we wrote: the bytes it
    // acknowledged, or, where the kernel does not say, less what still waits for it (which
    // misses what the peer took while we wrote more).
    std::int64_t taken_by_peer() {
        auto& socket = beast::get_lowest_layer(ws).socket();
        if (socket.is_open())
            if (auto acked = detail::bytes_acknowledged(socket.native_handle())) return static_cast<std::int64_t>(*acked);
        return -static_cast<std::int64_t>(unacknowledged());
    }

    // Strand only. The grace runs two seconds from the close, and again from every frame
    // posted before it that goes out. When it runs out, the socket goes if the peer took
    // (next to) nothing of what we wrote meanwhile (it stopped reading), or if nothing waits
    // for it and nothing of ours is left to write (the close went unanswered); a peer that is
    // still taking bytes (while we write more of a large frame, too), or frames we have not
    // got to writing yet (a loaded machine), earn another period.
    void arm_close_timer() {
        restart_grace();
        wait_out_grace();
    }

    // Strand only. The grace starts again from now. The timer is left as it is (moving it
    // for every frame that goes out would cost a cancelled wait a frame); when it runs out it
    // finds the later start and waits out the rest.
    void restart_grace() {
        grace_from = std::chrono::steady_clock::now();
        taken_at_arm = taken_by_peer();
        waiting_at_arm = unacknowledged();
    }

    // Strand only.
    void wait_out_grace() {
        close_timer.expires_at(grace_from + kCloseGrace);
        close_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->torn_down) return;
            if (self->grace_from + kCloseGrace > std::chrono::steady_clock::now()) return self->wait_out_grace();
            bool ours_left = false;
            {
                std::lock_guard lock(self->mutex);
                ours_left = self->writer_running;
            }
            const std::int64_t taken = self->taken_by_peer() - self->taken_at_arm;
            const bool peer_took_some =
                taken > 0 && taken >= std::min<std::int64_t>(kLeastProgress, self->waiting_at_arm);
            const bool nothing_waits = self->unacknowledged() == 0;
            // The library gave up waiting for the peer's answer to our close: nothing of ours
            // is left to write but that.
            const bool ours_to_write = ours_left && !self->library_gave_up;
            if (peer_took_some || (nothing_waits && ours_to_write)) return self->arm_close_timer();
            self->tear_down();
        });
    }

    // Strand only. Starts the close; the frame goes out after the outbox.
    void start_close(std::optional<std::uint16_t> code, std::string reason) {
        if (closing) return;
        closing = true;
        // The grace starts now, before a stuck write can hold us up.
        arm_close_timer();
        websocket::close_reason frame;
        if (code) {
            frame.code = *code;
            frame.reason = cut_close_reason(reason);
        }
        bool start = false;
        {
            std::lock_guard lock(mutex);
            close_asked = true;
            pending_close = std::move(frame);
            start = !std::exchange(writer_running, true);
        }
        if (start) asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
    }
};

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
    // A closing handshake under way keeps its grace; anything else ends now.
    asio::post(impl_->strand, [impl = impl_] {
        if (!impl->closing) impl->tear_down();
    });
}

asio::awaitable<base::Result<std::shared_ptr<WebSocketClient>, std::string>> WebSocketClient::connect(
    asio::any_io_executor executor, std::string_view url, WebSocketOptions options) {
    auto parsed = parse_loopback_ws_url(url);
    if (!parsed) co_return base::fail(std::string("not a loopback WebSocket address"));
    auto impl = std::make_shared<Impl>(executor, options);
    auto opened = co_await asio::co_spawn(impl->strand, Impl::open(impl, std::move(*parsed)), asio::use_awaitable);
    co_await leave_strand();
    if (!opened) co_return base::fail(std::move(opened.error()));
    co_return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

// The payloads stay in these frames until the write is over.
asio::awaitable<bool> WebSocketClient::send_text(std::string text) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(asio::buffer(text), true), asio::use_awaitable);
}

asio::awaitable<bool> WebSocketClient::send_text(base::SecureString text) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(asio::buffer(text.data(), text.size()), true),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocketClient::send_binary(std::string bytes) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(asio::buffer(bytes), false), asio::use_awaitable);
}

asio::awaitable<bool> WebSocketClient::send_ping(std::string payload) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->ping(std::move(payload)), asio::use_awaitable);
}

asio::awaitable<void> WebSocketClient::close(std::optional<std::uint16_t> code, std::string reason) {
    auto impl = impl_;
    co_await asio::co_spawn(
        impl->strand,
        [](std::shared_ptr<Impl> impl, std::optional<std::uint16_t> code, std::string reason) -> asio::awaitable<void> {
            impl->start_close(code, std::move(reason));
            co_return;
        }(impl, code, std::move(reason)),
        asio::use_awaitable);
    co_await leave_strand();
}

void WebSocketClient::abort() {
    asio::post(impl_->strand, [impl = impl_] { impl->tear_down(); });
}

bool WebSocketClient::post_text(std::string text) {
    return impl_->post({.text = true, .payload = std::move(text)});
}

bool WebSocketClient::post_text(base::SecureString text) {
    return impl_->post({.text = true, .payload = std::move(text)});
}

bool WebSocketClient::post_binary(std::string bytes) {
    return impl_->post({.text = false, .payload = std::move(bytes)});
}

std::size_t WebSocketClient::unsent_bytes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unsent;
}

bool WebSocketClient::send_failed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->post_failed;
}

asio::awaitable<void> WebSocketClient::wait_sent() { co_await impl_->sent.wait(); }

asio::awaitable<void> WebSocketClient::wait_send_failed() {
    while (!send_failed()) co_await impl_->failed.wait();
}

std::optional<WebSocketFrame> WebSocketClient::try_receive() { return impl_->take(); }

bool WebSocketClient::readable() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->inbox.empty() || impl_->last_taken;
}

asio::awaitable<void> WebSocketClient::wait_readable() {
    while (!readable()) co_await impl_->wakeup.wait();
}

asio::awaitable<base::Result<WebSocketFrame, ReceiveError>> WebSocketClient::receive(
    std::chrono::steady_clock::duration wait) {
    // The wait races the inbox against a timer, so it runs on a strand of its own.
    co_return co_await base::on_own_strand(Impl::receive_within(impl_, wait));
}

}  // namespace tirzo_daemon
