// The lane reader against the fake daemon, with 100 ms waits: the hello, round trips, the
// agent read, the reader task and the lanes table.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_daemon.hpp"
#include "support/fake_daemon_lanes.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"
#include "zorva/tirzo_lanes/lanes.hpp"

namespace {
using namespace std::chrono_literals;
using namespace tirzo_lanes;
namespace step = support::daemon_step;
namespace lane = support::lane_daemon;
using support::FakeDaemon;

// Waits meant to run out are short; a frame that restarts one comes well within it, so a
// loaded machine does not turn a restart into a time-out. Waits not under test are long.
const LaneWaits kShort{300ms, 300ms};
// Both waits stay well below the 20 s that run allows a coroutine, so one that does run out comes
// back as an error to compare and does not abort the test program.
const LaneWaits kPatient{5s, 5s};
// A wait the tables give each connection and round trip, and a pause between frames that stays
// well inside it on a loaded machine while three of them outlast it.
const LaneWaits kTableWait{1500ms, 1500ms};
// Three gaps make 1800 ms, more than the 1500 ms wait, while a single gap leaves 900 ms to spare.
// At 500 ms or less, three gaps would no longer outlast the wait, and the cases that rely on a
// restart would prove nothing.
constexpr auto kGap = 600ms;

// Each test gets a fresh fixture, so connection counts start from zero. The test thread scripts
// the daemon first, then blocks in run while the client coroutine works on the runtime. The
// runtime is declared before the daemon and is therefore destroyed after it.
struct Reader : ::testing::Test {
    base::Runtime runtime;
    FakeDaemon daemon;

    // Spawns the coroutine on the runtime and blocks the calling thread until its future is ready.
    // An exception thrown in the coroutine is rethrown here by get. The caller must not be a
    // thread the runtime needs to make progress.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
        // After a time-out there is no T to return, and the coroutine may still refer to locals of
        // the test. Aborting ends the process before those locals are unwound, at the cost of the
        // tests that would have followed.
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the coroutine did not end";
            std::abort();
        }
        return future.get();
    }
    // The password holds a double quote on purpose: pw-"1 has to appear as pw-\"1 in the hello,
    // which HelloTable checks byte for byte.
    LaneEndpoint endpoint() { return {daemon.url(), base::SecureString("pw-\"1")}; }
    // The temporary endpoint lives until run returns, so it outlasts the coroutine even if that
    // takes it by reference. Storing the awaitable and running it in a later statement would lose
    // that guarantee.
    LaneResult<LaneSocket> connect(LaneWaits waits = kPatient) { return run(connect_lane_socket(endpoint(), waits)); }
    // The same rid goes into the request and into the reply to look for, which is how the answer
    // is told from other replies of the same type. The handler gets the text frames that are not
    // the answer. The session is fixed to a1, so scripts must answer for a1.
    LaneResult<Value> round_trip(tirzo_daemon::WebSocketClient& socket, std::string rid, LaneFrameHandler handler) {
        return run(daemon_round_trip(socket, lane_receipts::set_subscription_request("a1", rid),
                                     std::string(lane_receipts::kSetSubscriptionResponse), rid, std::move(handler), kTableWait));
    }
    // A success becomes a text that matches none of the expected errors, so a comparison fails
    // with a readable message instead of asking a successful result for its error.
    std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error(); }
};

// Runs the hello exchange against one script per case and compares only the outcome, then looks at
// what the client sent. In the first case the status has a trailing space, so it is close to an
// acceptance without being one.
TEST_F(Reader, HelloTable) {
    struct Case {
        std::string name;
        std::vector<support::DaemonStep> script;
        std::string error;  // empty: accepted
    };
    // In the late case server_info comes after 1800 ms, past the 1500 ms wait, and is accepted
    // only because the two {} frames restart it. The silent case lets the whole wait run out. A
    // close frame and a dropped TCP connection must give the same error.
    std::vector<Case> cases = {
        {"accepted after an unrelated frame, binary and ping",
         {lane::await_hello(), step::send_text(R"({"type":"session","message":{"payload":{"status":"server_info "}}})"),
          step::send_text("not json"), step::send_binary(std::string("\x00\xff", 2)), step::send_ping("p"), step::send_pong("q"),
          lane::server_info()},
         ""},
        {"late but each frame restarts the wait",
         {lane::await_hello(), step::pause(kGap), step::send_text("{}"), step::pause(kGap), step::send_text("{}"),
          step::pause(kGap), lane::server_info()},
         ""},
        {"rejected", {lane::await_hello(), lane::hello_rejected()}, std::string(kDaemonRefused)},
        {"silent", {lane::await_hello()}, std::string(kDaemonDidNotAccept)},
        {"closed", {lane::await_hello(), step::close(1000, "bye")}, std::string(kDaemonClosed)},
        {"dropped", {lane::await_hello(), step::drop_tcp()}, std::string(kDaemonClosed)},
    };
    // One daemon serves the whole table: the script is replaced before each connection, and the
    // connections pile up for the checks after the loop.
    for (auto& c : cases) {
        daemon.script(c.script);
        auto socket = connect(kTableWait);
        EXPECT_EQ(socket ? std::string() : socket.error(), c.error) << c.name;
    }
    // Our hello, exactly, as the first frame of every connection.
    auto connections = daemon.connections();
    // An exact count also shows that a failed hello is not retried on a new connection.
    ASSERT_EQ(connections.size(), cases.size());
    for (const auto& connection : connections) {
        // This has to stop the test, because the next line indexes the first frame.
        ASSERT_FALSE(connection.data_frames().empty());
        const std::string hello = connection.data_frames()[0].data;
        // Only the start and the end of the hello are compared, since the rest of the client id
        // after rx_ is not fixed here. The members are expected in alphabetical order, from auth
        // to type.
        EXPECT_TRUE(hello.starts_with(R"({"auth":{"kind":"password","password":"pw-\"1"},"clientId":"vorlan-desktop-receipts-rx_)"))
            << hello;
        EXPECT_TRUE(hello.ends_with(R"(","clientType":"cli","protocolVersion":1,"type":"hello"})")) << hello;
    }
}

// Failures before any hello, each with a daemon of its own in place of the fixture's. A refused
// TCP connection is unreachable, while one that opens but leaves the WebSocket handshake
// unanswered ends with did-not-answer once the 300 ms wait is over.
TEST_F(Reader, UnreachableOrSilentHandshake) {
    FakeDaemon refusing(FakeDaemon::Options{.mode = FakeDaemon::Mode::refuse_tcp});
    EXPECT_EQ(error_of(run(connect_lane_socket({refusing.url(), base::SecureString("p")}, kShort))), kDaemonUnreachable);
    FakeDaemon silent(FakeDaemon::Options{.mode = FakeDaemon::Mode::silent_handshake});
    EXPECT_EQ(error_of(run(connect_lane_socket({silent.url(), base::SecureString("p")}, kShort))), kDaemonDidNotAnswer);
}

// Checks two results per case: how the round trip ended, and which frames the handler received, in
// order. Frames that arrived before a failure must have been handed on too, as the rejected and
// closed cases show.
TEST_F(Reader, RoundTripTable) {
    std::string other = lane::other_reply_text(lane_receipts::kSetSubscriptionResponse);
    struct Case {
        std::string name;
        std::vector<support::DaemonStep> after_request;
        std::string error;
        std::vector<std::string> handed;
    };
    std::string started = lane::turn("turn_started", "a1", "t1");
    // The text {} is valid JSON and is handed on, whereas "not json", binary frames, pings and
    // pongs are skipped. A hello.rejected ends the round trip and is not handed on itself, so that
    // case lists only the started frame.
    std::vector<Case> cases = {
        {"skips what is not JSON, hands other frames and other ids on",
         {step::send_text("not json"), step::send_binary("b"), step::send_ping(), step::send_pong(), step::send_text(started),
          step::send_text(other), lane::subscription_reply(R"(["a1"])", lane::Answers::last)},
         "",
         {started, other}},
        {"kept alive by frames",
         {step::pause(kGap), step::send_text("{}"), step::pause(kGap), step::send_text("{}"), step::pause(kGap),
          lane::subscription_reply(R"(["a1"])", lane::Answers::last)},
         "",
         {"{}", "{}"}},
        {"hello.rejected mid round trip", {step::send_text(started), lane::hello_rejected()}, std::string(kDaemonRefused), {started}},
        {"silent", {}, std::string(kDaemonDidNotAnswer), {}},
        {"closed", {step::send_text(started), step::close(1001)}, std::string(kDaemonClosed), {started}},
        {"dropped", {step::drop_tcp()}, std::string(kDaemonClosed), {}},
    };
    for (auto& c : cases) {
        // The hello is frame one and the request is frame two. Waiting for both keeps the case's
        // frames from being sent before the client has asked.
        std::vector<support::DaemonStep> script = {lane::await_hello(), lane::server_info(), step::await_frames(2)};
        // The reply (when there is one) is made from the request itself.
        for (auto& s : c.after_request) script.push_back(s);
        daemon.script(script);
        auto socket = connect();
        ASSERT_TRUE(socket) << c.name << ": " << socket.error();
        std::vector<std::string> handed;
        // The handler has not run when the id is built, so the size is 0 and the id depends on the
        // name alone: "silent" gives rx_0sil and "closed" gives rx_0clo.
        auto payload = round_trip(**socket, "rx_" + std::to_string(handed.size()) + c.name.substr(0, 3),
                                  [&](std::string_view text) { handed.emplace_back(text); });
        EXPECT_EQ(payload ? std::string() : payload.error(), c.error) << c.name;
        EXPECT_EQ(handed, c.handed) << c.name;
    }
}

// Covers how the agent reply is read. A null agent without an error is a success with no agent,
// and a non-null error wins even when an agent is present. An archivedAt of null or an empty
// string counts as not archived, but the number 17 is an error and not a guess.
TEST_F(Reader, AgentReadTable) {
    struct Case {
        std::string agent, error_json;
        // Two layers: the outer result says whether the read worked, the inner optional whether
        // the daemon knows the agent. Merging them would make an unknown agent look like a failed
        // read.
        LaneResult<std::optional<lane_receipts::DaemonAgent>> expected;
    } cases[] = {
        {"null", "null", std::optional<lane_receipts::DaemonAgent>()},
        {R"({"cwd":"/w","provider":"p","status":"closed","archivedAt":"2026-01-01"})", "null",
         std::optional(lane_receipts::DaemonAgent{"/w", "p", true, true})},
        {R"({"cwd":"/w","provider":"p","archivedAt":null})", "null", std::optional(lane_receipts::DaemonAgent{"/w", "p", false, false})},
        {R"({"cwd":"/w","provider":"p","archivedAt":""})", "null", std::optional(lane_receipts::DaemonAgent{"/w", "p", false, false})},
        {R"({"cwd":"/w","provider":"p","archivedAt":17})", "null", base::fail(std::string(lane_receipts::kArchivedAtMalformed))},
        {R"({"cwd":"/w","provider":"p"})", R"({"code":"nope"})", base::fail(std::string(lane_receipts::kAgentReadRefused))},
    };
    for (const auto& c : cases) {
        // The turn_started frame is sent ahead of the reply, so the read must pass over stream
        // traffic to reach its answer.
        daemon.script({lane::await_hello(), lane::server_info(), lane::stream_frame(lane::turn("turn_started", "a1", "t")),
                       lane::agent_reply(c.agent, c.error_json)});
        EXPECT_EQ(run(fetch_daemon_agent(endpoint(), "a1", kPatient)), c.expected) << c.agent;
    }
    // One connection each, closed by us afterwards.
    EXPECT_EQ(daemon.accepted(), std::size(cases));
    // The daemon may notice our close only after the coroutine has returned, so this waits for it.
    // The close frame is required as well, because a connection that was merely dropped would also
    // count as ended.
    EXPECT_TRUE(daemon.wait_until([](const auto& cs) {
        for (const auto& c : cs)
            if (!c.ended || !c.close_frame()) return false;
        return true;
    }));
    // A refusal during the hello must come out of the agent read under the same error as from a
    // bare connect.
    daemon.script({lane::await_hello(), lane::hello_rejected()});
    EXPECT_EQ(error_of(run(fetch_daemon_agent(endpoint(), "a1", kPatient))), kDaemonRefused);
}

// Recording's order: connect, subscribe feeding the timeline, read the agent on the same
// connection, then the reader takes over the connection.
TEST_F(Reader, ReaderFeedsTheTimelineUntilTheConnectionEnds) {
    // The script places one frame in each stage: turn_started before the subscription reply, the
    // early item before the agent reply, the later item and turn_completed after it. The first
    // await counts the hello and the subscription; the last also counts the agent request and the
    // {} sent below, so the close cannot come earlier.
    daemon.script({lane::await_hello(), lane::server_info(), step::await_frames(2),
                   lane::stream_frame(lane::turn("turn_started", "a1", "t1")), lane::subscription_reply(R"(["a1"])", lane::Answers::last),
                   lane::stream_frame(lane::item("a1", "t1", R"({"text":"early"})")),
                   lane::agent_reply(R"({"cwd":"/w","provider":"p"})"), step::send_ping(), step::send_binary("x"),
                   lane::stream_frame(lane::item("a1", "t1", R"({"text":"later"})")),
                   lane::stream_frame(lane::turn("turn_completed", "a1", "t1")), step::await_frames(4),
                   step::close(1000)});
    auto socket = connect();
    ASSERT_TRUE(socket) << socket.error();
    auto cell = new_timeline_cell("a1");
    // Both round trips feed the same cell that the reader gets later. With a handler that ignored
    // frames, turn_started or the early item would be lost, since a frame is read from the socket
    // once.
    auto subscribed = round_trip(**socket, "rx_s", feed_lane_frame(cell));
    ASSERT_TRUE(subscribed) << subscribed.error();
    EXPECT_TRUE(lane_receipts::subscription_holds(*subscribed, "a1"));
    auto agent = run(daemon_round_trip(**socket, lane_receipts::fetch_agent_request("a1", "rx_a"),
                                       std::string(lane_receipts::kFetchAgentResponse), "rx_a", feed_lane_frame(cell), kPatient));
    ASSERT_TRUE(agent) << agent.error();
    // Started only after both round trips are done: a reader running beside them would compete for
    // the same frames and could take a reply away.
    LaneReader reader = start_lane_reader(runtime, *socket, cell);
    (void)run([](std::shared_ptr<tirzo_daemon::WebSocketClient> s) -> boost::asio::awaitable<bool> {
        // The socket is a parameter and not a capture, so the coroutine's own frame keeps it
        // alive.
        co_return co_await s->send_text("{}");  // lets the daemon close
    }(*socket));
    // The gap is the last thing to change, so it marks the end of the reader's work. The lock
    // taken in the loop condition is released before the sleep, which lets the reader apply frames
    // between polls.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lock_timeline(*cell)->timeline.gap && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Holds the lock for the remaining checks. It is declared after the reader and so is released
    // before the reader is destroyed.
    auto slot = lock_timeline(*cell);
    EXPECT_EQ(slot->timeline.gap, TimelineGap::ConnectionEnded);
    ASSERT_EQ(slot->timeline.turns.size(), 1u);
    // One item came in through the agent read's handler and one through the reader task, so a
    // count of two shows that the handover lost nothing and repeated nothing.
    EXPECT_EQ(slot->timeline.turns[0].items.size(), 2u);
    EXPECT_EQ(slot->timeline.turns[0].status, TurnStatus::Completed);
}

// The first gap recorded must stay: a later end of the connection may not overwrite
// TimelineReplaced with ConnectionEnded.
TEST_F(Reader, EndedConnectionKeepsAnEarlierGap) {
    // The daemon drops the connection only once the client wrote after reading the
    // replacement: a reset discards whatever the client had not read yet.
    daemon.script({lane::await_hello(), lane::server_info(),
                   lane::stream_frame(R"({"type":"session","message":{"type":"agent.timeline.replacement","payload":{"agentId":"a1"}}})"),
                   step::await_frames(2), step::drop_tcp()});
    auto socket = connect();
    ASSERT_TRUE(socket) << socket.error();
    auto cell = new_timeline_cell("a1");
    LaneReader reader = start_lane_reader(runtime, *socket, cell);
    // The replacement has to be applied before the client writes, because that write is the second
    // frame the script awaits before it drops the connection.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lock_timeline(*cell)->timeline.gap && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lock_timeline(*cell)->timeline.gap, TimelineGap::TimelineReplaced);
    (void)run([](LaneSocket s) -> boost::asio::awaitable<bool> { co_return co_await s->send_text("{}"); }(*socket));
    ASSERT_TRUE(daemon.wait_until([](const auto& cs) { return !cs.empty() && cs[0].ended; }));
    // A correct reader changes nothing visible here, so there is no state to poll. The pause gives
    // it time to meet the ended connection and make the change that must not happen.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lock_timeline(*cell)->timeline.gap, TimelineGap::TimelineReplaced);
}

// Recording the same session again replaces its entry: the old reader is aborted, and what
// its connection still delivers reaches no timeline.
TEST_F(Reader, AnAbortedReadersFramesReachNoTimeline) {
    // The 300 ms pause is the window in which the reader gets replaced. The test sends two frames,
    // so the final wait for a third keeps the script from finishing, and the end of the connection
    // checked below has to come from the client side.
    daemon.script({lane::await_hello(), lane::server_info(), step::await_frames(2),
                   lane::stream_frame(lane::turn("turn_started", "a1", "t1")), step::pause(300ms),
                   lane::stream_frame(lane::turn("turn_completed", "a1", "t1")), step::await_frames(3)});
    auto socket = connect();
    ASSERT_TRUE(socket);
    auto cell = new_timeline_cell("a1");
    TirzoLanes lanes;
    lanes.enter_reader("a1", {cell, start_lane_reader(runtime, *socket, cell)});
    (void)run([](LaneSocket s) -> boost::asio::awaitable<bool> { co_return co_await s->send_text("{}"); }(*socket));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls at 5 ms so that most of the 300 ms pause is left for the replacement.
    while (lock_timeline(*cell)->timeline.turns.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto replacement = new_timeline_cell("a1");
    // The new reader has no socket, so nothing can feed the replacement cell, and a turn found
    // there could only have come from the old connection.
    lanes.enter_reader("a1", {replacement, LaneReader({}, replacement)});
    // Longer than the 300 ms pause, so turn_completed has had time to arrive and be wrongly
    // applied.
    std::this_thread::sleep_for(500ms);
    // This lock on the old cell is held to the end of the test. The calls below work on the
    // replacement, which is a different cell.
    auto old_slot = lock_timeline(*cell);
    EXPECT_TRUE(old_slot->aborted);
    ASSERT_EQ(old_slot->timeline.turns.size(), 1u);
    EXPECT_EQ(old_slot->timeline.turns[0].status, TurnStatus::Open) << "the later frame was applied";
    EXPECT_FALSE(old_slot->timeline.gap) << "the ended connection was noted";
    EXPECT_TRUE(lock_timeline(*replacement)->timeline.turns.empty());
    EXPECT_TRUE(daemon.wait_until([](const auto& cs) { return cs.size() == 1 && cs[0].ended; }));
    // Settling a lane with no reader sees an ended connection.
    EXPECT_TRUE(lanes.remove_reader("a1"));
    // The first removal took the entry out, so a second one reports that there was nothing to
    // remove.
    EXPECT_FALSE(lanes.remove_reader("a1"));
    EXPECT_EQ(lanes.snapshot("a1").gap, TimelineGap::ConnectionEnded);
}

// Frames already received when the reader is aborted are not applied either: the task
// reads the mark under the timeline's lock before every frame.
TEST_F(Reader, AbortedBeforeItsQueuedFramesAreRead) {
    // No step waits for a frame after the hello, so both turns and the close are sent before any
    // reader exists.
    daemon.script({lane::await_hello(), lane::server_info(), lane::stream_frame(lane::turn("turn_started", "a1", "t1")),
                   lane::stream_frame(lane::turn("turn_completed", "a1", "t1")), step::close(1000)});
    auto socket = connect();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(daemon.wait_until([](const auto& cs) { return cs.size() == 1 && cs[0].ended; }));
    // The daemon seeing the end does not mean the client has received the frames. Waiting until
    // the socket is readable makes sure there is something queued that the reader could wrongly
    // apply.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(*socket)->readable() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    auto cell = new_timeline_cell("a1");
    // The mark lives in the cell, so aborting through this temporary reader also binds the run
    // below, which is given the same cell.
    LaneReader(*socket, cell).abort();
    // Runs the reader's loop directly, so its return shows that an aborted reader ends by itself,
    // and the checks need no polling.
    run(run_lane_reader(*socket, cell));
    auto slot = lock_timeline(*cell);
    EXPECT_TRUE(slot->timeline.turns.empty());
    EXPECT_FALSE(slot->timeline.gap);
}

// Looks up a daemon with one half of the directory failing at a time: first the checkout, then the
// endpoint. The fixture's daemon is reachable throughout, so a count of zero shows that the lookup
// itself opens no connection.
TEST_F(Reader, NoMappingOrNoDaemonOpensNoSocket) {
    broker::SharedBrokerState state = broker::new_broker_state({});
    auto source = [state] { return state; };
    LaneDaemonDirectory no_mapping{[](broker::BrokerStateMutex&, std::string_view) -> base::Result<std::filesystem::path, std::string> {
                                       return base::fail(std::string("repository_mapping_missing"));
                                   },
                                   [this](std::string_view) { return std::optional(endpoint()); }};
    // The endpoint half would succeed here, so the error comes from the missing checkout. The
    // caller gets the fixed lane error and not the lookup's own repository_mapping_missing.
    EXPECT_EQ(error_of(run(find_lane_daemon(runtime, source, no_mapping, "repo-1"))), kRepositoryUnavailable);
    std::string asked_key;
    LaneDaemonDirectory no_daemon{[](broker::BrokerStateMutex&, std::string_view) -> base::Result<std::filesystem::path, std::string> {
                                      return std::filesystem::path("/checkout");
                                  },
                                  [&asked_key](std::string_view key) {
                                      // Copied into a string because the view need not outlive the
                                      // call. The check below expects a key starting with pd_,
                                      // which means neither the handle repo-1 nor the bare path is
                                      // used for the lookup.
                                      asked_key = key;
                                      return std::optional<LaneEndpoint>();
                                  }};
    EXPECT_EQ(error_of(run(find_lane_daemon(runtime, source, no_daemon, "repo-1"))), kDaemonNotRunning);
    EXPECT_TRUE(asked_key.starts_with("pd_")) << asked_key;
    EXPECT_EQ(daemon.accepted(), 0u);
    // The real mappings: a state without a repository-setup context has none.
    EXPECT_EQ(error_of(run(find_lane_daemon(runtime, source, lane_daemon_directory(nullptr), "repo-1"))), kRepositoryUnavailable);
    EXPECT_EQ(daemon.accepted(), 0u);
}

// The running daemons' table: an entry of the checkout's project with a loopback listen
// address is the endpoint; another address is no daemon; nothing is connected either way.
TEST_F(Reader, RunningDaemonsTable) {
    broker::SharedBrokerState state = broker::new_broker_state({});
    auto source = [state] { return state; };
    auto daemons = std::make_shared<tirzo_daemon::TirzoDaemons>();
    const std::filesystem::path checkout = "/projects/-dash";
    LaneDaemonDirectory directory = lane_daemon_directory(daemons);
    // Only the checkout half is replaced, since the empty state has no mapping for repo-1. The
    // endpoint half stays the real one and reads the shared table.
    directory.checkout = [&](broker::BrokerStateMutex&, std::string_view) -> base::Result<std::filesystem::path, std::string> {
        return checkout;
    };
    EXPECT_EQ(error_of(run(find_lane_daemon(runtime, source, directory, "repo-1"))), kDaemonNotRunning);
    {
        // The table is changed under its mutex, and the block ends before the next lookup, which
        // reads the same table from a coroutine while this thread waits.
        std::lock_guard lock(daemons->daemons_mutex);
        tirzo_daemon::DaemonEntry entry;
        entry.password = base::SecureString("pw");
        entry.listen = daemon.listen();
        // The key must be derived from the same checkout path that the replaced lookup returns;
        // under another key the entry would not be found.
        daemons->daemons.emplace(tirzo_daemon::project_key(checkout), std::move(entry));
    }
    auto found = run(find_lane_daemon(runtime, source, directory, "repo-1"));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->url, daemon.url());
    EXPECT_EQ(found->password.view(), "pw");
    {
        std::lock_guard lock(daemons->daemons_mutex);
        // The table has one entry, so begin is the one added above. The port and password stay the
        // same, which leaves the non-loopback host as the sole reason for the refusal.
        daemons->daemons.begin()->second.listen = "10.0.0.1:" + std::to_string(daemon.port());
    }
    EXPECT_EQ(error_of(run(find_lane_daemon(runtime, source, directory, "repo-1"))), kDaemonNotRunning);
    EXPECT_EQ(daemon.accepted(), 0u);
}

}  // namespace
