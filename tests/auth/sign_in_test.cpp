/*
 * Plays the browser's part in a sign-in. native_auth_begin does not return until its redirect has
 * arrived or the attempt has ended, so most tests run it on a second thread, read the state and
 * nonce from the URL it opened, script the token reply and deliver a callback URL. The order
 * matters: the identity token must carry the nonce, which is known once the URL has been opened.
 * Both the delivering call and the waiting begin report an outcome, and the tests then check the
 * stored session, the callback routes and the pending slot for leftovers.
 */
#include "auth_fixture.hpp"
#include "expect_error.hpp"
#include "zorva/auth/authorize.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/base/url.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace auth;
using namespace std::chrono_literals;
using authtest::Harness;

namespace {

// Returns the decoded value of the first parameter with this name, or an empty string when there
// is none. The URL must parse and have a query.
std::string query_value(const std::string& url, std::string_view name) {
    auto parsed = base::parse_url(url);
    for (auto& [k, v] : base::parse_form_urlencoded(*parsed->query()))
        if (k == name) return v;
    return {};
}

// A begin running on its own thread, and what the browser was asked to open.
struct BeginCall {
    // Comes from std::async, so its destructor waits for begin to finish. Declare a BeginCall
    // after its Harness: it is then destroyed first, while the harness that the thread refers to
    // still exists.
    std::future<SignInOutcome> outcome;
    // Stays empty, like state and nonce, when no URL was opened in time.
    std::string authorize_url;
    std::string state, nonce;
};

// Starts native_auth_begin on its own thread and polls until the harness has recorded a new URL,
// for at most 500 x 10 ms = 5 seconds. After a time-out the state is empty, which callers can
// assert on.
BeginCall begin(Harness& h) {
    BeginCall call;
    // Counted before the thread starts, so a URL opened at once is still seen as new.
    std::size_t before = h.opened_urls().size();
    call.outcome = std::async(std::launch::async, [&h] { return h.run(native_auth_begin(h.rt)); });
    for (int i = 0; i < 500 && h.opened_urls().size() == before; ++i) std::this_thread::sleep_for(10ms);
    if (h.opened_urls().size() == before) return call;
    call.authorize_url = h.opened_urls().back();
    call.state = query_value(call.authorize_url, "state");
    call.nonce = query_value(call.authorize_url, "nonce");
    return call;
}

// Repeats the state taken from the opened URL, which is what ties this redirect to the waiting
// begin.
std::string callback_url(const BeginCall& call, std::string_view code = "the-code") {
    return fmt::format("vorlan-zorva://oauth/callback?code={}&state={}", code, call.state);
}

// A second instance of the same installation: shares the stored state and its lock file.
AuthRuntimeHandle second_instance(Harness& h) {
    // The new instance holds no pending sign-in of its own, so a callback given to it has to
    // travel through the stored route to the instance that waits. The clock refers to the harness,
    // which therefore has to outlive the returned handle.
    AuthRuntimeDeps deps;
    deps.async = &h.runtime;
    deps.store = h.store;
    deps.http.ca_file = h.server.ca_file();
    deps.clock = [&h]() -> base::Result<std::int64_t, AuthError> { return h.now.load(); };
    deps.open_browser = [](std::string_view) { return false; };
    return *build_native_auth_runtime(h.issuer(), h.server.origin(), authtest::kInstallation, h.dir.path(), deps);
}

// Call this before delivering the callback, since the code exchange takes place during delivery.
// The identity token is passed in so that a test can spoil its claims, header or nonce.
void script_tokens(Harness& h, const std::string& id_token, int status = 200) {
    h.server.script("POST", "/api/vorlan-auth/oauth2/token",
                    {support::FakeReply{status, authtest::token_reply("access-1", id_token, "refresh-1")}});
}

}  // namespace

TEST(SignIn, FullSignInThroughTheRelayOfASecondInstance) {
    Harness h;
    auto call = begin(h);
    ASSERT_FALSE(call.state.empty());
    EXPECT_TRUE(call.authorize_url.starts_with(h.issuer() + "/oauth2/authorize?max_age=3600&"));
    // Minted after begin has opened its URL, because the token has to repeat that URL's nonce.
    script_tokens(h, h.id_token(h.claims(call.nonce)));

    auto launched = second_instance(h);
    EXPECT_TRUE(h.run(deliver_oauth_callback(launched, callback_url(call))));
    ASSERT_EQ(call.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(call.outcome.get());

    // The code went out with the PKCE verifier whose challenge the browser was given.
    auto requests = h.server.requests();
    auto token_request = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path.ends_with("/token"); });
    ASSERT_NE(token_request, requests.end());
    auto form = base::parse_form_urlencoded(token_request->body);
    // The fields are checked by position: client id, code, PKCE verifier, grant type, redirect
    // address.
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"client_id", "vorlan-zorva-native"}));
    EXPECT_EQ(form[1].second, "the-code");
    // The verifier is random, so the test hashes the one that was sent and compares it with the
    // challenge in the opened URL.
    EXPECT_EQ(pkce_challenge(form[2].second), query_value(call.authorize_url, "code_challenge"));
    EXPECT_EQ(form[3].second, "authorization_code");
    EXPECT_EQ(form[4].second, "vorlan-zorva://oauth/callback");
    // The client identifies itself by client_id in the form, with no Authorization header.
    EXPECT_FALSE(token_request->has_header("authorization"));
    EXPECT_FALSE(token_request->has_header("accept"));

    auto stored = load_native_session(*h.rt);
    // Two layers: the outer one says the read succeeded, the inner one says a session was there.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->access_token.view(), "access-1");
    // The lease runs from the sign-in time in the claims, kStart - 10, not from the moment of the
    // exchange.
    EXPECT_EQ((*stored)->offline_lease_expires_at, authtest::kStart - 10 + 86400);
    EXPECT_TRUE(load_callback_routes(*h.rt)->empty());

    // The same redirect again: nothing pending, no route.
    EXPECT_EQ(error_of(h.run(deliver_oauth_callback(launched, callback_url(call)))), AuthError::CallbackReplayed);
    EXPECT_EQ(error_of(h.run(deliver_oauth_callback(h.rt, callback_url(call)))), AuthError::CallbackReplayed);
}

TEST(SignIn, RedirectDeliveredToTheWaitingInstanceItselfNeedsNoRelay) {
    Harness h;
    auto call = begin(h);
    script_tokens(h, h.id_token(h.claims(call.nonce)));
    // Delivered to the instance that started the sign-in, with no second instance involved.
    EXPECT_TRUE(h.run(deliver_oauth_callback(h.rt, callback_url(call))));
    EXPECT_TRUE(call.outcome.get());
}

TEST(SignIn, RefusedCallbacksAndTokensStoreNothing) {
    struct Case {
        const char* name;
        // Runs after begin because the rows need its state and nonce. Each row scripts the server
        // itself where the case gets as far as the token endpoint.
        std::function<std::string(Harness&, const BeginCall&)> prepare;  // returns the callback URL
        AuthError expected;
    } cases[] = {
        {"callback with error",
         [](Harness&, const BeginCall& c) { return "vorlan-zorva://oauth/callback?error=access_denied&state=" + c.state; },
         AuthError::CallbackRejected},
        {"wrong audience",
         [](Harness& h, const BeginCall& c) {
             auto claims = h.claims(c.nonce);
             // The claim is inserted as raw JSON, so the string brings its own quotes.
             claims.aud = "\"other-client\"";
             script_tokens(h, h.id_token(claims));
             return callback_url(c);
         },
         AuthError::TokenInvalid},
        {"wrong nonce",
         [](Harness& h, const BeginCall& c) {
             // A token minted for some other sign-in attempt has to be refused even though its
             // remaining claims are the usual ones.
             script_tokens(h, h.id_token(h.claims("not-the-nonce")));
             return callback_url(c);
         },
         AuthError::TokenInvalid},
        {"unknown kid",
         [](Harness& h, const BeginCall& c) {
             // Signed with the fixture's own key but labelled k9, so what has to fail is the
             // lookup of the key by its id.
             script_tokens(h, support::mint_rs256(authtest::signing_key(), authtest::rs256_header("k9"), h.claims(c.nonce).json()));
             return callback_url(c);
         },
         AuthError::TokenInvalid},
        {"token endpoint 400",
         [](Harness& h, const BeginCall& c) {
             // The body is a complete, valid token reply; the 400 status alone has to refuse it.
             script_tokens(h, h.id_token(h.claims(c.nonce)), 400);
             return callback_url(c);
         },
         AuthError::ExchangeFailed},
        {"not a bearer token",
         [](Harness& h, const BeginCall& c) {
             // The token type has a trailing space, so it is not the bearer type.
             h.server.script("POST", "/api/vorlan-auth/oauth2/token",
                             {{200, R"({"access_token":"a","token_type":"bearer ","id_token":"x","refresh_token":"r"})"}});
             return callback_url(c);
         },
         AuthError::TokenInvalid},
        {"key set redirect",
         [](Harness& h, const BeginCall& c) {
             script_tokens(h, h.id_token(h.claims(c.nonce)));
             // The key set decides which signatures count, so a redirect to another host is
             // answered as JwksUnavailable.
             h.server.route("GET", "/api/vorlan-auth/jwks", [](const auto&) {
                 return support::FakeReply{302, "", {{"Location", "https://elsewhere.example/jwks"}}};
             });
             return callback_url(c);
         },
         AuthError::JwksUnavailable},
    };
    for (const auto& c : cases) {
        Harness h;
        // A fresh harness and a fresh begin per row keep one row's routes and replies out of the
        // next.
        auto call = begin(h);
        std::string url = c.prepare(h, call);
        EXPECT_EQ(error_of(h.run(deliver_oauth_callback(h.rt, url))), c.expected) << c.name;
        // The waiting begin ends with the same error as the delivering call, so neither side is
        // left hanging.
        EXPECT_EQ(error_of(call.outcome.get()), c.expected) << c.name;
        EXPECT_FALSE(h.store->value(std::string(kSessionKey))) << c.name;
        EXPECT_TRUE(load_callback_routes(*h.rt)->empty()) << c.name;
    }
}

TEST(SignIn, ForeignStateKeepsTheSignInPending) {
    Harness h;
    auto call = begin(h);
    auto other = "vorlan-zorva://oauth/callback?code=c&state=someone-else";
    // Calls the exchange directly, without the route lookup that deliver_oauth_callback does, so
    // the state comparison itself is tested.
    EXPECT_EQ(error_of(h.run(exchange_authorization_code(h.rt, other))), AuthError::CallbackStateMismatch);
    // Still waiting after 100 ms: a stray redirect must not end someone's sign-in.
    EXPECT_EQ(call.outcome.wait_for(100ms), std::future_status::timeout);
    // Needed to finish the test as well, because get() below waits until begin has returned.
    EXPECT_TRUE(h.run(native_auth_cancel(h.rt)));
    EXPECT_EQ(error_of(call.outcome.get()), AuthError::Cancelled);
}

TEST(SignIn, SecondBeginIsInProgressAndCancelEndsTheFirst) {
    Harness h;
    auto call = begin(h);
    EXPECT_EQ(error_of(h.run(native_auth_begin(h.rt))), AuthError::InProgress);
    // Still one route: the refused begin has added none and left the first one's in place.
    auto routes = load_callback_routes(*h.rt);
    ASSERT_EQ(routes->size(), 1u);
    // Read before the cancel, which erases the route.
    std::uint16_t port = (*routes)[0].registration.port;
    EXPECT_TRUE(h.run(native_auth_cancel(h.rt)));
    EXPECT_EQ(error_of(call.outcome.get()), AuthError::Cancelled);
    EXPECT_TRUE(load_callback_routes(*h.rt)->empty());
    // The relay port is closed.
    std::this_thread::sleep_for(50ms);
    // Uses the remembered port with a made-up secret; the relay is expected to fail now that the
    // sign-in is cancelled.
    auto relayed = h.run(relay_oauth_callback(RelayRegistration{port, base::SecureString(std::string(64, 'a'))},
                                              callback_url(call)));
    EXPECT_FALSE(relayed);
    EXPECT_TRUE(h.run(native_auth_cancel(h.rt)));  // nothing pending: null
}

TEST(SignIn, BrowserFailureLeavesNothingBehind) {
    Harness h;
    h.browser_works = false;
    EXPECT_EQ(error_of(h.run(native_auth_begin(h.rt))), AuthError::BrowserUnavailable);
    EXPECT_TRUE(load_callback_routes(*h.rt)->empty());
    // The pending slot has to be emptied as well, or the next begin would answer InProgress.
    EXPECT_FALSE(**h.rt->pending_sign_in.lock());
}

// Once the callback has arrived, the opener's status no longer decides begin's answer: an
// opener that fails after it, and one that stays in the foreground (as xdg-open's generic
// mode runs the browser), both see begin answer the signed-in outcome as soon as the
// exchange ends.
TEST(SignIn, BeginAnswersTheExchangesOutcomeWhateverTheOpenerDoesOnceTheCallbackArrived) {
    for (bool fails_late : {true, false}) {
        SCOPED_TRACE(fails_late ? "opener fails after the callback" : "opener stays in the foreground");
        Harness h;
        // Shared between the test thread, the opener and the server's handler, hence atomic.
        // token_asked marks that the exchange has reached the token endpoint, so the callback must
        // have arrived by then.
        std::atomic<bool> token_asked{false}, opener_returned{false}, release_opener{false};
        h.browser_answer = [&] {
            // The failing opener waits for the exchange to start, the foreground one for the test
            // to release it. Both give up after 3000 x 10 ms = 30 seconds, so a broken run still
            // ends.
            for (int i = 0; i < 3000 && !(fails_late ? token_asked.load() : release_opener.load()); ++i)
                std::this_thread::sleep_for(10ms);
            opener_returned = true;
            return !fails_late;
        };
        auto call = begin(h);
        ASSERT_FALSE(call.state.empty());
        std::string id_token = h.id_token(h.claims(call.nonce));
        h.server.route("POST", "/api/vorlan-auth/oauth2/token", [&](const support::FakeRequest&) {
            token_asked = true;
            // The issuer answers once the failing opener has returned and begin has seen it.
            for (int i = 0; fails_late && i < 1000 && !opener_returned; ++i) std::this_thread::sleep_for(10ms);
            // The flag is set just before the opener returns, so it does not yet show that begin
            // has the status. The pause gives begin time to react while the exchange is still
            // open.
            if (fails_late) std::this_thread::sleep_for(200ms);
            return support::FakeReply{200, authtest::token_reply("access-1", id_token, "refresh-1")};
        });
        // Delivered on another thread so that this one can time begin's own answer.
        auto delivered = std::async(std::launch::async, [&] { return h.run(deliver_oauth_callback(h.rt, callback_url(call))); });
        ASSERT_EQ(call.outcome.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(call.outcome.get());
        if (!fails_late) {
            // Checked before release_opener is set: a true value here would mean the opener had
            // run into its time limit first.
            EXPECT_FALSE(opener_returned.load()) << "begin waited for the opener";
        }
        EXPECT_TRUE(delivered.get());
        auto stored = load_native_session(*h.rt);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->refresh_token.view(), "refresh-1");
        // Lets the foreground opener leave its loop now instead of polling until its 30 seconds
        // are up.
        release_opener = true;
    }
}

// An opener that fails before any callback still takes the sign-in back.
TEST(SignIn, OpenerFailingBeforeTheCallbackWithdrawsTheSignIn) {
    Harness h;
    h.browser_answer = [] {
        // The failure is reported after a delay, but no callback has come in meanwhile, so the
        // opener's status still decides the outcome.
        std::this_thread::sleep_for(50ms);
        return false;
    };
    EXPECT_EQ(error_of(h.run(native_auth_begin(h.rt))), AuthError::BrowserUnavailable);
    EXPECT_TRUE(load_callback_routes(*h.rt)->empty());
    EXPECT_FALSE(**h.rt->pending_sign_in.lock());
}

TEST(SignIn, ThirtyTwoLiveRoutesRefuseABeginBeforeTheBrowser) {
    Harness h;
    // States s0 to s31 are distinct, giving 32 separate routes. The begin that follows is refused
    // with InProgress although this instance has no sign-in pending.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(add_callback_route(*h.rt, "s" + std::to_string(i), RelayRegistration{1, base::SecureString("00")}));
    EXPECT_EQ(error_of(h.run(native_auth_begin(h.rt))), AuthError::InProgress);
    // The refusal has to come first: a page opened without a route could send its redirect
    // nowhere.
    EXPECT_TRUE(h.opened_urls().empty());
}

TEST(DeepLinks, PairingLinksGoToTheFrontEndOthersToTheCallbackPath) {
    Harness h;
    std::vector<std::string> pairing;
    // The payload is a JSON array of URLs. A pairing link counts even when nothing follows its
    // '#', and the pairing links keep their order. Checking right after the call relies on the
    // callback having run before handle_deep_link_url returns.
    handle_deep_link_url(h.rt, R"(["vorlan-zorva://pair#", "vorlan-zorva://pair#abc", "vorlan-zorva://oauth/callback?state=x&code=y"])",
                         [&](std::string_view url) { pairing.emplace_back(url); });
    EXPECT_EQ(pairing, (std::vector<std::string>{"vorlan-zorva://pair#", "vorlan-zorva://pair#abc"}));
    // Text that is not JSON, and JSON that is not an array, are dropped without calling the front
    // end.
    handle_deep_link_url(h.rt, "not json", [&](std::string_view) { FAIL(); });
    handle_deep_link_url(h.rt, R"({"a":1})", [&](std::string_view) { FAIL(); });
}
