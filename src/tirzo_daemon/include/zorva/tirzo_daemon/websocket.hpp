#pragma once
// A WebSocket client for the daemons' loopback endpoints, kept small so that nothing else
// needs the WebSocket library's headers.
//
//   auto client = co_await WebSocketClient::connect(executor, "ws://127.0.0.1:41234/ws");
//   if (!client) ...                                   // unreachable, or the handshake failed
//   co_await (*client)->send_text(R"({"type":"hello"})");
//   auto frame = co_await (*client)->receive(std::chrono::seconds(5));
//   if (frame && frame->kind == WebSocketFrame::Kind::text) ...
//   co_await (*client)->close(1000, "bye");              // the handshake ends in the background
//
// Frames the peer sends are read in the background (pings are answered there) and wait in
// arrival order until they are received; reading stops when the peer's close frame or the
// end of the stream has been queued. Every operation may be called from any thread or
// coroutine, one send at a time (a send waits for the one before it).
//
// Sending without waiting: post_text and post_binary queue a frame behind the frames
// posted before it and return at once; unsent_bytes() tells how much is still to go out
// and wait_sent() wakes when some of it went (or failed). A close goes out after every
// frame posted before it.
//
// Limits: a message larger than max_message_bytes ends the connection as lost. Reading
// pauses while the frames waiting to be received hold max_inbox_bytes or more (the peer's
// writes then stall in TCP, as they would against any slow reader); a ping or pong that
// arrives then is answered but not queued. A close reason is cut to 123 bytes on a
// character boundary (a close frame cannot carry more). After our own close the socket is
// torn down, answered or not, once two seconds pass in which no frame posted before it went
// out and the peer acknowledged less than 64 KiB of what waited for it (or than all of it,
// when less waited; a close the peer does not answer is given the same two seconds); a
// socket torn down while the peer has not taken all we wrote is reset, so nothing lingers
// behind a peer that stopped reading. An opening handshake whose answer names an extension
// or a subprotocol fails (we ask for neither).
//
// Waits that race operations run on strands of their own, so a client may be used from
// any executor, the runtime's pool of workers included.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

namespace tirzo_daemon {

struct WebSocketFrame {
    enum class Kind { text, binary, ping, pong, close, lost };
    Kind kind = Kind::text;
    std::string data;                   // text, binary, ping and pong payloads
    std::optional<std::uint16_t> code;  // close: the peer's code; none when its frame had none
    std::string reason;                 // close: the peer's reason
};
// `lost`: the stream ended or failed (a too large message included) without a close frame.
// `close` and `lost` are the last frames of a connection.

enum class ReceiveError {
    timed_out,  // nothing arrived within the wait; the connection goes on
    ended,      // the last frame (close or lost) was already received
};

struct WebSocketOptions {
    std::size_t max_message_bytes = std::size_t{64} << 20;
    // What the frames waiting to be received may hold before reading pauses (each frame
    // counts its payload and 64 bytes).
    std::size_t max_inbox_bytes = std::size_t{16} << 20;
};

// The longest close reason a close frame carries.
inline constexpr std::size_t kMaxCloseReasonBytes = 123;
// REASON cut to at most 123 bytes, never inside a UTF-8 sequence.
[[nodiscard]] std::string cut_close_reason(std::string_view reason);

class WebSocketClient {
public:
    // Opens the connection: TCP to the URL's loopback address, then the standard opening
    // handshake, with no headers of our own. The error is a short description for logs.
    [[nodiscard]] static boost::asio::awaitable<base::Result<std::shared_ptr<WebSocketClient>, std::string>> connect(
        boost::asio::any_io_executor executor, std::string_view url, WebSocketOptions options = {});

    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // False when the frame could not be written (the connection is then lost).
    [[nodiscard]] boost::asio::awaitable<bool> send_text(std::string text);
    // The same for a text that holds a secret: our copy is wiped once it is written.
    [[nodiscard]] boost::asio::awaitable<bool> send_text(base::SecureString text);
    [[nodiscard]] boost::asio::awaitable<bool> send_binary(std::string bytes);
    [[nodiscard]] boost::asio::awaitable<bool> send_ping(std::string payload = {});

    // Queue a frame behind those posted before it and return at once; false once a close
    // has been asked for or a posted frame failed (the connection is then lost).
    bool post_text(std::string text);
    bool post_text(base::SecureString text);  // our copy is wiped once written
    bool post_binary(std::string bytes);
    // Payload bytes of posted frames not yet written out.
    [[nodiscard]] std::size_t unsent_bytes() const;
    // A posted frame could not be written.
    [[nodiscard]] bool send_failed() const;
    // Returns after a posted frame went out or failed since the last call (or at once when
    // one did meanwhile); a hint, so look at unsent_bytes() and send_failed() again.
    [[nodiscard]] boost::asio::awaitable<void> wait_sent();
    // Returns once send_failed(); for a waiter with nothing more to hand over, which has no
    // use for hearing of every frame that went out.
    [[nodiscard]] boost::asio::awaitable<void> wait_send_failed();

    // The next frame, waiting at most WAIT for one.
    [[nodiscard]] boost::asio::awaitable<base::Result<WebSocketFrame, ReceiveError>> receive(
        std::chrono::steady_clock::duration wait);
    // The next frame when one is waiting; never waits.
    [[nodiscard]] std::optional<WebSocketFrame> try_receive();
    // Whether a frame is waiting (or the connection has ended).
    [[nodiscard]] bool readable() const;
    // Returns once readable(); takes nothing, so cancelling it loses no frame.
    [[nodiscard]] boost::asio::awaitable<void> wait_readable();

    // Starts the closing handshake and returns at once: the close frame (no code: an empty
    // one; the reason is cut as above) goes out after any send under way and every posted
    // frame, the peer's answer is waited for in the background, and the socket is torn down
    // as said above, answered or not (frames still unsent then are lost).
    // Nothing can be sent afterwards. The client may be dropped right away.
    [[nodiscard]] boost::asio::awaitable<void> close(std::optional<std::uint16_t> code, std::string reason = {});
    // Tears the socket down at once, without a close frame. Dropping the last reference to
    // a client that is not closing does the same.
    void abort();

    struct Impl;

private:
    explicit WebSocketClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tirzo_daemon
