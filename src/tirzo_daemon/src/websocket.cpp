// The only file that includes the WebSocket library.
#include "zorva/tirzo_daemon/websocket.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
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
}  // namespace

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
    websocket::stream<beast::tcp_stream> ws;
    WebSocketOptions options;
    base::AsyncMutex write_mutex;  // one data or control frame written at a time
    asio::steady_timer close_timer;
    bool closing = false;  // strand only: our close frame is on its way, or the socket is gone

    mutable std::mutex mutex;  // the inbox and its flags
    std::deque<WebSocketFrame> inbox;
    bool last_queued = false;
    bool last_taken = false;
    detail::Wakeup wakeup;

    void push(WebSocketFrame frame) {
        bool last = frame.kind == WebSocketFrame::Kind::close || frame.kind == WebSocketFrame::Kind::lost;
        {
            std::lock_guard lock(mutex);
            if (last_queued) return;
            inbox.push_back(std::move(frame));
            last_queued = last;
        }
        wakeup.notify();
    }

    // Strand only.
    void tear_down() {
        closing = true;
        close_timer.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
        beast::flat_buffer buffer;
        for (;;) {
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
        auto [handshake_error] = co_await impl->ws.async_handshake(target.endpoint.text(), target.path, kTuple);
        if (handshake_error) {
            impl->tear_down();
            co_return base::fail("handshake: " + handshake_error.message());
        }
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

    // Strand only. Starts the close; the handshake runs in a coroutine of its own.
    void start_close(std::optional<std::uint16_t> code, std::string reason) {
        if (closing) return;
        closing = true;
        // The grace starts now, before a stuck write can hold us up.
        close_timer.expires_after(kCloseGrace);
        close_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->tear_down();
        });
        websocket::close_reason frame;
        if (code) {
            frame.code = *code;
            frame.reason = cut_close_reason(reason);
        }
        asio::co_spawn(strand, closing_handshake(shared_from_this(), std::move(frame)), asio::detached);
    }

    static asio::awaitable<void> closing_handshake(std::shared_ptr<Impl> self, websocket::close_reason frame) {
        auto lock = co_await self->write_mutex.lock();
        (void)co_await self->ws.async_close(frame, kTuple);
        self->tear_down();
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
}

void WebSocketClient::abort() {
    asio::post(impl_->strand, [impl = impl_] { impl->tear_down(); });
}

std::optional<WebSocketFrame> WebSocketClient::try_receive() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->inbox.empty()) return std::nullopt;
    WebSocketFrame frame = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    if (frame.kind == WebSocketFrame::Kind::close || frame.kind == WebSocketFrame::Kind::lost) impl_->last_taken = true;
    return frame;
}

bool WebSocketClient::readable() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->inbox.empty() || impl_->last_taken;
}

asio::awaitable<void> WebSocketClient::wait_readable() {
    while (!readable()) co_await impl_->wakeup.wait();
}

asio::awaitable<base::Result<WebSocketFrame, ReceiveError>> WebSocketClient::receive(
    std::chrono::steady_clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    for (;;) {
        if (auto frame = try_receive()) co_return std::move(*frame);
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->last_taken) co_return base::fail(ReceiveError::ended);
        }
        if (std::chrono::steady_clock::now() >= timer.expiry()) co_return base::fail(ReceiveError::timed_out);
        auto woke = co_await (impl_->wakeup.wait() || timer.async_wait(kTuple));
        if (woke.index() == 1) {
            if (auto frame = try_receive()) co_return std::move(*frame);
            co_return base::fail(ReceiveError::timed_out);
        }
    }
}

}  // namespace tirzo_daemon
