/*
 * Exercises the loopback relay that carries an OAuth callback URL to the code waiting for it. The
 * client sends a 32-byte nonce, the server proves that it knows the shared secret, the client
 * sends a length, the URL and its own proof, and the server acknowledges. RelayTest starts the
 * server; tests drive it with the program's client, relay_oauth_callback, or with RawClient, which
 * can stop or misbehave at a chosen step. An accepted URL ends the service, so bad clients have to
 * come before the good one.
 */
#include <filesystem>
#include <fcntl.h>
#include "zorva/auth/relay.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/base/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

using namespace auth;
using namespace std::chrono_literals;

namespace {

const std::string kState = "state-1";
// The state in here must equal kState, since the server refuses a URL with another state even
// under a right proof.
const std::string kUrl = "vorlan-zorva://oauth/callback?state=state-1&code=secret-code";

// A blocking client that follows the wire exchange only as far as a test tells it.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // Ends a read after five seconds of silence, so a server that neither answers nor closes
        // cannot hang the test.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    // The peer may have closed already: MSG_NOSIGNAL turns the fatal SIGPIPE into an error, which
    // is dropped because the tests judge by what they read back.
    void send(std::span<const uint8_t> bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send_u32(uint32_t value) {
        std::array<uint8_t, 4> be{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        send(be);
    }
    // Reads exactly n bytes; fewer when the peer closed.
    std::vector<uint8_t> read(std::size_t n) {
        std::vector<uint8_t> out(n);
        std::size_t got = 0;
        // TCP may deliver the bytes in pieces, so this loops; 0 means closed, below 0 an error or
        // the timeout, and both keep what came so far.
        while (got < n) {
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // The whole honest exchange with this secret; true when a valid ack came back.
    bool relay(std::span<const uint8_t> secret, std::string_view url) {
        std::array<uint8_t, 32> nonce{};
        nonce.fill(7);
        send(nonce);
        auto proof = read(32);
        // The URL holds the code, so nothing of it is sent until the server has proved the secret
        // over this nonce.
        if (proof.size() != 32 || !verify_relay_proof(secret, kServerProofTag, nonce, {}, proof)) return false;
        send_u32(static_cast<uint32_t>(url.size()));
        send(base::as_bytes(url));
        // Each of the three proofs goes under its own tag, so one cannot pass for another; this
        // one and the ack also cover the URL.
        send(sign_relay_proof(secret, kCallbackProofTag, nonce, base::as_bytes(url)));
        auto ack = read(32);
        return ack.size() == 32 && verify_relay_proof(secret, kAckTag, nonce, base::as_bytes(url), ack).has_value();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct RelayTest : ::testing::Test {
    base::Runtime runtime{base::RuntimeOptions{2, 2, {}}};

    CallbackRelay start(RelayOptions options = {}) {
        auto relay = start_callback_relay(runtime.executor(), kState, options);
        EXPECT_TRUE(relay);
        return std::move(*relay);
    }
    // The registration holds the secret as lower-case hex; proofs are keyed with the decoded
    // bytes, 64 digits giving 32.
    static base::Bytes secret_of(const CallbackRelay& relay) { return *base::hex_decode_lower(relay.registration.secret.view()); }
};

}  // namespace

TEST_F(RelayTest, ProofsCoverTheTagWithItsZeroByteAndAnEmptyLength) {
    std::array<uint8_t, 32> key{}, nonce{};
    auto message = relay_proof_message(kServerProofTag, nonce, {});
    // 38 tag characters and a zero byte, 32 nonce bytes, a 4-byte length and no payload make 75
    // bytes, so index 74 below is the last byte of the length.
    ASSERT_EQ(message.size(), 39u + 32 + 4);
    EXPECT_EQ(message.view()[38], 0);
    EXPECT_EQ(message.view()[39 + 32 + 3], 0);
    auto proof = sign_relay_proof(key, kServerProofTag, nonce, {});
    EXPECT_TRUE(verify_relay_proof(key, kServerProofTag, nonce, {}, proof));
    std::string_view without_zero = kServerProofTag.substr(0, 38);
    EXPECT_FALSE(verify_relay_proof(key, without_zero, nonce, {}, proof));
}

TEST_F(RelayTest, HonestClientDeliversOnceThenThePortCloses) {
    auto relay = start();
    auto outcome = runtime.block_on(relay_oauth_callback(relay.registration.clone(), kUrl));
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto url = relay.callback.wait_for(5s);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->view(), kUrl);
    // A second URL after success: nobody listens any more.
    std::this_thread::sleep_for(50ms);
    auto again = runtime.block_on(relay_oauth_callback(relay.registration.clone(), kUrl));
    ASSERT_FALSE(again);
    // Nothing accepts the connection, so the failure comes from the operating system and not from
    // the exchange or the input checks.
    EXPECT_EQ(again.error().kind, RelayErrorKind::Os);
}

TEST_F(RelayTest, AdversarialClientsLeaveTheServerServing) {
    auto relay = start();
    auto secret = secret_of(relay);
    {  // wrong server secret: the client refuses the server's proof
        RawClient c(relay.registration.port);
        std::array<uint8_t, 32> nonce{};
        c.send(nonce);
        auto proof = c.read(32);
        std::array<uint8_t, 32> wrong_key{};
        EXPECT_FALSE(verify_relay_proof(wrong_key, kServerProofTag, nonce, {}, proof));
    }
    {  // bad callback proof: no acknowledgement
        RawClient c(relay.registration.port);
        std::array<uint8_t, 32> nonce{};
        c.send(nonce);
        // Takes the server's proof off the stream, so the read after the bogus proof can only see
        // an acknowledgement.
        c.read(32);
        c.send_u32(static_cast<uint32_t>(kUrl.size()));
        c.send(base::as_bytes(kUrl));
        std::array<uint8_t, 32> bogus{};
        c.send(bogus);
        EXPECT_TRUE(c.read(32).empty());
    }
    {  // oversized length: closed before any payload is read
        RawClient c(relay.registration.port);
        std::array<uint8_t, 32> nonce{};
        c.send(nonce);
        c.read(32);
        c.send_u32(16385);
        EXPECT_TRUE(c.read(1).empty());
    }
    {  // zero length
        RawClient c(relay.registration.port);
        std::array<uint8_t, 32> nonce{};
        c.send(nonce);
        c.read(32);
        c.send_u32(0);
        EXPECT_TRUE(c.read(1).empty());
    }
    {  // early close half-way through the nonce
        RawClient c(relay.registration.port);
        std::array<uint8_t, 5> partial{};
        c.send(partial);
    }
    {  // right proof, foreign state
        RawClient c(relay.registration.port);
        // The proof uses the right secret, which leaves the state as the reason for refusal. This
        // URL must not reach relay.callback, from which the honest one is read below.
        EXPECT_FALSE(c.relay(secret, "vorlan-zorva://oauth/callback?state=other&code=x"));
    }
    {  // not UTF-8 / no state: proof right, payload refused
        RawClient c(relay.registration.port);
        EXPECT_FALSE(c.relay(secret, "\xff\xfe not a url"));
    }
    RawClient honest(relay.registration.port);
    EXPECT_TRUE(honest.relay(secret, kUrl));
    auto url = relay.callback.wait_for(5s);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->view(), kUrl);
}

TEST_F(RelayTest, IdleConnectionsLoseTheirPlaceAtTheDeadline) {
    auto relay = start(RelayOptions{std::chrono::milliseconds(400), std::chrono::seconds(10)});
    auto secret = secret_of(relay);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawClient>(relay.registration.port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Taken after the eight connects, when part of their 400 ms is already gone, hence the lower
    // bound of 300 below.
    auto started = std::chrono::steady_clock::now();
    // The kernel completes this connect before the server accepts it; the nonce then waits until
    // the idle connections give up their places.
    RawClient ninth(relay.registration.port);  // waits in the listen queue
    EXPECT_TRUE(ninth.relay(secret, kUrl));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(relay.callback.wait_for(5s));
    for (auto& c : idle) EXPECT_TRUE(c->read(1).empty());  // closed by the deadline
}

TEST_F(RelayTest, TheListenerAndItsConnectionsCloseOnExec) {
    auto relay = start();
    // A connection the server accepted and still holds.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay.registration.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The server accepts on its own thread; without this pause the accepted descriptor might not
    // exist yet when the sockets are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int sockets = 0;
    // Looks at every socket in the process, the test's own included, which is why client is opened
    // with SOCK_CLOEXEC. A socket's link reads like socket:[123]; entries that vanish during the
    // scan set ec and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:")) continue;
        int fd = std::stoi(entry.path().filename().string());
        ++sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd << " is inherited by children";
    }
    EXPECT_GE(sockets, 3);  // the listener, the accepted connection, our client
    ::close(client);
}

TEST_F(RelayTest, ClientRefusesBadRegistrationsWithoutConnecting) {
    auto relay = start();
    // The relay is live, so a refusal with InvalidInput and not Os comes from the client's own
    // checks.
    auto with = [&](std::uint16_t port, std::string secret, std::string url = kUrl) {
        return runtime.block_on(relay_oauth_callback(RelayRegistration{port, base::SecureString(secret)}, url));
    };
    std::string good = std::string(relay.registration.secret.view());
    EXPECT_EQ(with(relay.registration.port, good.substr(0, 63)).error().kind, RelayErrorKind::InvalidInput);
    EXPECT_EQ(with(relay.registration.port, good + "0").error().kind, RelayErrorKind::InvalidInput);
    EXPECT_EQ(with(relay.registration.port, "g" + good.substr(1)).error().kind, RelayErrorKind::InvalidInput);
    EXPECT_EQ(with(0, good).error().kind, RelayErrorKind::InvalidInput);
    EXPECT_EQ(with(relay.registration.port, good, "https://x/").error().kind, RelayErrorKind::InvalidInput);
    // Upper-case hex is fine for the client.
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Decodes to the same bytes, so the proofs match; success here also shows that the refused
    // calls above left the relay unused.
    EXPECT_TRUE(with(relay.registration.port, upper));
}

TEST_F(RelayTest, StateLengthsAndStoppedServer) {
    EXPECT_FALSE(start_callback_relay(runtime.executor(), "", {}));
    EXPECT_FALSE(start_callback_relay(runtime.executor(), std::string(16385, 'a'), {}));
    EXPECT_TRUE(start_callback_relay(runtime.executor(), std::string(16384, 'a'), {}));
    auto relay = start();
    relay.server.stop();
    EXPECT_FALSE(relay.callback.wait_for(5s));  // closed without a URL
}

TEST_F(RelayTest, RegistrationJson) {
    // The two-character secret parses: its length is checked by the client, not by the reader.
    auto parsed = base::json::parse_as<RelayRegistration>(R"({"port":4242,"secret":"ab"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->port, 4242);
    EXPECT_TRUE(base::json::parse_as<RelayRegistration>(R"([4242,"ab"])"));
    EXPECT_FALSE(base::json::parse_as<RelayRegistration>(R"({"port":1,"secret":"ab","x":1})"));
    // 65535 is the largest u16, so 65536 is refused and not wrapped to 0.
    EXPECT_FALSE(base::json::parse_as<RelayRegistration>(R"({"port":65536,"secret":"ab"})"));
    base::json::Writer w;
    write_relay_registration(w, *parsed);
    EXPECT_EQ(w.text(), R"({"port":4242,"secret":"ab"})");
}
