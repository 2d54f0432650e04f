#pragma once
// A stand-in for a project's agent runtime daemon: a WebSocket server on 127.0.0.1:0 (or
// [::1]:0), with a script that every accepted connection runs after its opening handshake.
//
//   support::FakeDaemon daemon;                               // records every frame
//   daemon.script({daemon_step::await_frames(1), daemon_step::send_text("hi"),
//                  daemon_step::close(4000, "x")});
//   ... connect to daemon.url() ...
//   ASSERT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
//
// After its script a connection goes on reading and recording (pings and the peer's close
// are answered as the WebSocket library answers them) until the peer closes or goes away.
// Its manners can be worse: never answering a close (ignore_close), no longer reading at
// all (stop_reading), flooding, dropping TCP mid-way, refusing TCP altogether, accepting TCP
// and never answering the opening handshake, or answering it with bytes of its own (raw).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct DaemonFrame {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data;                   // text and binary payloads, ping and pong data
    std::optional<std::uint16_t> code;  // close: none when the frame had no code
    std::string reason;
};

struct DaemonConnection {
    std::string target;  // the handshake's request target ("/ws")
    std::vector<std::pair<std::string, std::string>> headers;  // of the handshake, as sent
    std::vector<DaemonFrame> frames;  // in arrival order; a received close frame is the last
    bool ended = false;               // the connection is over (closed, dropped or lost)
    bool lost = false;                // it ended without a close frame from the peer
    std::size_t sent = 0;             // frames the flood step wrote out
    std::string raw;                  // Mode::raw: every byte received after the answer; read_slowly: what it read

    // The text and binary frames only.
    [[nodiscard]] std::vector<DaemonFrame> data_frames() const;
    [[nodiscard]] const DaemonFrame* close_frame() const;
};

// CONNECTIONS holds COUNT connections and every one has ended.
[[nodiscard]] bool all_ended(const std::vector<DaemonConnection>& connections, std::size_t count);

struct DaemonStep {
    enum class Kind { send_text, send_binary, send_ping, close, drop_tcp, await_frames, echo, ignore_close, pause, reply, send_pong, stop_reading, flood, read_slowly };
    Kind kind = Kind::echo;
    std::string data;
    std::optional<std::uint16_t> code;
    std::string reason;
    std::size_t count = 0;
    std::chrono::milliseconds wait{0};
    std::size_t limit = 0;  // read_slowly: stops reading after this many bytes (0: never)
};

namespace daemon_step {
DaemonStep send_text(std::string text);
DaemonStep send_binary(std::string bytes);
DaemonStep send_ping(std::string payload = {});
// An unasked-for pong, which a peer may send at any time.
DaemonStep send_pong(std::string payload = {});
// A close frame with this code and reason; then waits for the answer as the library does.
DaemonStep close(std::uint16_t code, std::string reason = {});
// A close frame with neither code nor reason.
DaemonStep close_without_code();
// Closes the TCP connection at once, no close frame.
DaemonStep drop_tcp();
// Reads (and records) until this connection holds COUNT text or binary frames in all.
DaemonStep await_frames(std::size_t count);
// From here on every text or binary frame is sent back as it came.
DaemonStep echo();
// From here on no frame is read (bytes are taken off the socket and dropped): a close is
// never answered and the socket stays open until the peer tears it down, which ends the
// connection as lost.
DaemonStep ignore_close();
// From here on the socket is never read again, not even by the kernel's reader: what the
// peer sends (its close included) stays in the buffers and its writes stall once they are
// full. Later steps still run; after the script the connection only watches for the peer to
// tear the socket down, which ends it as lost.
DaemonStep stop_reading();
// From here on the socket is read slowly: at most BYTES every WAIT, through a receive
// buffer of 256 KiB, kept in `raw` unparsed (no close is answered), until the peer ends the
// stream, which ends the connection as lost. A daemon that still takes what it is sent, only
// slower than it comes. With STOP_AFTER, it stops reading for good once it has taken that
// many bytes, and from then on only watches for the peer to tear the socket down.
DaemonStep read_slowly(std::size_t bytes, std::chrono::milliseconds wait, std::size_t stop_after = 0);
// Sends COUNT binary frames of BYTES, one after another (counted in `sent`).
DaemonStep flood(std::size_t count, std::string bytes);
DaemonStep pause(std::chrono::milliseconds wait);
// Reads (and records) the next text or binary frame and sends TEMPLATE with every
// "$requestId" replaced by that frame's message.requestId (empty when it has none or the
// frame is not JSON), as a daemon answers a request.
DaemonStep reply(std::string text_template);
// The same for the last text or binary frame already read (by await_frames, say).
DaemonStep reply_to_last(std::string text_template);
}  // namespace daemon_step

class FakeDaemon {
public:
    enum class Mode {
        serve,             // WebSocket server running the script
        refuse_tcp,        // the port is taken (bound, never listening): connects are refused
        silent_handshake,  // TCP accepted, the opening handshake never answered
        raw,               // the handshake answered with `raw` below, then only recording
    };
    // Mode::raw: "HTTP/1.1 101 Switching Protocols", Upgrade, Connection and the
    // Sec-WebSocket-Accept the request's key asks for (or a wrong one), then `headers` (each
    // line ending in CRLF), the empty line and `bytes` (frames written by hand). Everything
    // received afterwards is recorded in `raw` until the peer closes.
    struct RawAnswer {
        std::string headers;
        bool wrong_accept = false;
        std::string bytes;
    };
    struct Options {
        bool ipv6 = false;  // [::1] in place of 127.0.0.1; see ipv6_available()
        Mode mode = Mode::serve;
        RawAnswer raw;
    };

    FakeDaemon();
    explicit FakeDaemon(Options options);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Whether this machine can bind [::1].
    [[nodiscard]] static bool ipv6_available();

    [[nodiscard]] std::uint16_t port() const;
    // "127.0.0.1:<port>" or "[::1]:<port>"
    [[nodiscard]] std::string listen() const;
    // "ws://" + listen() + "/ws"
    [[nodiscard]] std::string url() const;

    // The script of connections accepted from now on.
    void script(std::vector<DaemonStep> steps);

    [[nodiscard]] std::vector<DaemonConnection> connections() const;
    // TCP connections accepted so far (handshakes or not).
    [[nodiscard]] std::size_t accepted() const;
    // Waits until PREDICATE holds for the connections, at most TIMEOUT.
    bool wait_until(const std::function<bool(const std::vector<DaemonConnection>&)>& predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace support
