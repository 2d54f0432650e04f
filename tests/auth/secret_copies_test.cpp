// The stored session and the callback routes carry tokens and relay secrets: writing them,
// reading them back and dropping them leaves no copy in freed memory. The store stand-in
// keeps its values in wiped storage, as the real state does.
#include "auth_fixture.hpp"
#include "support/freed_bytes_watch.hpp"
#include "zorva/auth/auth_state.hpp"
#include "zorva/auth/authorize.hpp"
#include "zorva/auth/issuer.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/base/url.hpp"

#include <gtest/gtest.h>

using namespace auth;

namespace {

constexpr std::string_view kToken = "refresh-token-9d2e61c04b7a5f38-never-freed-unwiped";
constexpr std::string_view kRelaySecret = "relay-secret-0b8c3f5a17e9d246-never-freed-unwiped";

StoredNativeSession session_with_secrets() {
    StoredNativeSession s;
    s.access_token = base::SecureString(kToken);
    s.id_token = base::SecureString(kToken);
    s.refresh_token = base::SecureString(kToken);
    s.session_id = base::SecureString("sid-0123456789abcdef");
    s.subject = base::SecureString("subject-0123456789abcdef");
    s.verification_key = {"AQAB", "k", std::string(700, 'n')};  // grows the writer past its first blocks
    return s;
}

}  // namespace

TEST(SecretCopies, StoredSessionWrittenAndReadLeavesNoCopy) {
    authtest::Harness h;
    StoredNativeSession session = session_with_secrets();
    support::FreedBytesWatch watch(kToken);
    ASSERT_TRUE(save_native_session(*h.rt, session));
    { (void)write_native_session(session); }
    EXPECT_EQ(watch.hits(), 0u) << "writing the session";
    {
        auto loaded = load_native_session(*h.rt);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->refresh_token.view(), kToken);
    }
    EXPECT_EQ(watch.hits(), 0u) << "reading the session";
}

TEST(SecretCopies, CallbackRoutesSavedAndLoadedLeaveNoCopy) {
    authtest::Harness h;
    RelayRegistration registration{4000, base::SecureString(kRelaySecret)};
    support::FreedBytesWatch watch(kRelaySecret);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(add_callback_route(*h.rt, "state-" + std::to_string(i), registration));
    EXPECT_EQ(watch.hits(), 0u) << "saving the routes";
    {
        auto routes = load_callback_routes(*h.rt);
        ASSERT_TRUE(routes);
        ASSERT_EQ(routes->size(), 20u);
        EXPECT_EQ((*routes)[7].registration.secret.view(), kRelaySecret);
    }
    EXPECT_EQ(watch.hits(), 0u) << "loading the routes";
}

// The session commands' reply carries the access token to the front end; the text grows
// past its first blocks after the token is in it.
TEST(SecretCopies, SessionReplyLeavesNoCopy) {
    std::optional<NativeSessionView> view(std::in_place);
    view->access_token = base::SecureString(kToken);
    view->device_id = "device_0123456789abcdef";
    view->control_plane_url = "https://control.example/" + std::string(700, 'p');
    view->company_id = "co_1";
    view->email = "a@example.com";
    support::FreedBytesWatch watch(kToken);
    {
        base::SecureString reply = native_session_reply_json(view);
        EXPECT_NE(reply.view().find(kToken), std::string_view::npos);
    }
    EXPECT_EQ(watch.hits(), 0u) << "the session reply";
}

// What a sign-in and a refresh carry through memory: the callback's code, the form body with
// the code, the verifier or the refresh token, and the token reply. None of them leaves an
// unwiped copy behind.
TEST(SecretCopies, CallbackFormBodyAndTokenReplyLeaveNoCopy) {
    constexpr std::string_view kCode = "authorization-code-5a1f0c9e27b4d836-never-freed";
    constexpr std::string_view kVerifier = "code-verifier-c04d9b7e1a2f5836-never-freed-unwiped";
    {
        support::FreedBytesWatch watch(kCode);
        std::string url = "vorlan-zorva://oauth/callback?state=s1&code=";
        url.reserve(url.size() + kCode.size() + 8);
        url.append(kCode);
        {
            auto code = parse_oauth_callback(url, "s1");
            ASSERT_TRUE(code);
            EXPECT_EQ(code->view(), kCode);
            EXPECT_EQ(callback_state(url).value_or(""), "s1");
            auto request = form_post("https://issuer.example/oauth2/token",
                                     {{"client_id", kNativeClientId}, {"code", code->view()}, {"code_verifier", kVerifier}},
                                     1024);
            ASSERT_TRUE(request.body);
            EXPECT_NE(request.body->view().find(kCode), std::string_view::npos);
        }
        base::wipe(url);
        EXPECT_EQ(watch.hits(), 0u) << "the code";
    }
    {
        support::FreedBytesWatch watch(kToken);
        std::string body = authtest::token_reply("access", "id", kToken);
        {
            auto reply = read_token_endpoint_response(
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            ASSERT_TRUE(reply && reply->refresh_token);
            EXPECT_EQ(reply->refresh_token->view(), kToken);
            auto refresh = form_post("https://issuer.example/oauth2/token",
                                     {{"client_id", kNativeClientId}, {"grant_type", "refresh_token"},
                                      {"refresh_token", reply->refresh_token->view()}},
                                     1024);
            EXPECT_NE(refresh.body->view().find(kToken), std::string_view::npos);
        }
        base::wipe(body);
        EXPECT_EQ(watch.hits(), 0u) << "the refresh token";
    }
}

// The form encoding written into wiped buffers is the form encoding of the URL library.
TEST(SecretCopies, WipedFormEncodingMatchesTheFormEncoder) {
    const std::pair<std::string, std::string> cases[] = {
        {"client_id", "vorlan-zorva-native"},
        {"redirect_uri", "vorlan-zorva://oauth/callback"},
        {"token", "a b+c&d=e%f*-._~!\"'"},
        {"bytes", std::string("\x00\x7f\x80\xff", 4)},
        {"", ""},
    };
    for (const auto& [name, value] : cases) {
        base::SecureString wiped;
        append_form_encoded(wiped, {{name, value}, {"k", "v"}});
        EXPECT_EQ(wiped.view(), base::serialize_form_urlencoded({{name, value}, {"k", "v"}})) << name;
    }
}
