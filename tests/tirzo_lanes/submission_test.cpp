// The background submission a lane command starts: detached passes against the loopback
// fake control plane over a real record store.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local_execution/fixture.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_https_server.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/tirzo_lanes/submission.hpp"

namespace {
using namespace local_execution;
using namespace le_test;
using Verdict = support::FakeControlPlane::Verdict;

// Two tests share this fixture: it joins a real record store to a loopback HTTPS server that plays
// the control plane, and starts detached submission passes. Account "acct-1" and device "dev-1"
// must agree in the broker context, the session view and every store lookup. A test queues
// receipts, calls spawn(), then watches the pending list and the count of report requests, since a
// detached pass hands no result back.
struct Submission : StoreFixture {
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    base::Runtime runtime;
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(store), nullptr, temp.path() / "state", {}});

    Submission() {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "dev-1", "pws-1"};
    }
    ExecutionControlPlane plane() {
        net::HttpClientOptions options;
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::milliseconds(5'000);
        options.total_timeout = std::chrono::milliseconds(20'000);
        ExecutionControlPlane p;
        p.http = *net::HttpClient::create(options);
        std::string url = server.origin();
        // The coroutine reads url out of this callable, so the callable must stay alive until the
        // awaited session view has arrived.
        p.session = [url]() -> boost::asio::awaitable<std::optional<SessionView>> {
            co_return SessionView{base::SecureString("tok-1"), "dev-1", "acct-1", url};
        };
        return p;
    }
    void spawn() {
        broker::SharedBrokerState s = state;
        // The state handle goes in by copy, but the plane factory holds the fixture's address and
        // works only while the fixture lives.
        tirzo_lanes::spawn_receipt_submission(runtime, [s] { return s; }, [this] { return plane(); });
    }
    std::size_t pending() { return load_pending_receipts(real, "acct-1", "dev-1")->size(); }
    std::size_t reports() { return server.count("POST", "/client/execution/report"); }
};

TEST(Submission, TenSpawnsAtOnceSendEachReceiptOnce) {
    Submission f;
    // All four receipts are queued before any thread starts, so every pass competes for the same
    // list.
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(add_receipt_to_chain(f.real, "acct-1", "dev-1", started(i, i)));
    f.cp.report_verdicts({{id("lrx_", 3), Verdict::Refuse}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) threads.emplace_back([&f] { f.spawn(); });  // each returns at once
    for (auto& t : threads) t.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // Both conditions must settle: an empty list alone would not show that four reports reached
    // the server.
    while ((f.pending() != 0 || f.reports() < 4) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.pending(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // later passes find nothing to send
    EXPECT_EQ(f.reports(), 4u);
    auto refused = load_refused_receipts(f.real, "acct-1", "dev-1");
    // The refused third receipt still counts as sent once: it leaves the pending list and is kept
    // among the refused ones.
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ((*refused)[0].envelope.receipt.receiptId, id("lrx_", 3));
}

TEST(Submission, NothingWaitingSendsNothing) {
    Submission f;
    f.spawn();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.reports(), 0u);
}

}  // namespace
