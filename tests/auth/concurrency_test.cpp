// Serialisation of auth operations: in one process through the operation mutex, across
// processes through "operation.lock", and no wait without end when the issuer hangs.
#include "auth_fixture.hpp"
#include "expect_error.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

using namespace auth;
using namespace std::chrono_literals;
using authtest::Harness;

namespace {

constexpr std::string_view kTokenPath = "/api/vorlan-auth/oauth2/token";

}  // namespace

// Both calls find the seeded token past its time and race to refresh it. The one that comes second
// has to wait and then use the outcome of the first, without a request of its own. The route gives
// the same answer however often it is asked, so equal replies would not show a second refresh; the
// request count of 1 does.
TEST(Concurrency, TwoSessionCallsWithAnExpiredTokenRefreshOnce) {
    Harness h;
    seed_session(h, authtest::kStart - 1);
    std::string id_token = h.id_token(h.claims());
    h.server.route("POST", std::string(kTokenPath), [&](const support::FakeRequest&) {
        std::this_thread::sleep_for(100ms);  // the second call arrives while the first waits here
        return support::FakeReply{200, authtest::token_reply("new-access", id_token, "new-refresh")};
    });
    // h outlives both threads: the futures are declared after it, and the destructor of a future
    // from std::async waits for its task.
    auto a = std::async(std::launch::async, [&] { return h.run(native_auth_session(h.rt)); });
    auto b = std::async(std::launch::async, [&] { return h.run(native_auth_session(h.rt)); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->view(), rb->view());
    EXPECT_EQ(h.server.count("POST", kTokenPath), 1u);
}

TEST(Concurrency, AnotherProcessHoldingTheLockMakesUsWait) {
    Harness h;
    pid_t child = authtest::hold_operation_lock_elsewhere(h, 600);
    ASSERT_GT(child, 0);

    // The clock starts once the child exists, so part of its hold of 600 may already be over; the
    // 400ms bound below leaves room for that.
    auto started = std::chrono::steady_clock::now();
    auto reply = h.run(native_auth_session(h.rt));  // no session: account_required, after the wait
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->view(), R"({"status":"account_required"})");
    EXPECT_GE(waited, 400ms);
    // Reaps the child, which would otherwise stay a zombie until this process ends.
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(Concurrency, HungIssuerFailsAfterTheTimeOutAndReleasesTheLock) {
    // The short client time-out lets the silent issuer fail well within the 10s bound below.
    Harness h({}, std::chrono::milliseconds(800));
    seed_session(h, authtest::kStart);
    h.server.set_hang(true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(h.run(native_auth_session(h.rt))), AuthError::ControlPlaneUnavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Two layers: the outer result says that the attempt itself worked, the inner optional that
    // the lock was free. The file lock and the mutex are both tried, since a failed refresh that
    // kept either would block later operations.
    auto lock = base::FileLock::try_acquire(operation_lock_path(*h.rt));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->has_value());
    EXPECT_TRUE(h.rt->operation_mutex.try_lock().has_value());
    h.server.set_hang(false);
}

TEST(Concurrency, HungTokenEndpointFailsTheExchange) {
    Harness h({}, std::chrono::milliseconds(800));
    // The sign-in stays open until its callback arrives, so it runs on a second thread while this
    // one plays the browser.
    auto begin = std::async(std::launch::async, [&] { return h.run(native_auth_begin(h.rt)); });
    // Polls for up to 500 x 10ms = 5s until the sign-in has opened its URL; the callback needs the
    // state value found in it.
    for (int i = 0; i < 500 && h.opened_urls().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(h.opened_urls().empty());
    auto url = base::parse_url(h.opened_urls().back());
    std::string state;
    for (auto& [k, v] : base::parse_form_urlencoded(*url->query()))
        if (k == "state") state = v;
    // Switched on after the URL was opened, so the silence meets the code exchange and not an
    // earlier request.
    h.server.set_hang(true);
    // The failure has two receivers: the call that delivered the callback, and the begin still
    // waiting for the outcome.
    EXPECT_EQ(error_of(h.run(deliver_oauth_callback(h.rt, "vorlan-zorva://oauth/callback?code=c&state=" + state))),
              AuthError::ExchangeFailed);
    EXPECT_EQ(error_of(begin.get()), AuthError::ExchangeFailed);
    h.server.set_hang(false);
}

// The exchange waits for the issuer without holding the operation lock: while the token
// endpoint is silent, the window's session read answers, a cancel ends the sign-in at once
// (its begin answers "auth_cancelled"), the exchange's request is given up, and nothing is
// stored.
TEST(Concurrency, CancelEndsAnExchangeWhileTheIssuerIsSilent) {
    // 60s lies beyond the waits of 10s and 20s further down, so an exchange that ends within them
    // was not ended by the time-out.
    Harness h({}, std::chrono::seconds(60));
    auto begin = std::async(std::launch::async, [&] { return h.run(native_auth_begin(h.rt)); });
    for (int i = 0; i < 500 && h.opened_urls().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(h.opened_urls().empty());
    std::string state;
    for (auto& [k, v] : base::parse_form_urlencoded(*base::parse_url(h.opened_urls().back())->query()))
        if (k == "state") state = v;
    h.server.set_hang(true);
    auto delivered = std::async(std::launch::async, [&] {
        return h.run(deliver_oauth_callback(h.rt, "vorlan-zorva://oauth/callback?code=c&state=" + state));
    });
    // Allows 1000 x 10ms = 10s for the token request to reach the server. Without this wait the
    // session reads could run before the exchange is under way and prove nothing.
    for (int i = 0; i < 1000 && h.server.count("POST", kTokenPath) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(h.server.count("POST", kTokenPath), 1u);

    std::chrono::nanoseconds slowest{0};
    for (int i = 0; i < 5; ++i) {
        auto started = std::chrono::steady_clock::now();
        auto reply = h.run(native_auth_session(h.rt));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->view(), R"({"status":"account_required"})");
        // A zero wait merely polls: timeout means the exchange is still running, so this read was
        // answered beside it and not after it.
        EXPECT_EQ(delivered.wait_for(0s), std::future_status::timeout) << "the exchange ended early";
    }
    auto slowest_us = std::chrono::duration_cast<std::chrono::microseconds>(slowest).count();
    RecordProperty("slowest_session_read_us", static_cast<int>(slowest_us));
    std::printf("slowest session read while the exchange waited: %lld us\n", static_cast<long long>(slowest_us));

    EXPECT_TRUE(h.run(native_auth_cancel(h.rt)));
    // wait_for comes before get(), which would block without limit if the cancel did not wake the
    // begin.
    ASSERT_EQ(begin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error_of(begin.get()), AuthError::Cancelled);
    // The silent request was given up long before the client's 60 s time-out.
    ASSERT_EQ(delivered.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error_of(delivered.get()), AuthError::Cancelled);
    // A cancelled sign-in must leave no stored session, no callback route, no pending sign-in and
    // a free mutex. This is read after both futures are done, when neither call is still changing
    // it.
    EXPECT_FALSE(h.store->value(std::string(kSessionKey)));
    EXPECT_TRUE(load_callback_routes(*h.rt)->empty());
    EXPECT_FALSE(**h.rt->pending_sign_in.lock());
    EXPECT_TRUE(h.rt->operation_mutex.try_lock().has_value());
    h.server.set_hang(false);
}
