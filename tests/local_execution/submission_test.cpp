// The control-plane exchanges and the submission pass against the loopback fake control
// plane, over a broker state on a real record store.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixture.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_https_server.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/local_execution/control_plane.hpp"

namespace {
using namespace local_execution;
using namespace le_test;
using E = LocalExecutionError;
using Verdict = support::FakeControlPlane::Verdict;

// Joins a broker state, a control plane client and a fake HTTPS server over the store of
// StoreFixture. Members are built in the order they are declared: cp, session and plane need the
// server, so it has to stay ahead of them. Receipts are added and read back directly through the
// real store, while pass() reaches them through the broker state. The plane's session callback
// keeps a pointer to the fixture, so the fixture must not be moved.
struct PassFixture : StoreFixture {
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    base::Runtime runtime;
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(store), nullptr, temp.path() / "state", {}});
    SessionView session = make_session("acct-1", "dev-1", server.origin() + "///");
    bool looked_up = false;
    ExecutionControlPlane plane = make_plane(std::chrono::milliseconds(20'000));

    static SessionView make_session(std::string company, std::string device, std::string url) {
        // The spaces around the token are deliberate: the Authorization header is expected to
        // carry it trimmed.
        return SessionView{base::SecureString(" tok-1 "), std::move(device), std::move(company), std::move(url)};
    }
    ExecutionControlPlane make_plane(std::chrono::milliseconds total) {
        net::HttpClientOptions options;
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::milliseconds(5'000);
        options.total_timeout = total;
        ExecutionControlPlane p;
        p.http = *net::HttpClient::create(options);
        // Reads the fixture's session at each call, so a case can change the company or device
        // after the plane is built. It also records that a lookup took place.
        p.session = [this]() -> boost::asio::awaitable<std::optional<SessionView>> {
            looked_up = true;
            // The token is cloned so that the fixture keeps its own for the next pass.
            co_return SessionView{session.access_token.clone(), session.device_id, session.company_id,
                                  session.control_plane_url};
        };
        return p;
    }
    // Gives the broker state an account and a device. Until this has been called, pass() ends with
    // broker_context_unestablished.
    void bind(std::string account = "acct-1", std::string device = "dev-1") {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{std::move(account), std::move(device), "pws-1"};
    }
    // Runs one submission pass to its end on the calling thread and returns the number of accepted
    // receipts. Receipts that were refused or not settled do not count.
    base::Result<uint64_t, std::string> pass() {
        broker::SharedBrokerState s = state;
        return runtime.block_on(submit_pending_receipts(runtime, [s] { return s; }, plane));
    }
    void add(const ExecutionReceipt& r) { ASSERT_TRUE(add_receipt_to_chain(real, "acct-1", "dev-1", r)); }
    std::vector<std::string> pending_ids() {
        std::vector<std::string> out;
        auto pending = load_pending_receipts(real, "acct-1", "dev-1");
        for (const auto& r : *pending) out.push_back(r.receiptId);
        return out;
    }
    std::vector<std::string> refused_ids() {
        std::vector<std::string> out;
        auto refused = load_refused_receipts(real, "acct-1", "dev-1");
        for (const auto& r : *refused) out.push_back(r.envelope.receipt.receiptId);
        return out;
    }
    // Sends a small fixed body to any route with the given session, without the broker state or
    // the receipt lists.
    Outcome<base::SecureBytes> call(std::string_view route, const SessionView& view) {
        return runtime.block_on(
            call_local_execution_control_plane(runtime, plane.http, view, route, base::json::object({{"a", 1}})));
    }
};

TEST(Exchange, HeadersAndExactSortedBody) {
    PassFixture f;
    f.bind();
    // With no verdict listed for an id, the fake control plane accepts the receipt.
    f.cp.report_verdicts({});
    ExecutionReceipt r = started(1, 1);
    f.add(r);
    ASSERT_EQ(*f.pass(), 1u);
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const support::FakeRequest& q = requests[0];
    EXPECT_EQ(q.target, "/client/execution/report");  // "///" at the end of the base URL collapses
    EXPECT_EQ(q.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(q.header("x-vorlan-company-id"), "acct-1");
    EXPECT_EQ(q.header("content-type"), "application/json");
    // The W3C trace context form: version 00, 32 hex digits of trace id, 16 of parent id and the
    // flags 01.
    EXPECT_TRUE(std::regex_match(q.header("traceparent"), std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01")));
    // Compared as text and not as parsed JSON, so a change in key order or spacing fails here.
    EXPECT_EQ(q.body, R"({"receipt":)" + base::json::write(execution_receipt_to_value(r)) + "}");
    EXPECT_TRUE(q.body.starts_with(R"({"receipt":{"binding":{"acceptedRevisionId":)"));
    EXPECT_TRUE(f.pending_ids().empty());
}

TEST(Exchange, IdentityThatHeadersCannotCarrySendsNothing) {
    PassFixture f;
    // The company id travels in a header: 65 characters is one over the limit, a dot is not
    // allowed, and neither is an empty id. The 64 characters at the end of the case still go
    // through.
    for (std::string company : {std::string(65, 'a'), std::string("a.b"), std::string("")})
        EXPECT_EQ(f.call("/echo", PassFixture::make_session(company, "d", f.server.origin())).error(),
                  E::ContextUnestablished);
    SessionView blank = PassFixture::make_session("acct-1", "d", f.server.origin());
    // A token of blanks is empty once trimmed, so it counts as no session.
    blank.access_token = base::SecureString(" \t");
    EXPECT_EQ(f.call("/echo", blank).error(), E::ContextUnestablished);
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.call("/echo", PassFixture::make_session(std::string(64, 'a'), "d", f.server.origin())));
}

TEST(Exchange, ReplyCapAndStatuses) {
    PassFixture f;
    // A reply of 65,536 bytes is returned whole; one byte more is an error and not a shortened
    // body.
    f.cp.sized_body(65'536);
    EXPECT_EQ(f.call("/sized", f.session)->size(), 65'536u);
    f.cp.sized_body(65'537);
    EXPECT_EQ(f.call("/sized", f.session).error(), E::AdmissionUnavailable);
    // Only 401 says that the session is not valid. Other failures, such as the 301 below, are
    // reported as the service being unavailable.
    f.cp.sized_body(10, 401);
    EXPECT_EQ(f.call("/sized", f.session).error(), E::ContextUnestablished);
    f.cp.sized_body(10, 301);
    EXPECT_EQ(f.call("/sized", f.session).error(), E::AdmissionUnavailable);
}

TEST(Admission, Replies) {
    PassFixture f;
    std::string b;
    write_execution_binding(binding(), b);
    // A row without an error expects the reply to yield exactly binding().
    struct Case {
        int status;
        std::string body;
        std::optional<E> error;
    };
    // Key order does not matter, but an extra key spoils the reply. In the sixth row b.replace
    // changes b itself, turning "plan-1" into "plan 1". The rows are evaluated in order, so the
    // earlier ones keep the valid binding, and no later row uses b.
    const Case cases[] = {
        {200, R"({"status":"ready","binding":)" + b + "}", std::nullopt},
        {200, R"({"binding":)" + b + R"(,"status":"ready"})", std::nullopt},
        {200, R"({"status":"ready","binding":)" + b + R"(,"note":"x"})", E::AdmissionUnavailable},
        {200, R"({"status":"setup_required"})", E::AdmissionUnavailable},
        {200, R"({"status":"rejected","reasonCode":"r","safeMessage":"m"})", E::AdmissionUnavailable},
        {200, R"({"status":"ready","binding":)" + b.replace(b.find("plan-1"), 6, "plan 1") + "}", E::BindingInvalid},
        {401, "{}", E::ContextUnestablished},
        {503, "{}", E::AdmissionUnavailable},
    };
    for (const Case& c : cases) {
        f.cp.admission(c.status, c.body);
        auto admitted = f.runtime.block_on(request_local_execution_admission(f.runtime, f.plane.http, f.session, "plan-1"));
        if (c.error) {
            ASSERT_FALSE(admitted) << c.body;
            EXPECT_EQ(admitted.error(), *c.error) << c.body;
        } else {
            ASSERT_TRUE(admitted) << c.body;
            EXPECT_EQ(*admitted, binding());
        }
    }
    auto requests = f.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].body, R"({"planId":"plan-1"})");
}

TEST(RepositoryBinding, MatchTableAndFetch) {
    // The tail continues the object, so it is either empty or starts with its own comma.
    auto ready = [](std::string tail) {
        return R"({"status":"ready","projectId":"p","deviceId":"d","repositoryHandleId":"h","connectionId":"c")" + tail + "}";
    };
    struct Case {
        std::string reply;
        std::optional<E> error;
        std::optional<uint64_t> github = std::nullopt;
    };
    // The largest repository id accepted is 9007199254740991, which is 2^53 - 1, the top of the
    // range that JSON numbers keep exact in a double. One more, or zero, is a mismatch, while 1.0
    // is a malformed reply. Null and a missing id both mean none. A repeated or unknown key spoils
    // the whole reply, and names are compared with regard to case.
    const Case cases[] = {
        {ready(R"(,"githubRepositoryId":9007199254740991)"), std::nullopt, 9007199254740991ull},
        {ready(R"(,"githubRepositoryId":9007199254740992)"), E::AdmissionMismatch},
        {ready(R"(,"githubRepositoryId":0)"), E::AdmissionMismatch},
        {ready(R"(,"githubRepositoryId":null)"), std::nullopt},
        {ready(""), std::nullopt},
        {ready(R"(,"githubRepositoryId":1.0)"), E::AdmissionUnavailable},
        {ready(R"(,"extra":1)"), E::AdmissionUnavailable},
        {R"({"status":"unavailable","reason":"x"})", E::AdmissionUnavailable},
        {R"({"status":"ready","status":"ready"})", E::AdmissionUnavailable},
        {R"({"status":"ready","projectId":"p","deviceId":"d","repositoryHandleId":"h","connectionId":""})",
         E::AdmissionMismatch},
        {R"({"status":"ready","projectId":"P","deviceId":"d","repositoryHandleId":"h","connectionId":"c"})",
         E::AdmissionMismatch},
    };
    for (const Case& c : cases) {
        auto matched = match_repository_binding(c.reply, "p", "d", "h");
        if (c.error) {
            ASSERT_FALSE(matched) << c.reply;
            EXPECT_EQ(matched.error(), *c.error) << c.reply;
        } else {
            ASSERT_TRUE(matched) << c.reply;
            EXPECT_EQ(matched->githubRepositoryId, c.github);
        }
    }
    PassFixture f;
    f.cp.checkout_bindings();
    auto fetched = f.runtime.block_on(fetch_project_repository_binding(f.runtime, f.plane.http, f.session, "p", "d", "h"));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->connectionId, "conn-1");
    // The body's keys are in sorted order, whatever the order of the arguments.
    EXPECT_EQ(f.server.requests().at(0).body, R"({"deviceId":"d","projectId":"p","repositoryHandleId":"h"})");
    auto empty = f.runtime.block_on(fetch_project_repository_binding(f.runtime, f.plane.http, f.session, "p", "d", ""));
    EXPECT_EQ(empty.error(), E::BindingInvalid);
    // Still the one request from before: an empty handle is refused before anything is sent.
    EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(Pass, AcceptRefuseUnreachable) {
    PassFixture f;
    f.bind();
    f.add(started(1, 1));
    f.add(started(2, 2));
    f.add(started(3, 3));
    // Receipt 1 has no entry and is accepted, 2 is refused and 3 fails. The pass therefore returns
    // 1, moves 2 to the refused list and leaves 3 pending for a later pass.
    f.cp.report_verdicts({{id("lrx_", 2), Verdict::Refuse}, {id("lrx_", 3), Verdict::Fail}});
    EXPECT_EQ(*f.pass(), 1u);
    EXPECT_EQ(f.pending_ids(), std::vector<std::string>{id("lrx_", 3)});
    EXPECT_EQ(f.refused_ids(), std::vector<std::string>{id("lrx_", 2)});
    auto refused = *load_refused_receipts(f.real, "acct-1", "dev-1");
    EXPECT_EQ(refused[0].reasonCode, "receipt_refused");
    EXPECT_EQ(refused[0].safeMessage, "Refusedfortesting");
}

TEST(Pass, EndsOnAnEchoOfAnotherLaneARedirectOrGarbage) {
    // None of these replies settles the receipt that was sent, so the pass stops there: one
    // request for two receipts, and both stay pending.
    for (Verdict v : {Verdict::OtherLane, Verdict::Redirect, Verdict::Garbage}) {
        PassFixture f;
        f.bind();
        f.add(started(1, 1));
        f.add(started(2, 2));
        f.cp.report_verdicts({}, v);
        EXPECT_EQ(*f.pass(), 0u);
        EXPECT_EQ(f.pending_ids().size(), 2u);
        EXPECT_EQ(f.server.requests().size(), 1u);  // the 301 is not followed
    }
}

TEST(Pass, SendsNothingWithoutAMatchingSessionOrAnything) {
    PassFixture f;
    f.cp.report_verdicts({});
    // A missing broker context is an error, unlike the cases below, where a pass with nothing it
    // may send returns zero.
    EXPECT_EQ(f.pass().error(), "broker_context_unestablished");
    f.bind();
    EXPECT_EQ(*f.pass(), 0u);
    EXPECT_FALSE(f.looked_up);  // an empty list looks up no session
    f.add(started(1, 1));
    // The session now belongs to another company than the bound account. The pass looks it up,
    // finds the difference and keeps the receipt. A different device, tried next, has the same
    // effect.
    f.session.company_id = "acct-2";
    EXPECT_EQ(*f.pass(), 0u);
    EXPECT_TRUE(f.looked_up);
    f.session.company_id = "acct-1";
    f.session.device_id = "dev-2";
    EXPECT_EQ(*f.pass(), 0u);
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_EQ(f.pending_ids().size(), 1u);
}

TEST(Pass, AHungServerTimesOut) {
    PassFixture f;
    // A total limit of 1.5 seconds replaces the usual 20, so the hung request ends soon. The pass
    // then returns zero and the receipt stays pending.
    f.plane = f.make_plane(std::chrono::milliseconds(1'500));
    f.bind();
    f.add(started(1, 1));
    f.server.set_hang(true);
    EXPECT_EQ(*f.pass(), 0u);
    f.server.set_hang(false);
    EXPECT_EQ(f.pending_ids().size(), 1u);
}

TEST(Pass, TenPassesAtOnceSendEachReceiptOnce) {
    PassFixture f;
    f.bind();
    for (int i = 1; i <= 4; ++i) f.add(started(i, i));
    // Of the four receipts one is refused, so all the passes together have to report three
    // accepted.
    f.cp.report_verdicts({{id("lrx_", 2), Verdict::Refuse}});
    std::vector<std::thread> threads;
    std::atomic<uint64_t> accepted{0};
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            // Passes that find the list already emptied return zero, so the sum does not depend on
            // which thread did the work.
            auto n = f.pass();
            if (n) accepted += *n;
        });
    for (auto& t : threads) t.join();
    // Four requests for four receipts: overlapping passes must not both send a receipt that is
    // still pending.
    EXPECT_EQ(f.server.count("POST", "/client/execution/report"), 4u);
    EXPECT_EQ(accepted.load(), 3u);
    EXPECT_TRUE(f.pending_ids().empty());
    EXPECT_EQ(f.refused_ids(), std::vector<std::string>{id("lrx_", 2)});
}

}  // namespace
