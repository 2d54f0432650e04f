/*
 * Plays a scripted WebSocket peer on a loopback port, so a test can put its client through
 * replies, floods, stalls, malformed handshakes and refused connections, then inspect what the
 * client sent. Outside the refusing mode, the constructor binds a port and starts one thread on
 * which the accept loop and the sessions run as coroutines. A normal session works through its own
 * copy of the script, then keeps reading until the connection ends. What it sees goes into records
 * shared under a mutex with the test's thread, which can copy them or block in wait_until. The
 * script has to be set before the client connects.
 */
#include "support/fake_daemon.hpp"

#include "zorva/base/json.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "zorva/base/json.hpp"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Makes asynchronous calls hand back their error code as a value, so a session can record a broken
// connection as ended instead of being unwound by an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// Pings, pongs and closes are left out, so the counts that scripts wait for depend on text and
// binary messages alone.
std::vector<DaemonFrame> DaemonConnection::data_frames() const {
    std::vector<DaemonFrame> out;
    for (const auto& frame : frames)
        if (frame.kind == DaemonFrame::Kind::text || frame.kind == DaemonFrame::Kind::binary) out.push_back(frame);
    return out;
}

// A close can only be the last frame, because reading stops once it is recorded. The pointer
// refers into this object's frames and is valid only while they are unchanged; null means no close
// was recorded.
const DaemonFrame* DaemonConnection::close_frame() const {
    return !frames.empty() && frames.back().kind == DaemonFrame::Kind::close ? &frames.back() : nullptr;
}

// The number of connections must match exactly: with count 1, a client that reconnected and left
// two records gives false even if both have ended.
bool all_ended(const std::vector<DaemonConnection>& connections, std::size_t count) {
    if (connections.size() != count) return false;
    for (const auto& connection : connections)
        if (!connection.ended) return false;
    return true;
}

namespace daemon_step {
DaemonStep send_text(std::string text) { return {.kind = DaemonStep::Kind::send_text, .data = std::move(text)}; }
DaemonStep send_binary(std::string bytes) { return {.kind = DaemonStep::Kind::send_binary, .data = std::move(bytes)}; }
DaemonStep send_ping(std::string payload) { return {.kind = DaemonStep::Kind::send_ping, .data = std::move(payload)}; }
DaemonStep send_pong(std::string payload) { return {.kind = DaemonStep::Kind::send_pong, .data = std::move(payload)}; }
// A reason travels only together with a code; the session ignores the reason when the code is
// unset.
DaemonStep close(std::uint16_t code, std::string reason) {
    return {.kind = DaemonStep::Kind::close, .code = code, .reason = std::move(reason)};
}
DaemonStep close_without_code() { return {.kind = DaemonStep::Kind::close}; }
DaemonStep drop_tcp() { return {.kind = DaemonStep::Kind::drop_tcp}; }
DaemonStep await_frames(std::size_t count) { return {.kind = DaemonStep::Kind::await_frames, .count = count}; }
DaemonStep echo() { return {.kind = DaemonStep::Kind::echo}; }
DaemonStep ignore_close() { return {.kind = DaemonStep::Kind::ignore_close}; }
DaemonStep stop_reading() { return {.kind = DaemonStep::Kind::stop_reading}; }
// The data is one message and count is how many times it is sent, so the total is their product.
DaemonStep flood(std::size_t count, std::string bytes) {
    return {.kind = DaemonStep::Kind::flood, .data = std::move(bytes), .count = count};
}
// Here count is the most bytes taken per read and limit the total after which reading stops; a
// limit of 0 means no end. The byte count must be above zero, as a read into an empty buffer
// finishes at once and would never notice the peer leaving.
DaemonStep read_slowly(std::size_t bytes, std::chrono::milliseconds wait, std::size_t stop_after) {
    return {.kind = DaemonStep::Kind::read_slowly, .count = bytes, .wait = wait, .limit = stop_after};
}
DaemonStep pause(std::chrono::milliseconds wait) { return {.kind = DaemonStep::Kind::pause, .wait = wait}; }
// A count of 1 makes the step wait for a data frame newer than those already recorded.
DaemonStep reply(std::string text_template) {
    return {.kind = DaemonStep::Kind::reply, .data = std::move(text_template), .count = 1};
}
// A count of 0 answers the newest data frame already recorded, waiting only if there is none yet.
DaemonStep reply_to_last(std::string text_template) {
    return {.kind = DaemonStep::Kind::reply, .data = std::move(text_template), .count = 0};
}
}  // namespace daemon_step

namespace {
// TEMPLATE with "$requestId" replaced by REQUEST's message.requestId.
std::string answer_to(const std::string& request, std::string text) {
    std::string id;
    if (auto parsed = base::json::parse(request)) {
        const base::json::Value* message = parsed->find("message");
        const base::json::Value* rid = message ? message->find("requestId") : nullptr;
        if (rid && rid->is_string()) id = rid->as_string();
    }
    const std::string marker = "$requestId";
    // The search resumes behind the inserted id, so an id that itself contains the marker cannot
    // loop forever. With id "r7" and text {"id":"$requestId"}, the marker is found at 7, replaced
    // by two characters, and the search goes on from 9.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + id.size()))
        text.replace(at, marker.size(), id);
    return text;
}
}  // namespace

// State shared by the test's thread and the io thread. The sessions hold plain pointers to it, so
// it must outlive the thread.
struct FakeDaemon::Impl {
    Options options;
    // Declared ahead of the acceptor and the sockets, so that it is destroyed after them.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Binding reserves the port, and without a listener the kernel rejects connection attempts to
    // it.
    tcp::socket refusing{io};  // bound, never listening
    std::uint16_t bound_port = 0;
    std::thread thread;

    // Guards steps, records and accepted_count. It is not recursive, so code that runs under it
    // must not call a method that locks it again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<DaemonStep> steps;
    // Only ever appended to, so a session can keep its index for life; a reference would dangle
    // when the vector grows.
    std::vector<DaemonConnection> records;
    std::size_t accepted_count = 0;
    // Touched by the accept loop alone, hence used without the mutex.
    std::list<std::shared_ptr<tcp::socket>> held;  // sockets of silent peers, kept open

    // Every change to a record goes through here: the change is made under the lock and waiters
    // are woken after it is released. A change made without the notification could go unseen by
    // wait_until until its timeout.
    template <class F>
    void update(F change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    void record_frame(std::size_t index, DaemonFrame frame) {
        update([&] { records[index].frames.push_back(std::move(frame)); });
    }
    // Sets both flags in one update, so a waiter that sees ended also sees the right value of
    // lost. Lost means the connection finished without a completed closing handshake.
    void end(std::size_t index, bool lost) {
        update([&] {
            records[index].ended = true;
            records[index].lost = lost;
        });
    }
    std::size_t data_count(std::size_t index) {
        std::lock_guard lock(mutex);
        return records[index].data_frames().size();
    }

    // Runs until accepting fails. Each session is spawned rather than awaited, so several
    // connections can be open at once.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            std::vector<DaemonStep> script;
            {
                std::lock_guard lock(mutex);
                ++accepted_count;
                // The copy fixes the script for this connection; a later call to script() affects
                // only connections accepted after it.
                script = steps;
            }
            changed.notify_all();
            if (options.mode == Mode::silent_handshake) {
                auto kept = std::make_shared<tcp::socket>(std::move(socket));
                // Without a kept reference the socket would close at the end of this iteration,
                // and the client would see a disconnect instead of a handshake that never gets an
                // answer.
                held.push_back(kept);
                continue;
            }
            if (options.mode == Mode::raw) {
                asio::co_spawn(io, raw_session(std::move(socket)), asio::detached);
                continue;
            }
            asio::co_spawn(io, session(std::move(socket), std::move(script)), asio::detached);
        }
    }

    // Reads one message or control event; false when the connection is over.
    asio::awaitable<bool> read_one(websocket::stream<tcp::socket>& ws, std::size_t index, bool echo) {
        beast::flat_buffer buffer;
        // Yields a whole message, so one sent in three fragments becomes one recorded frame. Pings
        // and pongs that arrive meanwhile go to the control callback and do not complete this
        // read.
        auto [ec, size] = co_await ws.async_read(buffer, kTuple);
        if (ec == websocket::error::closed) {
            const auto& reason = ws.reason();
            DaemonFrame frame{.kind = DaemonFrame::Kind::close,
                              .reason = std::string(reason.reason.data(), reason.reason.size())};
            // A close without a code leaves the field unset, which lets a test tell it from a
            // close that carries one.
            if (reason.code != websocket::close_code::none) frame.code = static_cast<std::uint16_t>(reason.code);
            record_frame(index, std::move(frame));
            end(index, false);
            co_return false;
        }
        // Covers what is not a clean close, such as a reset or a protocol error. As the record is
        // ended here, callers that get false just return.
        if (ec) {
            end(index, true);
            co_return false;
        }
        bool text = ws.got_text();
        std::string data = beast::buffers_to_string(buffer.data());
        // Recorded before the echo is written, so the message is kept even if that write fails.
        record_frame(index, {.kind = text ? DaemonFrame::Kind::text : DaemonFrame::Kind::binary, .data = data});
        if (echo) {
            ws.text(text);
            auto [write_error, written] = co_await ws.async_write(asio::buffer(data), kTuple);
            if (write_error) {
                end(index, true);
                co_return false;
            }
        }
        co_return true;
    }

    // Called once the upgrade request is read, so a connection that never sends a full request is
    // counted as accepted but has no record. Repeated header fields are kept, in their order.
    std::size_t add_record(const http::request<http::string_body>& request) {
        std::size_t index = 0;
        update([&] {
            DaemonConnection record;
            record.target = std::string(request.target());
            for (const auto& field : request)
                record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            records.push_back(std::move(record));
            index = records.size() - 1;
        });
        return index;
    }

    // Waits, reading nothing, until the socket is no longer established (the peer reset or
    // closed it); the kernel's view is asked every 20 ms.
    asio::awaitable<void> watch_teardown(tcp::socket& socket, std::size_t index) {
        for (;;) {
            tcp_info info{};
            socklen_t size = sizeof info;
            // A peer's orderly close also leaves the established state, so it is noticed although
            // nothing is read. A failing query counts as the end too, which keeps the loop from
            // running on a dead socket.
            if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
                info.tcpi_state != TCP_ESTABLISHED)
                co_return end(index, true);
            asio::steady_timer timer(io, std::chrono::milliseconds(20));
            (void)co_await timer.async_wait(kTuple);
        }
    }

    // Answers the upgrade by hand, without a WebSocket stream, so the response and the bytes
    // behind it can break the protocol at will. The script is not used in this mode.
    asio::awaitable<void> raw_session(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, read_size] = co_await http::async_read(socket, buffer, request, kTuple);
        if (read_error) co_return;
        const std::size_t index = add_record(request);
        websocket::detail::sec_ws_accept_type accept;
        websocket::detail::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);
        std::string accept_text(accept.data(), accept.size());
        // Guarantees a different value of the same length: a leading 's' becomes 'A', and a
        // leading 'A' becomes 'B'.
        if (options.raw.wrong_accept) accept_text[0] = accept_text[0] == 'A' ? 'B' : 'A';
        // The extra headers must each bring their own line ending, because the blank line that
        // closes the header block follows directly. The raw bytes go out in the same write, so
        // they may reach the client together with the response.
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + accept_text + "\r\n" + options.raw.headers + "\r\n" +
                             options.raw.bytes;
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
        if (write_error) co_return end(index, true);
        // Reading the request may have pulled in more than the request itself; starting from that
        // remainder keeps the first bytes from being lost.
        std::string received = beast::buffers_to_string(buffer.data());  // what came after the request
        std::array<char, 4096> chunk;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
            if (ec) break;
            received.append(chunk.data(), n);
        }
        // Stored only once the peer is gone, so raw stays empty while the connection is open; a
        // test should wait for ended before looking at it.
        update([&] {
            records[index].raw = std::move(received);
            records[index].ended = true;
            records[index].lost = true;
        });
    }

    asio::awaitable<void> session(tcp::socket socket, std::vector<DaemonStep> script) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        // Raises the limit to 256 MiB, since a message above the stream's limit makes the read
        // fail and the connection would be recorded as lost.
        ws.read_message_max(std::size_t{256} << 20);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, read_size] = co_await http::async_read(ws.next_layer(), buffer, request, kTuple);
        if (read_error) co_return;
        // Added before the handshake is answered, so the target and headers can be inspected even
        // if the upgrade is then rejected.
        const std::size_t index = add_record(request);
        auto [accept_error] = co_await ws.async_accept(request, kTuple);
        if (accept_error) {
            end(index, true);
            co_return;
        }
        // Invoked while a read is in progress, so a ping is recorded and answered only when a step
        // reads. Closes are passed over here because read_one records them with their code and
        // reason.
        ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping)
                record_frame(index, {.kind = DaemonFrame::Kind::ping, .data = std::string(payload)});
            if (kind == websocket::frame_type::pong)
                record_frame(index, {.kind = DaemonFrame::Kind::pong, .data = std::string(payload)});
        });
        bool echo = false;
        bool reading = true;
        // Steps run strictly in order, and a step that returns ends the session, so whatever
        // follows close, drop_tcp, ignore_close or read_slowly is not run. Sending and pausing do
        // not read, so a close from the peer waits until a later step does.
        for (const auto& step : script) {
            switch (step.kind) {
                case DaemonStep::Kind::send_text:
                case DaemonStep::Kind::send_binary: {
                    ws.text(step.kind == DaemonStep::Kind::send_text);
                    auto [ec, n] = co_await ws.async_write(asio::buffer(step.data), kTuple);
                    if (ec) co_return end(index, true);
                    break;
                }
                case DaemonStep::Kind::send_ping: {
                    auto [ec] = co_await ws.async_ping(websocket::ping_data(step.data.data(), step.data.size()), kTuple);
                    if (ec) co_return end(index, true);
                    break;
                }
                case DaemonStep::Kind::send_pong: {
                    auto [ec] = co_await ws.async_pong(websocket::ping_data(step.data.data(), step.data.size()), kTuple);
                    if (ec) co_return end(index, true);
                    break;
                }
                case DaemonStep::Kind::close: {
                    websocket::close_reason reason;
                    // With no code set, the default reason sends a close frame with an empty
                    // payload.
                    if (step.code) {
                        reason.code = *step.code;
                        reason.reason = step.reason;
                    }
                    // Sends the frame and reads until the answer (recording what comes first).
                    auto [ec] = co_await ws.async_close(reason, kTuple);
                    // Lost stays false only if the closing handshake completed. The peer's
                    // answering close is not added to the frames.
                    end(index, static_cast<bool>(ec));
                    co_return;
                }
                case DaemonStep::Kind::drop_tcp: {
                    // Errors are ignored because the peer may already be gone; no close frame is
                    // sent, so the client sees a bare disconnect.
                    beast::error_code ignored;
                    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                    ws.next_layer().close(ignored);
                    end(index, true);
                    co_return;
                }
                case DaemonStep::Kind::await_frames:
                    // Counts from the start of the connection, not of the step: after awaiting 1,
                    // awaiting 3 reads two more, and awaiting 1 again returns at once.
                    while (data_count(index) < step.count)
                        if (!co_await read_one(ws, index, echo)) co_return;
                    break;
                case DaemonStep::Kind::reply: {
                    const std::size_t seen = data_count(index);
                    // With two frames seen, a count of 1 reads until there are three, while a
                    // count of 0 reads nothing. The second condition makes a count of 0 wait for a
                    // first frame, so that taking the last one below is valid.
                    while (data_count(index) < seen + step.count || data_count(index) == 0)
                        if (!co_await read_one(ws, index, echo)) co_return;
                    std::string request;
                    {
                        std::lock_guard lock(mutex);
                        request = records[index].data_frames().back().data;
                    }
                    std::string text = answer_to(request, step.data);
                    ws.text(true);
                    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
                    if (ec) co_return end(index, true);
                    break;
                }
                // Affects only messages read from here on. If a later reply step reads a message,
                // that message is echoed first and then answered.
                case DaemonStep::Kind::echo: echo = true; break;
                case DaemonStep::Kind::ignore_close: {
                    // Bytes are read off the socket and thrown away, frames never parsed, so
                    // a close is never answered; only the peer's teardown ends this.
                    std::array<char, 4096> sink;
                    for (;;) {
                        auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(sink), kTuple);
                        if (ec) break;
                    }
                    co_return end(index, true);
                }
                case DaemonStep::Kind::stop_reading: {
                    // Takes effect after the script: remaining steps still run, and an await or
                    // reply among them would still read.
                    reading = false;
                    // The kernel keeps only what fits this buffer; the peer's window closes.
                    beast::error_code ignored;
                    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096), ignored);
                    break;
                }
                case DaemonStep::Kind::read_slowly: {
                    // A fixed buffer: the kernel would otherwise grow it and take everything.
                    auto& socket = ws.next_layer();
                    beast::error_code ignored;
                    socket.set_option(asio::socket_base::receive_buffer_size(256 * 1024), ignored);
                    std::string chunk(step.count, '\0');
                    for (std::size_t taken = 0;;) {
                        if (step.limit != 0 && taken >= step.limit) co_return co_await watch_teardown(socket, index);
                        // The last read is cut so that the limit is never passed: with 1000 bytes
                        // per read and a limit of 2500, full reads take 1000, 1000 and 500, and
                        // then the socket is only watched.
                        const std::size_t room = step.limit == 0 ? chunk.size() : std::min(chunk.size(), step.limit - taken);
                        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kTuple);
                        if (ec) break;
                        taken += n;
                        // These bytes come from below the WebSocket layer, frame headers and
                        // masking included, so they go to raw and not to frames. Appending after
                        // each read lets a test follow the progress.
                        update([&] { records[index].raw.append(chunk.data(), n); });
                        asio::steady_timer timer(io, step.wait);
                        (void)co_await timer.async_wait(kTuple);
                    }
                    co_return end(index, true);
                }
                case DaemonStep::Kind::flood: {
                    ws.binary(true);
                    for (std::size_t i = 0; i < step.count; ++i) {
                        auto [ec, n] = co_await ws.async_write(asio::buffer(step.data), kTuple);
                        if (ec) co_return end(index, true);
                        // Counts finished writes, not messages the peer has read. When the peer
                        // stops reading, the buffers fill, the next write stays pending and this
                        // number stands still.
                        update([&] { ++records[index].sent; });
                    }
                    break;
                }
                case DaemonStep::Kind::pause: {
                    asio::steady_timer timer(io, step.wait);
                    (void)co_await timer.async_wait(kTuple);
                    break;
                }
            }
        }
        // A normal read here would drain the socket and undo the stall that stop_reading set up.
        if (!reading) co_return co_await watch_teardown(ws.next_layer(), index);
        // Keeps the connection alive after the last step, or from the start with an empty script,
        // so that the peer's messages are still recorded and its close is answered. Returning
        // instead would destroy the stream and drop the connection.
        while (co_await read_one(ws, index, echo)) {
        }
    }
};

FakeDaemon::FakeDaemon() : FakeDaemon(Options{}) {}

// Failures to open or bind throw, for example with ipv6 on a host without that loopback address;
// ipv6_available tells beforehand.
FakeDaemon::FakeDaemon(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = options;
    auto address = options.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1");
    // Port 0 lets the kernel choose a free port, so several daemons can run side by side.
    tcp::endpoint endpoint(address, 0);
    if (options.mode == Mode::refuse_tcp) {
        impl_->refusing.open(endpoint.protocol());
        impl_->refusing.bind(endpoint);
        impl_->bound_port = impl_->refusing.local_endpoint().port();
        // No thread is started in this mode, as there is nothing to serve.
        return;
    }
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    // Listening begins before the constructor returns, so a client may connect at once and wait in
    // the kernel's queue.
    impl_->acceptor.listen();
    impl_->bound_port = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns immediately when the io_context has
    // no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeDaemon::~FakeDaemon() {
    impl_->io.stop();
    // The thread uses the state through a plain pointer, so it must finish before that state is
    // released. In the refusing mode there is no thread to join.
    if (impl_->thread.joinable()) impl_->thread.join();
    // Pending sessions are destroyed with the io_context, closing their sockets.
}

// Tries a real bind, since a system can support IPv6 sockets and still lack the loopback address.
bool FakeDaemon::ipv6_available() {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    return !ec;
}

// Needs no lock: the port is set before the thread starts and not changed afterwards.
std::uint16_t FakeDaemon::port() const { return impl_->bound_port; }

std::string FakeDaemon::listen() const {
    return (impl_->options.ipv6 ? std::string("[::1]") : std::string("127.0.0.1")) + ":" + std::to_string(port());
}

std::string FakeDaemon::url() const { return "ws://" + listen() + "/ws"; }

void FakeDaemon::script(std::vector<DaemonStep> steps) {
    std::lock_guard lock(impl_->mutex);
    impl_->steps = std::move(steps);
}

// Returns a snapshot that later traffic does not change; a pointer from close_frame() lives only
// as long as the copy it was taken from.
std::vector<DaemonConnection> FakeDaemon::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

// Includes silent connections and those still without a full request, so it can be higher than the
// number of records.
std::size_t FakeDaemon::accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted_count;
}

// Returns at once if the predicate already holds, otherwise checks it again after each
// notification; false means it still failed at the timeout. The predicate runs with the mutex
// held, so it must look only at its argument: calling connections(), accepted() or script() on
// this daemon from inside it would deadlock.
bool FakeDaemon::wait_until(const std::function<bool(const std::vector<DaemonConnection>&)>& predicate,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return predicate(impl_->records); });
}

}  // namespace support
