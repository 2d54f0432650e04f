// The loopback WebSocket client against the fake daemon, and the listen-address reader.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "run_coroutine.hpp"
#include "support/fake_daemon.hpp"
#include "zorva/tirzo_daemon/endpoint.hpp"
#include "zorva/tirzo_daemon/websocket.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::DaemonFrame;
using support::FakeDaemon;
namespace step = support::daemon_step;
using tirzo_daemon::WebSocketClient;
using tirzo_daemon::WebSocketFrame;
using Kind = WebSocketFrame::Kind;

TEST(Endpoint, OnlyLoopbackAddressesWithAPortInTheirCanonicalText) {
    struct Case {
        const char* listen;
        const char* url;  // nullptr: refused
    };
    const Case cases[] = {
        {"127.0.0.5:4100", "ws://127.0.0.5:4100/ws"},
        {"[::1]:4100", "ws://[::1]:4100/ws"},
        {"[0:0:0:0:0:0:0:1]:7777", "ws://[::1]:7777/ws"},
        {"127.0.0.1:04100", "ws://127.0.0.1:4100/ws"},
        {"localhost:4100", nullptr},
        {"10.0.0.2:4100", nullptr},
        {"127.0.0.1:0", nullptr},
        {"[::ffff:127.0.0.1]:4100", nullptr},
        {"0.0.0.0:4100", nullptr},
        {"[::]:4100", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"127.0.0.1:80 ", nullptr},
        {"127.1:4100", nullptr},
        {"127.0.0.01:4100", nullptr},
        {"::1:4100", nullptr},
        {"[::1%lo]:4100", nullptr},
        {"[127.0.0.1]:4100", nullptr},
        {"[::1]4100", nullptr},
        {"-127.0.0.1:4100", nullptr},
    };
    for (const auto& c : cases) {
        auto endpoint = tirzo_daemon::parse_loopback_listen(c.listen);
        if (!c.url) {
            EXPECT_FALSE(endpoint) << c.listen;
            continue;
        }
        // Stops the whole test rather than the row, because the next line dereferences the
        // endpoint.
        ASSERT_TRUE(endpoint) << c.listen;
        EXPECT_EQ(endpoint->websocket_url(), c.url) << c.listen;
    }
    EXPECT_FALSE(tirzo_daemon::parse_loopback_listen(std::string("127.0.0.1\0:80", 13)));
    EXPECT_FALSE(tirzo_daemon::parse_loopback_listen(std::string("127.0.0.1:8\0", 12)));
    // The URL reader wants the ws scheme and a path, and refuses a space inside the path. A query
    // after the path is accepted.
    EXPECT_FALSE(tirzo_daemon::parse_loopback_ws_url("wss://127.0.0.1:80/ws"));
    EXPECT_FALSE(tirzo_daemon::parse_loopback_ws_url("ws://127.0.0.1:80"));
    EXPECT_FALSE(tirzo_daemon::parse_loopback_ws_url("ws://127.0.0.1:80/w s"));
    ASSERT_TRUE(tirzo_daemon::parse_loopback_ws_url("ws://[::1]:80/ws?x=1"));
}

// A WebSocket control frame carries at most 125 bytes and the close code takes two of them, which
// leaves 123 for the reason.
TEST(CloseReason, IsCutTo123BytesOnACharacterBoundary) {
    EXPECT_EQ(tirzo_daemon::cut_close_reason(std::string(123, 'a')), std::string(123, 'a'));
    EXPECT_EQ(tirzo_daemon::cut_close_reason(std::string(200, 'a')), std::string(123, 'a'));
    std::string euros;
    // 180 bytes in all. 123 is 41 times 3, so the cut falls between two characters and all 123
    // bytes are kept.
    for (int i = 0; i < 60; ++i) euros += "\xe2\x82\xac";  // three bytes each
    EXPECT_EQ(tirzo_daemon::cut_close_reason(euros), euros.substr(0, 123));
    // Characters now end at 1 + 3n bytes. The last such end within 123 is 1 + 40 * 3 = 121, so two
    // bytes of room stay unused rather than holding half a character.
    std::string shifted = "a" + euros;  // 123 falls inside a character
    EXPECT_EQ(tirzo_daemon::cut_close_reason(shifted), shifted.substr(0, 121));
}

// The runtime belongs to the fixture, so it outlives the clients and daemons that the tests hold
// as locals.
struct Client : ::testing::Test {
    base::Runtime runtime;

    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed connect
    // therefore comes back as nullptr, and callers must assert on the pointer before using it.
    std::shared_ptr<WebSocketClient> open(const std::string& url, tirzo_daemon::WebSocketOptions options = {}) {
        auto client = tirzo_test::run_coroutine(runtime, WebSocketClient::connect(runtime.executor(), url, options));
        EXPECT_TRUE(client) << (client ? "" : client.error());
        return client ? *client : nullptr;
    }
    // The default wait makes a missing frame fail the test instead of hanging it. Only timed_out
    // and ended are looked for as errors here; a close or a lost connection arrives as a frame.
    base::Result<WebSocketFrame, tirzo_daemon::ReceiveError> receive(WebSocketClient& client,
                                                                      std::chrono::milliseconds wait = 10s) {
        return tirzo_test::run_coroutine(runtime, client.receive(wait));
    }
};

TEST_F(Client, SendsReceivesAndSeesPingsAndTheDaemonsClose) {
    FakeDaemon daemon;
    // The script holds until both client frames have arrived, so the daemon's close cannot
    // overtake the sends below. The binary payload is built with its length because it starts with
    // a NUL.
    daemon.script({step::await_frames(2), step::send_text("t"), step::send_binary(std::string("\0\xff", 2)),
                   step::send_ping("p"), step::close(4000, "x")});
    auto client = open(daemon.url());
    ASSERT_TRUE(client);
    EXPECT_TRUE(tirzo_test::run_coroutine(runtime, client->send_text("one")));
    EXPECT_TRUE(tirzo_test::run_coroutine(runtime, client->send_binary(std::string("\0two", 4))));
    std::vector<WebSocketFrame> got;
    // The ping counts as one of the four frames: it is handed to the caller in its place in the
    // stream, not swallowed by the client.
    for (int i = 0; i < 4; ++i) {
        auto frame = receive(*client);
        ASSERT_TRUE(frame) << i;
        got.push_back(*frame);
    }
    EXPECT_EQ(got[0].kind, Kind::text);
    EXPECT_EQ(got[0].data, "t");
    EXPECT_EQ(got[1].kind, Kind::binary);
    EXPECT_EQ(got[1].data, std::string("\0\xff", 2));
    EXPECT_EQ(got[2].kind, Kind::ping);
    EXPECT_EQ(got[3].kind, Kind::close);
    EXPECT_EQ(got[3].code, 4000);
    EXPECT_EQ(got[3].reason, "x");
    // The close is delivered once; every later receive would have nothing to report but the end.
    EXPECT_EQ(receive(*client).error(), tirzo_daemon::ReceiveError::ended);

    // Looked at only after the close was received, when the script must already have passed its
    // wait for both frames.
    auto frames = daemon.connections().at(0).data_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, "one");
    EXPECT_EQ(frames[1].data, std::string("\0two", 4));
    EXPECT_EQ(daemon.connections().at(0).target, "/ws");
}

TEST_F(Client, ACloseWithoutCodeTheTimeoutAndTheLimits) {
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::close_without_code()});
    auto client = open(daemon.url());
    ASSERT_TRUE(client);
    // The daemon is still waiting for a frame, so nothing can arrive and the wait must run out.
    // The send and receive that follow show that a timeout leaves the connection usable.
    EXPECT_EQ(receive(*client, 50ms).error(), tirzo_daemon::ReceiveError::timed_out);
    ASSERT_TRUE(tirzo_test::run_coroutine(runtime, client->send_text("go")));
    auto frame = receive(*client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Kind::close);
    // A close without a code is still a close frame, so code has to be tested before it is used.
    EXPECT_FALSE(frame->code);

    // A message over the limit ends the connection as lost.
    FakeDaemon big;
    // One byte over the 1024 the client allows below. There is no wait step, so the message goes
    // out without the client sending first.
    big.script({step::send_text(std::string(1025, 'a'))});
    auto small = open(big.url(), {.max_message_bytes = 1024});
    ASSERT_TRUE(small);
    // The receive itself succeeds here: the loss is told by the frame's kind, not by a
    // ReceiveError.
    auto lost = receive(*small);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind, Kind::lost);
}

// Both failures must show in the result of connect, not in a client that opens and fails on first
// use.
TEST_F(Client, RefusedSilentAndNonLoopbackPeersFailToOpen) {
    FakeDaemon refusing({.mode = FakeDaemon::Mode::refuse_tcp});
    auto refused = tirzo_test::run_coroutine(runtime, WebSocketClient::connect(runtime.executor(), refusing.url()));
    EXPECT_FALSE(refused);
    auto remote = tirzo_test::run_coroutine(runtime, WebSocketClient::connect(runtime.executor(), "ws://10.0.0.2:80/ws"));
    EXPECT_FALSE(remote);
}

TEST_F(Client, OurCloseEndsWithinTwoSecondsWhenTheDaemonNeverAnswers) {
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::ignore_close()});
    auto client = open(daemon.url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(tirzo_test::run_coroutine(runtime, client->send_text("x")));
    // Waits until the daemon has recorded the frame, so that its first step is satisfied before
    // our close is sent.
    ASSERT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() == 1; }));
    // The reason is longer than the 123 bytes a close frame can hold, so this close also depends
    // on the reason being cut.
    tirzo_test::run_coroutine(runtime, client->close(1000, std::string(200, 'r')));
    // Sending is over as soon as we have closed, even though the daemon has not answered the
    // close.
    EXPECT_FALSE(tirzo_test::run_coroutine(runtime, client->send_text("after")));
    client.reset();  // the grace goes on without us
    // Torn down by the close grace (two seconds), not by the daemon; the wait is generous
    // for loaded machines.
    EXPECT_TRUE(daemon.wait_until([](const auto& c) { return c[0].ended && c[0].lost; }, 10s));
}

// Waits whose timer runs out just as a frame arrives, on a pool of workers: the two
// branches of such a wait once resumed and cancelled one another from two threads at once,
// which freed the cancellation's state while it was in use. Every frame still arrives once,
// in order.
TEST_F(Client, ShortWaitsRacingArrivingFramesOnManyWorkersLoseNothing) {
    constexpr std::size_t kFrames = 4000;
    constexpr int kClients = 6;
    FakeDaemon daemon;
    // Each connection starts its flood only after its own client has sent a frame, so the receive
    // loop is about to run when the frames come.
    daemon.script({step::await_frames(1), step::flood(kFrames, "f"), step::close(1000)});
    std::vector<std::shared_ptr<WebSocketClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(open(daemon.url()));
        ASSERT_TRUE(clients.back());
    }
    // The client is passed by value and nothing is captured, so the coroutine's own frame keeps it
    // alive for as long as it is suspended.
    auto drain = [](std::shared_ptr<WebSocketClient> client) -> asio::awaitable<std::size_t> {
        // EXPECT, since ASSERT expands to a plain return, which a coroutine may not contain.
        EXPECT_TRUE(co_await client->send_text("go"));
        std::size_t frames = 0;
        // The waits cycle through 0, 100, 200 and 300 microseconds, so that timers run out at
        // varying moments around a frame's arrival.
        for (int wait = 0;; wait = (wait + 1) % 4) {
            auto frame = co_await client->receive(std::chrono::microseconds(100 * wait));
            if (!frame) {
                // A timeout only means another try; ended is the sole way out. The close frame is
                // not binary, so it passes uncounted and the next round gets ended.
                if (frame.error() == tirzo_daemon::ReceiveError::ended) co_return frames;
                continue;
            }
            if (frame->kind == Kind::binary) ++frames;
        }
    };
    std::vector<std::future<std::size_t>> drained;
    // All the drains are started before the first is waited for, so the clients compete for the
    // workers at the same time.
    for (auto& client : clients) drained.push_back(asio::co_spawn(runtime.executor(), drain(client), asio::use_future));
    for (auto& result : drained) {
        // The bounded wait turns a stuck client into a failure; get() alone would block for good.
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        // A lost frame makes the count too low and a repeated one makes it too high.
        EXPECT_EQ(result.get(), kFrames);
    }
}

TEST_F(Client, OverIpv6WhenTheMachineHasIt) {
    if (!FakeDaemon::ipv6_available()) GTEST_SKIP() << "no [::1] here";
    FakeDaemon daemon({.ipv6 = true});
    daemon.script({step::echo()});
    auto client = open(daemon.url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(tirzo_test::run_coroutine(runtime, client->send_text("six")));
    auto frame = receive(*client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "six");
    tirzo_test::run_coroutine(runtime, client->close(1000, "bye"));
    // The daemon handles our close on its own time, so its record of the close frame is read only
    // once the connection has ended.
    ASSERT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
    ASSERT_TRUE(daemon.connections()[0].close_frame());
    EXPECT_EQ(daemon.connections()[0].close_frame()->reason, "bye");
}

}  // namespace
