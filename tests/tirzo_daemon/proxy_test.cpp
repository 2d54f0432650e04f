// One proxied connection against the fake daemon: every test checks the event rules (open
// at most once and first, one close and last, the password in no event).
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/proxy_events.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/tirzo_daemon/proxy.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::DaemonFrame;
using support::FakeDaemon;
using support::RecordingChannel;
namespace step = support::daemon_step;
using tirzo_daemon::TirzoProxyCommand;

constexpr std::string_view kPassword = "pw-5ecret-\xc3\xa9";

TirzoProxyCommand text(std::string data) { return {.kind = TirzoProxyCommand::Kind::text, .data = std::move(data)}; }
TirzoProxyCommand binary(std::string data) { return {.kind = TirzoProxyCommand::Kind::binary, .data = std::move(data)}; }
TirzoProxyCommand close_item(std::uint16_t code, std::string reason) {
    return {.kind = TirzoProxyCommand::Kind::close, .code = code, .reason = std::move(reason)};
}

struct Proxy {
    std::shared_ptr<RecordingChannel> page = RecordingChannel::make();
    std::optional<tirzo_daemon::ProxyQueueSender> sender;
    std::future<void> task;

    // The queue is filled with ITEMS before the proxy starts.
    Proxy(base::Runtime& runtime, const std::string& url, std::vector<TirzoProxyCommand> items = {}) {
        auto [tx, rx] = tirzo_daemon::make_proxy_queue();
        for (auto& item : items) EXPECT_TRUE(tx.send(std::move(item)));
        sender.emplace(std::move(tx));
        task = asio::co_spawn(runtime.executor(),
                              tirzo_daemon::run_daemon_proxy(url, base::SecureString(kPassword), page->channel(),
                                                             std::move(rx)),
                              asio::use_future);
    }
    bool send(TirzoProxyCommand item) { return sender->send(std::move(item)); }
    // Waits for the task's end and checks the rules; gives the events.
    std::vector<std::string> finish(std::chrono::seconds limit = 20s) {
        EXPECT_EQ(task.wait_for(limit), std::future_status::ready) << "the proxy did not end";
        if (task.valid() && task.wait_for(0s) == std::future_status::ready) task.get();
        auto events = page->events();
        for (const auto& fault : support::proxy_event_faults(events, kPassword)) ADD_FAILURE() << fault;
        return events;
    }
};

std::string close_json(int code, std::string_view reason) { return tirzo_daemon::close_event(code, reason); }

bool first_ended(const std::vector<support::DaemonConnection>& c) { return !c.empty() && c[0].ended; }

struct ProxyTest : ::testing::Test {
    base::Runtime runtime;
};

TEST_F(ProxyTest, ARefusedConnectionGivesErrorThenCloseOnly) {
    FakeDaemon refusing({.mode = FakeDaemon::Mode::refuse_tcp});
    Proxy proxy(runtime, refusing.url(), {text(R"({"type":"hello"})")});
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"error","message":"The project's agent runtime isn't answering."})",
                                                        close_json(1006, "unreachable")}));
    EXPECT_FALSE(proxy.send(text("later")));  // the queue went with the proxy
}

TEST_F(ProxyTest, AFirstFrameThatIsNoHelloEndsBothSidesWith4401AndNothingBefore) {
    struct Case {
        TirzoProxyCommand item;
        std::string reason;
    };
    const Case cases[] = {
        {text("not json"), "the first frame isn't JSON"},
        {text(""), "the first frame isn't JSON"},
        {text(R"([{"type":"hello"}])"), "the first frame isn't an object"},
        {text(R"({"id":1})"), "the first frame isn't a hello"},
        {text(R"({"type":"HELLO"})"), "the first frame isn't a hello"},
        {text(R"({"type":1})"), "the first frame isn't a hello"},
        {text(R"({"type":"hello","type":"hello"})"), "the first frame isn't JSON"},
        {text(R"({"type":"hello","routed":null})"), "the hello asks to be a hub"},
        {text(R"({"producer":{},"type":"hello"})"), "the hello asks to be a hub"},
        {binary(R"({"type":"hello"})"), "the first frame isn't a hello"},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        Proxy proxy(runtime, daemon.url(), {c.item, text(R"({"type":"note"})")});
        EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4401, c.reason)}))
            << c.item.data;
        ASSERT_TRUE(daemon.wait_until(first_ended)) << c.item.data;
        auto frames = daemon.connections()[0].frames;
        ASSERT_EQ(frames.size(), 1u) << c.item.data;
        EXPECT_EQ(frames[0].kind, DaemonFrame::Kind::close);
        EXPECT_EQ(frames[0].code, 4401);
        EXPECT_EQ(frames[0].reason, c.reason);
    }
}

TEST_F(ProxyTest, TheHelloIsSignedSortedAndASecondHelloEndsIt) {
    FakeDaemon daemon;
    Proxy proxy(runtime, daemon.url(),
                {text(R"({"type":"hello","id":7,"auth":{"kind":"token","token":"page's"},"z":{"b":[{"y":1,"x":2}],"a":1.50}})"),
                 text("not json at all"), text(R"({"id":2})"), text(R"( {"x":0,"type":"hello"} )"), text("never sent")});
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4401, "a second hello")}));
    ASSERT_TRUE(daemon.wait_until(first_ended));
    auto connection = daemon.connections()[0];
    auto frames = connection.data_frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, std::string(R"({"auth":{"kind":"password","password":")") + std::string(kPassword) +
                                  R"("},"id":7,"type":"hello","z":{"a":1.50,"b":[{"x":2,"y":1}]}})");
    EXPECT_EQ(frames[1].data, "not json at all");
    EXPECT_EQ(frames[2].data, R"({"id":2})");
    ASSERT_TRUE(connection.close_frame());
    EXPECT_EQ(connection.close_frame()->code, 4401);
    EXPECT_EQ(connection.close_frame()->reason, "a second hello");
    EXPECT_EQ(connection.target, "/ws");
    for (const auto& [name, value] : connection.headers) {
        EXPECT_EQ(value.find(kPassword), std::string::npos) << name;  // the handshake carries no credentials
        EXPECT_NE(name, "Authorization");
    }
}

TEST_F(ProxyTest, DaemonFramesBecomeEventsPingsNone) {
    struct Case {
        support::DaemonStep ending;
        std::string close;
    };
    const Case cases[] = {
        {step::close_without_code(), close_json(1005, "")},
        {step::close(4000, "x"), close_json(4000, "x")},
        {step::close(1000, "bye \xe2\x82\xac"), close_json(1000, "bye \xe2\x82\xac")},
        {step::drop_tcp(), close_json(1006, "the runtime went away")},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        daemon.script({step::await_frames(2), step::send_ping("p"), step::send_text("t\xc3\xa9"),
                       step::send_binary(std::string("\0\x01\xfe\xff", 4)), step::send_binary(""), c.ending});
        Proxy proxy(runtime, daemon.url(), {text(R"({"type":"hello"})"), binary(std::string("\0b", 2))});
        EXPECT_EQ(proxy.finish(),
                  (std::vector<std::string>{R"({"kind":"open"})", "{\"kind\":\"text\",\"data\":\"t\xc3\xa9\"}",
                                            R"({"kind":"binary","base64":"AAH+/w=="})", R"({"kind":"binary","base64":""})",
                                            c.close}))
            << c.close;
        EXPECT_FALSE(proxy.send(text("later"))) << "a send after the end must fail";
        ASSERT_TRUE(daemon.wait_until(first_ended));
        auto frames = daemon.connections()[0].data_frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].kind, DaemonFrame::Kind::binary);
        EXPECT_EQ(frames[1].data, std::string("\0b", 2));
    }
}

TEST_F(ProxyTest, FramesQueuedBeforeTheOpenArriveInOrderThenThePagesClose) {
    FakeDaemon daemon;
    std::vector<TirzoProxyCommand> items{text(R"({"type":"hello"})")};
    for (int i = 0; i < 200; ++i) items.push_back(i % 2 ? binary(std::to_string(i)) : text(std::to_string(i)));
    items.push_back(text(""));
    items.push_back(close_item(4000, std::string(60, 'r') + std::string(70, 's')));  // 130 bytes
    Proxy proxy(runtime, daemon.url(), std::move(items));
    const std::string cut = std::string(60, 'r') + std::string(63, 's');
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4000, cut)}));
    ASSERT_TRUE(daemon.wait_until(first_ended));
    auto connection = daemon.connections()[0];
    auto frames = connection.data_frames();
    ASSERT_EQ(frames.size(), 202u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(frames[i + 1].data, std::to_string(i));
        EXPECT_EQ(frames[i + 1].kind, i % 2 ? DaemonFrame::Kind::binary : DaemonFrame::Kind::text);
    }
    EXPECT_EQ(frames[201].data, "");
    EXPECT_EQ(frames[201].kind, DaemonFrame::Kind::text);
    ASSERT_TRUE(connection.close_frame());
    EXPECT_EQ(connection.close_frame()->code, 4000);
    EXPECT_EQ(connection.close_frame()->reason, cut);
}

TEST_F(ProxyTest, TheEndOfTheQueueSendsAnEmptyCloseAndGives1000) {
    FakeDaemon daemon;
    Proxy proxy(runtime, daemon.url(), {text(R"({"type":"hello"})")});
    proxy.sender.reset();
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(1000, "")}));
    ASSERT_TRUE(daemon.wait_until(first_ended));
    ASSERT_TRUE(daemon.connections()[0].close_frame());
    EXPECT_FALSE(daemon.connections()[0].close_frame()->code);
}

TEST_F(ProxyTest, ADaemonThatNeverAnswersACloseIsCutOffWithinTheGrace) {
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::ignore_close()});
    Proxy proxy(runtime, daemon.url(), {text(R"({"type":"hello"})")});
    ASSERT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() == 1; }));
    ASSERT_TRUE(proxy.send(close_item(1000, "done")));
    // The close event comes at once and the task ends; the socket follows within two
    // seconds (the wait below is generous for a loaded machine).
    EXPECT_EQ(proxy.task.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(1000, "done")}));
    EXPECT_TRUE(daemon.wait_until([](const auto& c) { return c[0].ended && c[0].lost; }, 10s));
}

TEST_F(ProxyTest, AMessageOverSixtyFourMebibytesEndsTheConnectionAsLost) {
    FakeDaemon daemon;
    daemon.script({step::send_text("small"), step::send_binary(std::string((std::size_t{64} << 20) + 1, 'x'))});
    Proxy proxy(runtime, daemon.url(), {});
    // Masking and reading 64 MiB under the sanitizers takes a while on a loaded machine.
    EXPECT_EQ(proxy.finish(60s), (std::vector<std::string>{R"({"kind":"open"})", R"({"kind":"text","data":"small"})",
                                                           close_json(1006, "the runtime went away")}));
}

TEST_F(ProxyTest, APageThatKeepsSendingDoesNotStarveTheDaemonsClose) {
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::close(4000, "enough")});
    std::vector<TirzoProxyCommand> items{text(R"({"type":"hello"})")};
    for (int i = 0; i < 20000; ++i) items.push_back(text("flood"));
    Proxy proxy(runtime, daemon.url(), std::move(items));
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4000, "enough")}));
}

TEST_F(ProxyTest, FiftyConnectionsOfAThousandFramesEachArriveInOrderWithOneCloseEach) {
    FakeDaemon daemon;
    constexpr int kConnections = 50, kFrames = 1000;
    std::vector<std::unique_ptr<Proxy>> proxies;
    for (int c = 0; c < kConnections; ++c) {
        // Half the frames wait in the queue before the connection opens, half come while it relays.
        std::vector<TirzoProxyCommand> items{text(R"({"type":"hello","c":)" + std::to_string(c) + "}")};
        for (int i = 0; i < kFrames / 2; ++i) items.push_back(text(std::to_string(c) + ":" + std::to_string(i)));
        proxies.push_back(std::make_unique<Proxy>(runtime, daemon.url(), std::move(items)));
    }
    // Round robin from one thread, so every queue is fed while its proxy drains it.
    for (int i = kFrames / 2; i < kFrames; ++i)
        for (int c = 0; c < kConnections; ++c)
            ASSERT_TRUE(proxies[c]->send(text(std::to_string(c) + ":" + std::to_string(i))));
    // The pages end only once the daemon has read everything: a daemon still seconds behind
    // when the close goes out is cut off after the close grace, which is another test's case.
    ASSERT_TRUE(daemon.wait_until(
        [&](const auto& all) {
            if (all.size() != static_cast<std::size_t>(kConnections)) return false;
            for (const auto& connection : all)  // no pings in this test: every frame is data
                if (connection.frames.size() < kFrames + 1u) return false;
            return true;
        },
        90s));
    for (auto& proxy : proxies) proxy->sender.reset();
    for (auto& proxy : proxies) {
        // Fifty thousand frames under the sanitizers on a loaded machine: a generous bound.
        auto events = proxy->finish(90s);
        EXPECT_EQ(events.back(), close_json(1000, ""));
    }
    ASSERT_TRUE(daemon.wait_until([&](const auto& all) { return support::all_ended(all, kConnections); }, 30s));
    for (const auto& connection : daemon.connections()) {
        auto frames = connection.data_frames();
        ASSERT_EQ(frames.size(), kFrames + 1u);
        auto hello = base::json::parse(frames[0].data);
        ASSERT_TRUE(hello);
        std::string c = std::to_string(hello->find("c")->as_i64().value_or(-1));
        for (int i = 0; i < kFrames; ++i) ASSERT_EQ(frames[i + 1].data, c + ":" + std::to_string(i));
        ASSERT_TRUE(connection.close_frame());
    }
}

// A daemon that stops reading: the page's close still ends the connection at once, and the
// socket is reset within the grace instead of waiting behind the stuck write.
TEST_F(ProxyTest, ADaemonThatStopsReadingIsClosedWithinTheGraceWhateverIsQueued) {
    struct Case {
        std::optional<TirzoProxyCommand> close;  // none: the page's queue ends
        std::string event;
    };
    const Case cases[] = {
        {close_item(4000, "bye"), close_json(4000, "bye")},
        {close_item(1001, "the runtime was stopped"), close_json(1001, "the runtime was stopped")},
        {std::nullopt, close_json(1000, "")},
    };
    const std::string mebibyte(std::size_t{1} << 20, 'm');
    for (const auto& c : cases) {
        FakeDaemon daemon;
        daemon.script({step::await_frames(1), step::stop_reading()});
        std::vector<TirzoProxyCommand> items{text(R"({"type":"hello"})")};
        for (int i = 0; i < 12; ++i) items.push_back(binary(mebibyte));  // more than the buffers hold
        Proxy proxy(runtime, daemon.url(), std::move(items));
        ASSERT_TRUE(daemon.wait_until([](const auto& all) { return !all.empty() && all[0].frames.size() == 1; }));
        const auto asked = std::chrono::steady_clock::now();
        if (c.close) {
            ASSERT_TRUE(proxy.send(*c.close));
        } else {
            proxy.sender.reset();
        }
        EXPECT_EQ(proxy.task.wait_for(3s), std::future_status::ready) << c.event;
        EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", c.event}));
        EXPECT_TRUE(daemon.wait_until(first_ended, 3s)) << "the socket outlived the grace: " << c.event;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << c.event;
        EXPECT_TRUE(daemon.connections()[0].lost);
    }
}

// A daemon that still reads, only slower than the page sent: whatever the page posted before
// its close reaches it whole, the close last, though each large frame takes longer than the
// grace to drain (the grace starts again whenever the daemon takes some of it).
TEST_F(ProxyTest, ASlowReaderGetsEveryFramePostedBeforeTheCloseAndTheCloseLast) {
    FakeDaemon daemon;
    daemon.script({step::read_slowly(128 * 1024, 200ms)});
    const std::string frame(std::size_t{2} << 20, 's');  // 2 MiB: over three seconds each to drain
    const std::string hello = R"({"type":"hello"})";
    Proxy proxy(runtime, daemon.url(),
                {text(hello), binary(frame), binary(frame), binary(frame), close_item(4000, "done")});
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4000, "done")}));
    ASSERT_TRUE(daemon.wait_until(first_ended, 90s));
    // The bytes it read, as messages: a data message's fragments joined, a close on its own.
    const std::string raw = daemon.connections()[0].raw;
    std::vector<std::pair<int, std::string>> messages;  // opcode, unmasked payload
    bool continuing = false;
    for (std::size_t at = 0; at < raw.size();) {
        ASSERT_LE(at + 2, raw.size());
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
        const int opcode = byte(at) & 0x0f;
        std::size_t length = byte(at + 1) & 0x7f, header = 2;
        ASSERT_TRUE(byte(at + 1) & 0x80) << "an unmasked client frame at " << at;
        if (length >= 126) {
            const std::size_t digits = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < digits; ++i) length = length << 8 | byte(at + 2 + i);
            header += digits;
        }
        ASSERT_LE(at + header + 4 + length, raw.size()) << "a frame cut off at " << at;
        std::string payload = raw.substr(at + header + 4, length);
        for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ raw[at + header + i % 4]);
        if (continuing && opcode == 0) messages.back().second += payload;
        else messages.emplace_back(opcode, std::move(payload));
        if (opcode != 8) continuing = !(byte(at) & 0x80);
        at += header + 4 + length;
    }
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].first, 1);
    EXPECT_EQ(messages[0].second, tirzo_daemon::rewrite_hello(hello, kPassword)->view());
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(messages[i].first == 2 && messages[i].second == frame) << i;
    EXPECT_EQ(messages[4], std::make_pair(8, std::string("\x0f\xa0" "done", 6)));  // 4000, then the reason
}

// A daemon that still takes bytes when our close starts, then stops reading with some of
// the page's frame not taken: it earned more time, but once it takes nothing for a whole
// grace the socket is reset, though the library's own limit on the closing handshake ran out
// on the way (a plain close then would leave the kernel offering the rest for minutes).
TEST_F(ProxyTest, ADaemonThatStopsReadingAfterOurCloseStartedIsResetOnceItTakesNothing) {
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::read_slowly(64 * 1024, 100ms, 512 * 1024)});
    const std::string frame(std::size_t{1} << 20, 'f');
    Proxy proxy(runtime, daemon.url(), {text(R"({"type":"hello"})"), binary(frame), close_item(4000, "done")});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4000, "done")}));
    ASSERT_TRUE(daemon.wait_until(first_ended, 9s)) << "the socket outlived the grace";
    EXPECT_TRUE(daemon.connections()[0].lost);
    EXPECT_LT(daemon.connections()[0].raw.size(), frame.size()) << "the daemon took everything after all";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

TEST_F(ProxyTest, APageThatOutrunsADaemonThatStopsReadingEndsWith1008) {
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::stop_reading()});
    Proxy proxy(runtime, daemon.url(), {text(R"({"type":"hello"})")});
    ASSERT_TRUE(daemon.wait_until([](const auto& all) { return !all.empty() && all[0].frames.size() == 1; }));
    const std::string mebibyte(std::size_t{1} << 20, 'm');
    int accepted = 0;
    while (accepted < 200 && proxy.send(binary(mebibyte))) ++accepted;
    // The queue holds 16 MiB; the client, the socket and the daemon's buffers a few more.
    EXPECT_GE(accepted, 16);
    EXPECT_LT(accepted, 40);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(proxy.send(text("x"))) << "a send after the refusal went in";
    EXPECT_FALSE(proxy.send(close_item(4000, "late")));
    EXPECT_EQ(proxy.finish(), (std::vector<std::string>{R"({"kind":"open"})",
                                                        close_json(1008, "the runtime isn't keeping up")}));
    EXPECT_TRUE(daemon.wait_until(first_ended, 5s));
}

// A page that takes no events until it is let go (the relay is stuck delivering to it):
// it keeps only the kinds and the sizes of what it got.
class GatedPage : public platform::ChannelSink, public std::enable_shared_from_this<GatedPage> {
public:
    void send(std::uint32_t, std::string json_text) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
        if (json_text.starts_with(R"({"kind":"binary")")) {
            ++binaries_;
            bytes_ += json_text.size();
        } else {
            others_.push_back(std::move(json_text));
        }
        changed_.notify_all();
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_closed(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return others_.size() >= 2; });
    }
    std::size_t binaries() {
        std::lock_guard lock(mutex_);
        return binaries_;
    }
    std::vector<std::string> others() {
        std::lock_guard lock(mutex_);
        return others_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t binaries_ = 0, bytes_ = 0;
    std::vector<std::string> others_;
};

TEST_F(ProxyTest, ADaemonFloodingAStuckRelayStallsAtTheInboxBoundAndLosesNothing) {
    constexpr std::size_t kFrames = 48;  // 48 MiB in all
    FakeDaemon daemon;
    daemon.script({step::flood(kFrames, std::string(std::size_t{1} << 20, 'f')), step::close(4000, "flooded")});
    auto page = std::make_shared<GatedPage>();
    auto [tx, rx] = tirzo_daemon::make_proxy_queue();
    auto task = asio::co_spawn(runtime.executor(),
                               tirzo_daemon::run_daemon_proxy(daemon.url(), base::SecureString(kPassword),
                                                              platform::Channel(1, page), std::move(rx)),
                               asio::use_future);
    // The inbox holds 16 MiB, the message being read one more; the sockets' buffers hold the
    // rest of what the daemon manages to write (a few MiB; about 19 frames in all here).
    constexpr std::size_t kMost = 32;
    auto sent = [](const auto& all) { return all.empty() ? std::size_t{0} : all[0].sent; };
    EXPECT_FALSE(daemon.wait_until([&](const auto& all) { return sent(all) > kMost; }, 5s))
        << "the daemon wrote " << sent(daemon.connections()) << " MiB past a stuck relay";
    EXPECT_GE(sent(daemon.connections()), 16u);
    page->let_go();
    ASSERT_TRUE(page->wait_closed(60s));
    EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(page->binaries(), kFrames);
    EXPECT_EQ(page->others(), (std::vector<std::string>{R"({"kind":"open"})", close_json(4000, "flooded")}));
    tx.send(text("x"));
}

// A daemon whose bytes break the protocol, written by hand: one close event, and nothing of
// the page's reaches a peer whose opening answer names what we did not ask for.
TEST_F(ProxyTest, ABrokenHandshakeOrFrameGivesOneCloseEvent) {
    const std::string unreachable_error = R"({"kind":"error","message":"The project's agent runtime isn't answering."})";
    const std::vector<std::string> unreachable{unreachable_error, close_json(1006, "unreachable")};
    const std::vector<std::string> lost{R"({"kind":"open"})", close_json(1006, "the runtime went away")};
    struct Case {
        const char* name;
        FakeDaemon::RawAnswer answer;
        std::vector<std::string> events;
        bool nothing_sent;
    };
    const Case cases[] = {
        {"extension", {.headers = "Sec-WebSocket-Extensions: permessage-deflate\r\n"}, unreachable, true},
        {"subprotocol", {.headers = "Sec-WebSocket-Protocol: chat\r\n"}, unreachable, true},
        {"wrong accept", {.wrong_accept = true}, unreachable, true},
        {"reserved opcode", {.bytes = std::string("\x83\x00", 2)}, lost, false},
        {"masked frame", {.bytes = std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8)}, lost, false},
        {"fragmented ping", {.bytes = std::string("\x09\x00", 2)}, lost, false},
        {"bad UTF-8", {.bytes = std::string("\x81\x02\xc3\x28", 4)}, lost, false},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon({.mode = FakeDaemon::Mode::raw, .raw = c.answer});
        Proxy proxy(runtime, daemon.url(), {text(R"({"type":"hello"})"), text("later")});
        EXPECT_EQ(proxy.finish(), c.events) << c.name;
        ASSERT_TRUE(daemon.wait_until(first_ended)) << c.name;
        if (c.nothing_sent) {
            EXPECT_EQ(daemon.connections()[0].raw, "") << c.name;
        }
    }
}

TEST(Hello, RewriteAndRecognition) {
    EXPECT_TRUE(tirzo_daemon::is_hello(R"({"type":"hello"})"));
    EXPECT_TRUE(tirzo_daemon::is_hello(R"( {"a":[],"type":"hello"} )"));
    EXPECT_FALSE(tirzo_daemon::is_hello(R"({"type":"Hello"})"));
    EXPECT_FALSE(tirzo_daemon::is_hello(R"(["hello"])"));
    EXPECT_FALSE(tirzo_daemon::is_hello("hello"));
    EXPECT_FALSE(tirzo_daemon::is_hello(R"({"type":"hello")"));
    // Written with escapes it is still a hello; a text with no "hello" and no escape is not.
    EXPECT_TRUE(tirzo_daemon::is_hello(R"({"type":"hell\u006f"})"));
    EXPECT_TRUE(tirzo_daemon::is_hello(R"({"typ\u0065":"\u0068ello"})"));
    EXPECT_FALSE(tirzo_daemon::is_hello(R"({"type":"hell\u006F!"})"));
    EXPECT_FALSE(tirzo_daemon::is_hello(R"({"type":"message","data":"hi"})"));
    auto quoted = tirzo_daemon::rewrite_hello(R"({"type":"hello"})", "a\"b\\c\n");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->view(), R"({"auth":{"kind":"password","password":"a\"b\\c\n"},"type":"hello"})");
    EXPECT_EQ(tirzo_daemon::rewrite_hello(R"({"type":"hello"})", "\xff").error(), "the hello couldn't be written");
}

}  // namespace
