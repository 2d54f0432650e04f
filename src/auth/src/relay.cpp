/*
 * Passes an OAuth callback URL from a client to a waiting server over a loopback TCP connection,
 * with both ends proving that they hold the same 32-byte secret. start_callback_relay opens the
 * port and returns a registration with port and secret, which relay_oauth_callback needs to
 * deliver the URL. On the wire go the client's nonce, the server's proof, then length, URL and
 * client's proof, and last the server's acknowledgement. Once running, the server works on its
 * shared state on one strand. It ends after delivering one URL, on stop, or when accepting fails.
 */
#include "zorva/auth/relay.hpp"

#include "zorva/auth/authorize.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <list>

namespace auth {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace json = base::json;

namespace {

// Errors arrive as values in a tuple and not as exceptions, so a coroutine can test each step and
// still reach its closing lines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

RelayError invalid_input() { return {RelayErrorKind::InvalidInput, "invalid callback relay input"}; }
RelayError proof_rejected() { return {RelayErrorKind::PermissionDenied, "callback relay proof rejected"}; }

RelayError io_error(const boost::system::error_code& ec, bool timed_out) {
    // Tested first because a passed deadline closes the socket, and the pending operation then
    // fails with an abort code that would hide the cause.
    if (timed_out) return {RelayErrorKind::TimedOut, "callback relay connection timed out"};
    if (ec == asio::error::eof) return {RelayErrorKind::UnexpectedEof, "failed to fill whole buffer"};
    return {RelayErrorKind::Os, ec.message()};
}

void put_u32_be(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get_u32_be(const uint8_t* in) {
    // Widening before the shift keeps a first byte of 0x80 or more out of an int's sign bit. The
    // bytes 00 00 01 2C give 256 + 44 = 300.
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

// Upper- and lower-case hex; nullopt for anything else.
std::optional<base::SecureBytes> decode_secret_hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Two digits make one byte, so an odd count is refused. "4f" gives 4 * 16 + 15 = 79.
    if (text.size() % 2) return std::nullopt;
    auto out = base::SecureBytes::zeroed(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.mutable_view()[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

// Closes the socket when the deadline passes; cancelled with the connection.
class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, std::shared_ptr<tcp::socket> socket,
             std::chrono::milliseconds limit)
        : timer_(std::make_shared<asio::steady_timer>(executor, limit)), fired_(std::make_shared<bool>(false)) {
        // The handler owns shares of the socket and the flag, so both outlive a Deadline that is
        // destroyed while the handler is still queued.
        timer_->async_wait([socket, fired = fired_](const boost::system::error_code& ec) {
            // An error here means that the timer was cancelled. Otherwise the flag is set before
            // the close, so the operation aborted by the close finds fired() true.
            if (ec) return;
            *fired = true;
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    }
    ~Deadline() { timer_->cancel(); }
    bool fired() const { return *fired_; }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> fired_;
};

}  // namespace

// ---- Registration JSON --------------------------------------------------------------------------

void write_relay_registration(json::Writer& writer, const RelayRegistration& registration) {
    json::write_record(writer, registration);
}

// ---- Proofs -----------------------------------------------------------------------------------------

base::SecureBytes relay_proof_message(std::string_view tag, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> payload) {
    // Lays out tag, nonce, four-byte payload length and payload. As the tag is part of the signed
    // bytes, a proof made under one tag does not verify under a different one. An empty payload
    // still adds its length, 00 00 00 00.
    base::SecureBytes message;
    message.append(tag);
    message.append(nonce);
    std::array<uint8_t, 4> length{};
    put_u32_be(length.data(), static_cast<uint32_t>(payload.size()));
    message.append(std::span<const uint8_t>(length));
    message.append(payload);
    return message;
}

base::Sha256Digest sign_relay_proof(std::span<const uint8_t> secret, std::string_view tag,
                                    std::span<const uint8_t> nonce, std::span<const uint8_t> payload) {
    base::SecureBytes message = relay_proof_message(tag, nonce, payload);
    return base::hmac_sha256(secret, message.view());
}

base::Result<void, RelayError> verify_relay_proof(std::span<const uint8_t> secret, std::string_view tag,
                                                  std::span<const uint8_t> nonce, std::span<const uint8_t> payload,
                                                  std::span<const uint8_t> received) {
    auto expected = sign_relay_proof(secret, tag, nonce, payload);
    // The comparison takes constant time, so its duration does not tell how many leading bytes of
    // a guessed proof were right.
    bool same = base::constant_time_equal(expected, received);
    base::secure_zero(expected.data(), expected.size());
    if (!same) return base::fail(proof_rejected());
    return {};
}

// ---- Server ---------------------------------------------------------------------------------------

struct RelayServerHandle::State : std::enable_shared_from_this<State> {
    State(asio::strand<asio::any_io_executor> s, std::string expected, base::SecureBytes key,
          base::OneshotSender<base::SecureString> tx, RelayOptions opts)
        : strand(s), acceptor(s), slot_freed(s), expected_state(std::move(expected)), secret(std::move(key)),
          sender(std::move(tx)), options(opts) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    // Used as a signal and not as a clock: the accept loop waits on it with no real expiry, and
    // cancel() wakes it when a handler ends or the server finishes.
    asio::steady_timer slot_freed;
    std::string expected_state;
    base::SecureBytes secret;
    // Optional so that finish can destroy it, which is how the receiver learns that nothing will
    // come.
    std::optional<base::OneshotSender<base::SecureString>> sender;
    RelayOptions options;
    // Weak, so that the list does not keep the socket of an ended connection alive.
    std::list<std::weak_ptr<tcp::socket>> sockets;
    // Connections whose handler has not ended yet: raised by the accept loop, lowered at the end
    // of run_connection.
    std::size_t active = 0;
    bool claimed = false;  // a handler is writing its acknowledgement
    bool done = false;

    // Ends the server: closes the port and every connection; the receiver then reads Closed
    // unless the URL was sent. Runs on the strand.
    void finish() {
        // stop, a delivering handler and the end of the accept loop all lead here, so a repeated
        // call must do nothing.
        if (done) return;
        done = true;
        boost::system::error_code ignored;
        // Closing aborts a pending accept, which ends the accept loop. Closing the sockets below
        // likewise fails the reads and writes that handlers are waiting for.
        acceptor.close(ignored);
        for (auto& weak : sockets)
            if (auto socket = weak.lock()) socket->close(ignored);
        sockets.clear();
        // Wakes an accept loop that waits for a free slot; it then sees done and leaves.
        slot_freed.cancel();
        sender.reset();
    }
};

RelayServerHandle& RelayServerHandle::operator=(RelayServerHandle&& other) noexcept {
    if (this != &other) {
        // The relay held so far is stopped before its state is replaced, which self-assignment
        // must not do.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RelayServerHandle::stop() {
    // Moving the state out turns a second stop into a no-op.
    auto state = std::move(state_);
    if (!state) return;
    // finish has to run on the strand, so it is posted, and the port may still be open when stop
    // returns. The lambda's share keeps the state alive until then.
    asio::post(state->strand, [state] { state->finish(); });
}

namespace {

using State = RelayServerHandle::State;

struct HandlerResult {
    // Kept with the URL because the acknowledgement is signed over the same nonce.
    std::array<uint8_t, 32> nonce{};
    base::SecureString url;
};

asio::awaitable<base::Result<HandlerResult, RelayError>> serve_callback_relay_connection(
    std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket, const Deadline& deadline) {
    // Takes one connection as far as a verified URL. The acknowledgement is left to
    // run_connection, which first has to claim the delivery.
    HandlerResult out;
    auto [ec1, n1] = co_await asio::async_read(*socket, asio::buffer(out.nonce), kTuple);
    if (ec1) co_return base::fail(io_error(ec1, deadline.fired()));

    // The client chose this nonce, so a proof recorded on an earlier connection does not fit. The
    // payload is empty because no URL has arrived yet.
    auto server_proof = sign_relay_proof(state->secret.view(), kServerProofTag, out.nonce, {});
    auto [ec2, n2] = co_await asio::async_write(*socket, asio::buffer(server_proof), kTuple);
    if (ec2) co_return base::fail(io_error(ec2, deadline.fired()));

    std::array<uint8_t, 4> length_bytes{};
    auto [ec3, n3] = co_await asio::async_read(*socket, asio::buffer(length_bytes), kTuple);
    if (ec3) co_return base::fail(io_error(ec3, deadline.fired()));
    uint32_t length = get_u32_be(length_bytes.data());
    if (length < 1 || length > kRelayMaxPayload) co_return base::fail(invalid_input());

    auto payload = base::SecureBytes::zeroed(length);  // allocated only after the check
    auto [ec4, n4] = co_await asio::async_read(*socket, asio::buffer(payload.data(), payload.size()), kTuple);
    if (ec4) co_return base::fail(io_error(ec4, deadline.fired()));

    std::array<uint8_t, 32> proof{};
    auto [ec5, n5] = co_await asio::async_read(*socket, asio::buffer(proof), kTuple);
    if (ec5) co_return base::fail(io_error(ec5, deadline.fired()));
    // The proof covers nonce and payload, so the bytes are not interpreted as a URL until they are
    // shown to come from a holder of the secret.
    if (auto verified = verify_relay_proof(state->secret.view(), kCallbackProofTag, out.nonce, payload.view(), proof);
        !verified)
        co_return base::fail(verified.error());

    std::string_view url = base::as_text(payload.view());
    if (!base::is_valid_utf8(url)) co_return base::fail(invalid_input());
    auto callback = callback_state(url);
    if (!callback) co_return base::fail(invalid_input());
    // A valid proof with the wrong state gets the same PermissionDenied as a bad proof. The server
    // keeps running, so another connection can still deliver the right URL.
    if (*callback != state->expected_state) co_return base::fail(proof_rejected());
    out.url = base::SecureString(url);
    co_return out;
}

asio::awaitable<void> run_connection(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
    Deadline deadline(state->strand, socket, state->options.connection_deadline);
    // A local first: GCC 12 destroys by-value temporaries of a co_await expression twice.
    auto serving = serve_callback_relay_connection(state, socket, deadline);
    auto served = co_await std::move(serving);
    // claimed lets one handler at a time acknowledge. The write below suspends this coroutine, so
    // a second valid connection can get here meanwhile; it is closed without an acknowledgement.
    if (served && !state->done && !state->claimed) {
        state->claimed = true;
        auto ack = sign_relay_proof(state->secret.view(), kAckTag, served->nonce, base::as_bytes(served->url.view()));
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(ack), kTuple);
        // Released even if the write failed, so that a client trying again can still deliver the
        // URL.
        state->claimed = false;
        // done is tested again because stop may have taken effect during the write.
        if (!ec && !state->done) {
            // The URL goes out before finish, which destroys the sender and would leave the
            // receiver with Closed.
            if (state->sender) state->sender->send(std::move(served->url));
            state->finish();
        }
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    // The count drops before the wake-up, so that the accept loop finds the free slot when it
    // tests again.
    --state->active;
    state->slot_freed.cancel();
}

bool is_loopback(const tcp::endpoint& peer) {
    auto address = peer.address();
    // The first octet decides, so the whole 127 block counts as loopback: 0x7F000001 >> 24 is
    // 0x7F, which is 127.
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        return v6.is_loopback();
    }
    return false;
}

// Asio opens and accepts sockets without close-on-exec: without it, every program we start
// (a browser, git) would keep the relay's port and connections open after we close them.
void close_on_exec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

asio::awaitable<void> run_callback_relay_server(std::shared_ptr<State> state) {
    while (!state->done) {
        // At the limit the loop stops accepting, and further clients wait in the listen backlog.
        // Handlers run on the same strand, so none can free a slot between this test and the wait
        // and have its wake-up lost.
        if (state->active >= kRelayMaxHandlers) {
            state->slot_freed.expires_at(asio::steady_timer::time_point::max());
            co_await state->slot_freed.async_wait(kTuple);
            // The wake-up can mean a free slot or the end of the server, so both conditions are
            // tested again.
            continue;
        }
        auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
        // An accept error ends the server; closing the acceptor in finish arrives here as such an
        // error.
        if (ec) break;
        close_on_exec(socket.native_handle());
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !is_loopback(peer)) {
            socket.close(peer_ec);
            continue;
        }
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        // Entries of ended connections are dropped at each accept, so the list does not grow with
        // the number of clients served.
        state->sockets.remove_if([](const std::weak_ptr<tcp::socket>& weak) { return weak.expired(); });
        state->sockets.push_back(shared);
        ++state->active;
        asio::co_spawn(state->strand, run_connection(state, shared), asio::detached);
    }
    state->finish();
}

}  // namespace

base::Result<CallbackRelay, RelayError> start_callback_relay(const asio::any_io_executor& executor,
                                                             std::string_view expected_state, RelayOptions options) {
    if (expected_state.empty() || expected_state.size() > kRelayMaxPayload) return base::fail(invalid_input());

    auto strand = asio::make_strand(executor);
    auto secret = base::SecureBytes::zeroed(32);
    if (!base::random_bytes(secret.mutable_view())) return base::fail(RelayError{RelayErrorKind::Os, "no randomness"});
    std::string hex = base::hex_encode(secret.view());
    // The port stays 0 until the system has chosen one below. The plain hex string is wiped once
    // the secure copy exists.
    RelayRegistration registration{0, base::SecureString(hex)};
    base::wipe(hex);

    auto [tx, rx] = base::make_oneshot<base::SecureString>();
    auto state = std::make_shared<State>(strand, std::string(expected_state), std::move(secret), std::move(tx), options);
    boost::system::error_code ec;
    // Port 0 asks the system for a free port. Each step below runs only if the earlier ones
    // worked, so ec keeps the first error.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    state->acceptor.open(endpoint.protocol(), ec);
    if (!ec) close_on_exec(state->acceptor.native_handle());
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(128, ec);
    if (!ec) state->acceptor.non_blocking(true, ec);
    if (ec) return base::fail(io_error(ec, false));
    registration.port = state->acceptor.local_endpoint(ec).port();
    if (ec) return base::fail(io_error(ec, false));

    // The port is already listening, so a client that connects before the accept loop first runs
    // waits in the backlog.
    asio::co_spawn(strand, run_callback_relay_server(state), asio::detached);
    return CallbackRelay{std::move(registration), RelayServerHandle(state), std::move(rx)};
}

// ---- Client -----------------------------------------------------------------------------------------

asio::awaitable<base::Result<void, RelayError>> relay_oauth_callback(RelayRegistration registration,
                                                                     std::string_view url, RelayOptions options) {
    // Declared ahead of the first check, so that the hex secret is cleared on the early error
    // returns too.
    struct WipeOnExit {
        RelayRegistration& r;
        ~WipeOnExit() { r.secret.clear(); }
    } wipe_registration{registration};

    // 64 hex digits are the 32 secret bytes that start_callback_relay generates.
    if (url.empty() || url.size() > kRelayMaxPayload || registration.port == 0 || registration.secret.size() != 64)
        co_return base::fail(invalid_input());
    if (!callback_state(url)) co_return base::fail(invalid_input());
    auto key = decode_secret_hex(registration.secret.view());
    if (!key) co_return base::fail(invalid_input());

    std::array<uint8_t, 32> nonce{};
    if (!base::random_bytes(nonce)) co_return base::fail(RelayError{RelayErrorKind::Os, "no randomness"});

    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    // One deadline spans the connect and the whole exchange, so slow steps add up against the same
    // limit.
    Deadline deadline(executor, socket, options.client_deadline);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), registration.port);
    auto [ec0] = co_await socket->async_connect(endpoint, kTuple);
    if (ec0) co_return base::fail(io_error(ec0, deadline.fired()));
    close_on_exec(socket->native_handle());

    auto [ec1, n1] = co_await asio::async_write(*socket, asio::buffer(nonce), kTuple);
    if (ec1) co_return base::fail(io_error(ec1, deadline.fired()));
    std::array<uint8_t, 32> server_proof{};
    auto [ec2, n2] = co_await asio::async_read(*socket, asio::buffer(server_proof), kTuple);
    if (ec2) co_return base::fail(io_error(ec2, deadline.fired()));
    // The server is checked before the URL is sent, so another program that listens on this port
    // receives the nonce and nothing more.
    if (auto verified = verify_relay_proof(key->view(), kServerProofTag, nonce, {}, server_proof); !verified)
        co_return base::fail(verified.error());

    // payload is a view of the caller's url and is read again for the acknowledgement, so that
    // text must stay alive until the coroutine ends.
    auto payload = base::as_bytes(url);
    auto callback_proof = sign_relay_proof(key->view(), kCallbackProofTag, nonce, payload);
    // Length, URL and proof go out in one write, in the order of the server's three reads.
    base::SecureBytes message;
    std::array<uint8_t, 4> length{};
    put_u32_be(length.data(), static_cast<uint32_t>(url.size()));
    message.append(std::span<const uint8_t>(length));
    message.append(payload);
    message.append(std::span<const uint8_t>(callback_proof));
    auto [ec3, n3] = co_await asio::async_write(*socket, asio::buffer(message.view().data(), message.size()), kTuple);
    if (ec3) co_return base::fail(io_error(ec3, deadline.fired()));

    std::array<uint8_t, 32> ack{};
    auto [ec4, n4] = co_await asio::async_read(*socket, asio::buffer(ack), kTuple);
    if (ec4) co_return base::fail(io_error(ec4, deadline.fired()));
    // The acknowledgement is signed over this nonce and URL, so success means that the server
    // verified this very URL. A failed read above leaves the outcome open: the server can hand the
    // URL on once its own write succeeds, even if the client does not receive the reply.
    if (auto verified = verify_relay_proof(key->view(), kAckTag, nonce, payload, ack); !verified)
        co_return base::fail(verified.error());
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return base::Result<void, RelayError>{};
}

}  // namespace auth
