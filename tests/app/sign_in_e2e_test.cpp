// Native sign-in end to end with real processes: the app signs in against a loopback
// issuer, the test plays the browser, a second launch of the binary carries the redirect to
// the waiting instance, and the session outlives a restart until sign-out revokes it.
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "support/fake_https_server.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "support/temp_dir.hpp"
#include "zorva/auth/authorize.hpp"
#include "zorva/base/url.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/native_state.hpp"

namespace {

using support::HeadlessApp;
using support::form_value;
using support::query_value;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.vorlanzorva.app";
// Distinct texts, so that any of them turning up in a log is unmistakable.
constexpr const char* kAccessToken = "e2e-access-token-4c1f9b";
constexpr const char* kRefreshToken = "e2e-refresh-token-8d27aa";
constexpr const char* kCode = "e2e-authorization-code-51e0c3";

std::string text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

// The relay secret of the pending sign-in, read the way the launched instance reads it: from
// the sign-in state of the installation in the shared data folder.
std::string stored_relay_secret(const std::filesystem::path& home) {
    auto data = home / "data" / kIdentifier;
    auto secrets = platform::make_file_secret_backend(platform::file_secret_folder(data));
    auto bootstrap = storage::new_local_store(std::string(storage::kBootstrapStoreLabel), data / "state", secrets);
    auto identity = storage::ensure_installation_identity(*bootstrap);
    if (!identity) return {};
    auto root = storage::native_state_root(data / "state", secrets);
    auto state = storage::open_native_state_once(root, identity->installation_id, auth::kAuthStatePurpose);
    if (!state) return {};
    auto routes = storage::native_state_get(**state, auth::kRoutesKey);
    if (!routes || !*routes) return {};
    std::string json(reinterpret_cast<const char*>((**routes).view().data()), (**routes).size());
    std::smatch match;
    if (!std::regex_search(json, match, std::regex(R"re("secret":"([0-9a-f]{64})")re"))) return {};
    return match[1];
}

// The rig's issuer, browser and app options; the steps of the sign-in are spelled out here,
// since this test checks each of them.
class SignInEndToEnd : public ::testing::Test, protected support::SignInRig {};

TEST_F(SignInEndToEnd, BrowserRedirectThroughASecondLaunchThenRestartAndSignOut) {
    std::string verifier, relay_secret, token;
    {
        HeadlessApp app(options);
        EXPECT_EQ(text(app.call(1, "zorva_native_auth_session")),
                  R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
        app.send(R"({"id":2,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");

        // The browser is sent to the issuer's authorization page.
        std::string authorize = browser.wait_opened();
        ASSERT_TRUE(authorize.starts_with(issuer() + "/oauth2/authorize?")) << authorize;
        const std::string state = query_value(authorize, "state");
        const std::string nonce = query_value(authorize, "nonce");
        ASSERT_FALSE(state.empty());
        EXPECT_EQ(query_value(authorize, "redirect_uri"), "vorlan-zorva://oauth/callback");
        relay_secret = stored_relay_secret(home.path());
        EXPECT_EQ(relay_secret.size(), 64u);

        // The user logs in; the issuer will redeem the code for these tokens.
        token = id_token(nonce);
        server.script("POST", "/api/vorlan-auth/oauth2/token",
                      {support::FakeReply{200, authtest::token_reply(kAccessToken, token, kRefreshToken)}});

        // The desktop starts the program with the redirect: it relays it and ends with 0.
        support::AppOptions launch_options = options;
        launch_options.args = {fmt::format("vorlan-zorva://oauth/callback?code={}&state={}", kCode, state)};
        HeadlessApp launch(launch_options);
        launch.close_input();  // as launched by the desktop: nothing on its input
        EXPECT_EQ(launch.wait_exit(30s), 0);
        keep_stderr(launch);

        // The waiting instance redeemed the code with the verifier of its challenge.
        EXPECT_EQ(text(app.reply(2, 30s)), R"({"id":2,"ok":true,"value":null})");
        ASSERT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 1u);
        for (const auto& request : server.requests()) {
            if (request.path != "/api/vorlan-auth/oauth2/token") continue;
            EXPECT_EQ(form_value(request.body, "code"), kCode);
            verifier = form_value(request.body, "code_verifier");
            EXPECT_EQ(auth::pkce_challenge(verifier), query_value(authorize, "code_challenge"));
        }
        ASSERT_FALSE(verifier.empty());

        auto session = app.call(3, "zorva_native_auth_session");
        const base::json::Value* value = session ? session->find("value") : nullptr;
        ASSERT_TRUE(value) << text(session);
        EXPECT_EQ(text(*value->find("status")), R"("ready")");
        EXPECT_EQ(text(*value->find("accessToken")), fmt::format("\"{}\"", kAccessToken));
        EXPECT_EQ(text(*value->find("email")), R"("user@example.com")");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }

    // After a restart the stored session is still there, and sign-out revokes it.
    server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{200, "{}"}});
    server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{200, ""}});
    {
        HeadlessApp app(options);
        auto session = app.call(1, "zorva_native_auth_session");
        const base::json::Value* value = session ? session->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("accessToken")) << text(session);
        EXPECT_EQ(text(*value->find("accessToken")), fmt::format("\"{}\"", kAccessToken));

        // The broker acts for the signed-in account until sign-out withdraws it.
        ASSERT_TRUE(app.call(10, "zorva_local_shell_session_bind",
                             R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})"));
        EXPECT_EQ(text(app.call(11, "zorva_local_broker_revoke_all", R"({"reason":"r"})")),
                  R"({"id":11,"ok":true,"value":0})");

        EXPECT_EQ(text(app.call(2, "zorva_native_auth_sign_out")), R"({"id":2,"ok":true,"value":null})");
        EXPECT_EQ(text(app.call(12, "zorva_local_broker_revoke_all", R"({"reason":"r"})")),
                  R"({"id":12,"ok":false,"error":{"reason":"broker_context_unestablished"}})");
        std::vector<std::string> revoked;
        for (const auto& request : server.requests()) {
            if (request.path == "/api/vorlan-auth/oauth2/revoke")
                revoked.push_back(form_value(request.body, "token_type_hint") + "=" + form_value(request.body, "token"));
            if (request.path == "/api/vorlan-auth/oauth2/end-session") {
                EXPECT_EQ(query_value("https://x" + request.target, "id_token_hint"), token);
            }
        }
        EXPECT_EQ(revoked, (std::vector<std::string>{std::string("refresh_token=") + kRefreshToken,
                                                     std::string("access_token=") + kAccessToken}));
        EXPECT_EQ(server.count("GET", "/api/vorlan-auth/oauth2/end-session"), 1u);
        EXPECT_EQ(text(app.call(3, "zorva_native_auth_session")),
                  R"({"id":3,"ok":true,"value":{"status":"account_required"}})");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }
    {
        HeadlessApp app(options);
        EXPECT_EQ(text(app.call(1, "zorva_native_auth_session")),
                  R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }

    // No secret of the whole run reached a log.
    EXPECT_NE(logs.find("VORLAN_ZORVA_SECRET_STORE=file"), std::string::npos) << logs;
    for (const std::string& secret : {std::string(kAccessToken), std::string(kRefreshToken), std::string(kCode), verifier,
                                      relay_secret, token}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret reached stderr: " << logs;
    }
}

TEST_F(SignInEndToEnd, ARedirectLaunchedWithTheDesktopsEnvironmentIsHandedOverAndOpensNoState) {
    // The running instance keeps its secrets in files; the browser starts the program with
    // the desktop's environment: the keyring (on a bus nobody serves here) and, so that
    // whatever it touched would show, a data folder of its own.
    HeadlessApp app(options);
    app.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
    std::string authorize = browser.wait_opened();
    ASSERT_FALSE(authorize.empty());
    server.script("POST", "/api/vorlan-auth/oauth2/token",
                  {support::FakeReply{200, authtest::token_reply(kAccessToken, id_token(query_value(authorize, "nonce")),
                                                                 kRefreshToken)}});
    support::TempDir desktop("zorva-e2e-desktop");
    support::AppOptions launch_options = options;
    launch_options.args = {
        fmt::format("vorlan-zorva://oauth/callback?code={}&state={}", kCode, query_value(authorize, "state"))};
    launch_options.env.push_back({"VORLAN_ZORVA_SECRET_STORE", "secret-service"});
    launch_options.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desktop.path() / "no-bus").string()});
    launch_options.env.push_back({"XDG_DATA_HOME", (desktop.path() / "data").string()});
    HeadlessApp launch(launch_options);
    launch.close_input();
    EXPECT_EQ(launch.wait_exit(30s), 0) << launch.stderr_text();
    EXPECT_EQ(text(app.reply(1, 30s)), R"({"id":1,"ok":true,"value":null})");
    EXPECT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 1u);
    EXPECT_FALSE(std::filesystem::exists(desktop.path() / "data"));
    EXPECT_EQ(launch.stderr_until_closed().find("keyring"), std::string::npos);

    auto session = app.call(2, "zorva_native_auth_session");
    const base::json::Value* value = session ? session->find("value") : nullptr;
    ASSERT_TRUE(value) << text(session);
    EXPECT_EQ(text(*value->find("status")), R"("ready")");
}

TEST_F(SignInEndToEnd, CancelEndsTheWaitingBeginAndALaterRedirectFindsNothing) {
    HeadlessApp app(options);
    app.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
    std::string authorize = browser.wait_opened();
    ASSERT_FALSE(authorize.empty());
    // A second begin while one waits.
    EXPECT_EQ(text(app.call(2, "zorva_native_auth_begin")), R"({"id":2,"ok":false,"error":{"reason":"auth_in_progress"}})");
    EXPECT_EQ(text(app.call(3, "zorva_native_auth_cancel")), R"({"id":3,"ok":true,"value":null})");
    EXPECT_EQ(text(app.reply(1)), R"({"id":1,"ok":false,"error":{"reason":"auth_cancelled"}})");

    // The redirect arrives anyway, as a later deep link of the running instance: no code is
    // redeemed for a sign-in that is over.
    app.send(fmt::format(R"({{"deepLink":"vorlan-zorva://oauth/callback?code={}&state={}"}})", kCode,
                         query_value(authorize, "state")));
    EXPECT_EQ(text(app.call(4, "zorva_native_auth_session")),
              R"({"id":4,"ok":true,"value":{"status":"account_required"}})");
    EXPECT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 0u);
}

TEST_F(SignInEndToEnd, WithoutABrowserBeginIsRefused) {
    std::filesystem::remove(browser.bin / "xdg-open");
    std::ofstream(browser.bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    ::chmod((browser.bin / "xdg-open").c_str(), 0755);
    HeadlessApp app(options);
    EXPECT_EQ(text(app.call(1, "zorva_native_auth_begin")),
              R"({"id":1,"ok":false,"error":{"reason":"auth_browser_unavailable"}})");
    // The sign-in was taken back: a new one may begin.
    EXPECT_EQ(text(app.call(2, "zorva_native_auth_cancel")), R"({"id":2,"ok":true,"value":null})");
}

}  // namespace

TEST_F(SignInEndToEnd, EndOfInputEndsTheProcessWhileABeginWaits) {
    {
        HeadlessApp app(options);
        app.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
        ASSERT_FALSE(browser.wait_opened().empty());
        // The begin has no expiry; nobody is left to finish it once the input is gone.
        app.close_input();
        EXPECT_EQ(app.wait_exit(20s), 0);
    }
    // Nothing of it is left: a later launch is the running instance, not a hand-over.
    HeadlessApp later(options);
    EXPECT_EQ(text(later.call(1, "zorva_native_auth_session")),
              R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
}
