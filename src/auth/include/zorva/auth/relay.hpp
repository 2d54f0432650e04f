#pragma once
// The loopback relay that carries a sign-in redirect from the instance the browser
// launched to the instance waiting for it.
//
// One TCP connection on 127.0.0.1, authenticated both ways with HMAC-SHA-256 proofs keyed by
// a per-sign-in secret and bound to the client's fresh nonce:
//   C->S nonce(32)  S->C server proof(32)  C->S length(4, BE) url(L) callback proof(32)
//   S->C acknowledgement(32)
// The server proves the secret before the client sends the URL (it carries the code), and
// hands over at most one URL, the one whose state it was started for.
//
// Unlike the bare exchange, every server connection has a deadline: the server runs at most
// eight handlers at once, and a peer that connects and goes quiet must not hold a place for
// ever. The client has a deadline too, so a callback launch always ends.

#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace auth {

// Domain tags, each with its final 0x00 byte.
inline constexpr std::string_view kServerProofTag{"datrua-ytwept-tcuqgbfi-ousew-tutjhx-s9\0", 39};
inline constexpr std::string_view kCallbackProofTag{"xldxgi-knwtnh-iuunwkdl-vyxwk-byskaqll-l2\0", 41};
inline constexpr std::string_view kAckTag{"tladkz-chatuy-menyusqe-wpsbh-mqw-z3\0", 36};

inline constexpr std::size_t kRelayMaxPayload = 16384;
inline constexpr std::size_t kRelayMaxHandlers = 8;

// Where a waiting instance's relay listens, and the secret of its sign-in (64 lowercase
// hex digits). Stored inside a callback route.
struct RelayRegistration {
    std::uint16_t port = 0;
    base::SecureString secret;

    [[nodiscard]] RelayRegistration clone() const { return {port, secret.clone()}; }
};

// {"port":N,"secret":"..."}; also read from [port, secret]. Unknown keys refused.
constexpr auto json_record(const RelayRegistration*) {
    using R = RelayRegistration;
    namespace json = base::json;
    return json::record<R>("struct RelayRegistration", json::field("port", &R::port),
                           json::field("secret", &R::secret));
}
void write_relay_registration(base::json::Writer& writer, const RelayRegistration& registration);

enum class RelayErrorKind {
    InvalidInput,      // "invalid callback relay input"
    PermissionDenied,  // "callback relay proof rejected"
    UnexpectedEof,     // the peer closed before the expected bytes arrived
    WriteZero,         // the peer accepted no more data
    TimedOut,          // the connection deadline passed
    Os,                // bind, accept, connect, read or write failed
};

struct RelayError {
    RelayErrorKind kind;
    std::string message;
};

struct RelayOptions {
    // Longest a server connection may take from accept to acknowledgement.
    std::chrono::milliseconds connection_deadline{10'000};
    // Longest the client may take from connect to acknowledgement.
    std::chrono::milliseconds client_deadline{10'000};
};

// Stops the relay server when stopped or destroyed; a stopped server closes its port.
class RelayServerHandle {
public:
    RelayServerHandle() = default;
    RelayServerHandle(RelayServerHandle&&) noexcept = default;
    RelayServerHandle& operator=(RelayServerHandle&& other) noexcept;
    ~RelayServerHandle() { stop(); }

    void stop();

    struct State;
    explicit RelayServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

struct CallbackRelay {
    RelayRegistration registration;
    RelayServerHandle server;
    // Yields the relayed callback URL once, or Closed when the server ended without one.
    base::OneshotReceiver<base::SecureString> callback;
};

// Starts the server for one sign-in on the executor's io_context.
[[nodiscard]] base::Result<CallbackRelay, RelayError> start_callback_relay(const boost::asio::any_io_executor& executor,
                                                                           std::string_view expected_state,
                                                                           RelayOptions options = {});

// The client: hands `url` to the server of `registration`. Succeeds only after a valid
// acknowledgement. The registration's secret is wiped on every outcome.
[[nodiscard]] boost::asio::awaitable<base::Result<void, RelayError>> relay_oauth_callback(
    RelayRegistration registration, std::string_view url, RelayOptions options = {});

// The proof construction shared by both sides. `tag` is the full tag with its 0x00 byte.
[[nodiscard]] base::SecureBytes relay_proof_message(std::string_view tag, std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> payload);
[[nodiscard]] base::Sha256Digest sign_relay_proof(std::span<const std::uint8_t> secret, std::string_view tag,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> payload);
[[nodiscard]] base::Result<void, RelayError> verify_relay_proof(std::span<const std::uint8_t> secret,
                                                                std::string_view tag,
                                                                std::span<const std::uint8_t> nonce,
                                                                std::span<const std::uint8_t> payload,
                                                                std::span<const std::uint8_t> received);

}  // namespace auth
