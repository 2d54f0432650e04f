// A whole sign-in, refresh and sign-out with standard error captured: no token, code,
// verifier or relay secret may show up in anything the program writes there.
#include "auth_fixture.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/auth/sign_out.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace auth;
using namespace std::chrono_literals;

TEST(NoSecretsInLogs, FullLifecycleWritesNoSecretToStandardError) {
    testing::internal::CaptureStderr();
    std::vector<std::string> secrets;
    {
        // The harness lives in an inner scope within the capture, so output from its start and its
        // teardown is searched too.
        authtest::Harness h;
        // Sign-in waits for its callback, so it runs on another thread while this one plays the
        // browser; the loop below gives it 500 times 10 ms, five seconds, to open the URL.
        auto begin = std::async(std::launch::async, [&] { return h.run(native_auth_begin(h.rt)); });
        for (int i = 0; i < 500 && h.opened_urls().empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(h.opened_urls().empty());
        auto url = *base::parse_url(h.opened_urls().back());
        std::string state, nonce;
        // The callback has to echo this state, and the first ID token carries this nonce, for the
        // sign-in to succeed.
        for (auto& [k, v] : base::parse_form_urlencoded(*url.query())) {
            if (k == "state") state = v;
            if (k == "nonce") nonce = v;
        }
        auto routes = *load_callback_routes(*h.rt);
        ASSERT_EQ(routes.size(), 1u);
        secrets.emplace_back(routes[0].registration.secret.view());
        std::string id_token = h.id_token(h.claims(nonce));
        h.server.script("POST", "/api/vorlan-auth/oauth2/token",
                        {{200, authtest::token_reply("AT-sekrit-1", id_token, "RT-sekrit-1")},
                         {200, authtest::token_reply("AT-sekrit-2", h.id_token(h.claims()), "RT-sekrit-2")}});
        // Failing replies send sign-out down its error paths, where a message might quote a token.
        h.server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{503, ""}});
        h.server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{500, ""}});
        std::string callback = "vorlan-zorva://oauth/callback?code=CODE-sekrit&state=" + state;
        (void)h.run(deliver_oauth_callback(h.rt, "vorlan-zorva://oauth/callback?code=CODE-sekrit&state=wrong"));
        ASSERT_TRUE(h.run(deliver_oauth_callback(h.rt, callback)));
        ASSERT_TRUE(begin.get());
        for (auto& r : h.server.requests())
            if (r.path.ends_with("/token")) secrets.push_back(base::parse_form_urlencoded(r.body)[2].second);  // verifier
        // Comes after the verifier loop, so that loop sees no refresh request.
        ASSERT_TRUE(h.run(native_auth_refresh_session(h.rt)));
        (void)h.run(native_auth_sign_out(h.rt, {}));
        (void)h.run(deliver_oauth_callback(h.rt, callback));
        secrets.push_back(id_token);
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (std::string s : {"AT-sekrit-1", "AT-sekrit-2", "RT-sekrit-1", "RT-sekrit-2", "CODE-sekrit"}) secrets.push_back(s);
    // The five fixed strings, the relay secret, the verifier and id_token make eight; with no
    // verifier collected the count is seven and the test stops.
    ASSERT_GE(secrets.size(), 8u);
    for (const auto& secret : secrets) {
        // An empty string is found at position 0 of any text, which would look like a leak.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(err.find(secret), std::string::npos) << "found a secret on stderr";
    }
}
