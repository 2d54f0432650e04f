// Native sign-in end to end with real processes: the app signs in against a loopback
// issuer, the test plays the browser, a second launch of the binary carries the redirect to
// the waiting instance, and the session outlives a restart until sign-out revokes it.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "support/fake_https_server.hpp"
#include "support/headless_app.hpp"
#include "support/process_memory.hpp"
#include "support/sign_in_rig.hpp"
#include "support/temp_dir.hpp"
#include "zorva/auth/authorize.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/url.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/native_state.hpp"

namespace {

using support::HeadlessApp;
using support::form_value;
using support::query_value;
using namespace std::chrono_literals;

// Distinct texts, so that any of them turning up in a log is unmistakable.
constexpr const char* kSignInAccessToken = "e2e-access-token-4c1f9b";
constexpr const char* kSignInRefreshToken = "e2e-refresh-token-8d27aa";
constexpr const char* kCode = "e2e-authorization-code-51e0c3";

std::string sign_in_line_text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

// The relay secret of the pending sign-in, read the way the launched instance reads it: from
// the sign-in state of the installation in the shared data folder.
std::string stored_relay_secret(const std::filesystem::path& home) {
    auto state = support::open_sign_in_state(home);
    if (!state) return {};
    auto routes = storage::native_state_get(*state, auth::kRoutesKey);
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
        EXPECT_EQ(sign_in_line_text(app.call(1, "zorva_native_auth_session")),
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
                      {support::FakeReply{200, authtest::token_reply(kSignInAccessToken, token, kSignInRefreshToken)}});

        // The desktop starts the program with the redirect: it relays it and ends with 0.
        support::AppOptions launch_options = options;
        launch_options.args = {fmt::format("vorlan-zorva://oauth/callback?code={}&state={}", kCode, state)};
        HeadlessApp launch(launch_options);
        launch.close_input();  // as launched by the desktop: nothing on its input
        EXPECT_EQ(launch.wait_exit(30s), 0);
        keep_stderr(launch);

        // The waiting instance redeemed the code with the verifier of its challenge.
        EXPECT_EQ(sign_in_line_text(app.reply(2, 30s)), R"({"id":2,"ok":true,"value":null})");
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
        ASSERT_TRUE(value) << sign_in_line_text(session);
        EXPECT_EQ(sign_in_line_text(*value->find("status")), R"("ready")");
        EXPECT_EQ(sign_in_line_text(*value->find("accessToken")), fmt::format("\"{}\"", kSignInAccessToken));
        EXPECT_EQ(sign_in_line_text(*value->find("email")), R"("user@example.com")");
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
        ASSERT_TRUE(value && value->find("accessToken")) << sign_in_line_text(session);
        EXPECT_EQ(sign_in_line_text(*value->find("accessToken")), fmt::format("\"{}\"", kSignInAccessToken));

        // The broker acts for the signed-in account until sign-out withdraws it.
        ASSERT_TRUE(app.call(10, "zorva_local_shell_session_bind",
                             R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})"));
        EXPECT_EQ(sign_in_line_text(app.call(11, "zorva_local_broker_revoke_all", R"({"reason":"r"})")),
                  R"({"id":11,"ok":true,"value":0})");

        EXPECT_EQ(sign_in_line_text(app.call(2, "zorva_native_auth_sign_out")), R"({"id":2,"ok":true,"value":null})");
        EXPECT_EQ(sign_in_line_text(app.call(12, "zorva_local_broker_revoke_all", R"({"reason":"r"})")),
                  R"({"id":12,"ok":false,"error":{"reason":"broker_context_unestablished"}})");
        std::vector<std::string> revoked;
        for (const auto& request : server.requests()) {
            if (request.path == "/api/vorlan-auth/oauth2/revoke")
                revoked.push_back(form_value(request.body, "token_type_hint") + "=" + form_value(request.body, "token"));
            if (request.path == "/api/vorlan-auth/oauth2/end-session") {
                EXPECT_EQ(query_value("https://x" + request.target, "id_token_hint"), token);
            }
        }
        EXPECT_EQ(revoked, (std::vector<std::string>{std::string("refresh_token=") + kSignInRefreshToken,
                                                     std::string("access_token=") + kSignInAccessToken}));
        EXPECT_EQ(server.count("GET", "/api/vorlan-auth/oauth2/end-session"), 1u);
        EXPECT_EQ(sign_in_line_text(app.call(3, "zorva_native_auth_session")),
                  R"({"id":3,"ok":true,"value":{"status":"account_required"}})");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }
    {
        HeadlessApp app(options);
        EXPECT_EQ(sign_in_line_text(app.call(1, "zorva_native_auth_session")),
                  R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }

    // No secret of the whole run reached a log.
    EXPECT_NE(logs.find("VORLAN_ZORVA_SECRET_STORE=file"), std::string::npos) << logs;
    for (const std::string& secret : {std::string(kSignInAccessToken), std::string(kSignInRefreshToken), std::string(kCode), verifier,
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
                  {support::FakeReply{200, authtest::token_reply(kSignInAccessToken, id_token(query_value(authorize, "nonce")),
                                                                 kSignInRefreshToken)}});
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
    EXPECT_EQ(sign_in_line_text(app.reply(1, 30s)), R"({"id":1,"ok":true,"value":null})");
    EXPECT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 1u);
    EXPECT_FALSE(std::filesystem::exists(desktop.path() / "data"));
    EXPECT_EQ(launch.stderr_until_closed().find("keyring"), std::string::npos);

    auto session = app.call(2, "zorva_native_auth_session");
    const base::json::Value* value = session ? session->find("value") : nullptr;
    ASSERT_TRUE(value) << sign_in_line_text(session);
    EXPECT_EQ(sign_in_line_text(*value->find("status")), R"("ready")");
}

TEST_F(SignInEndToEnd, CancelEndsTheWaitingBeginAndALaterRedirectFindsNothing) {
    HeadlessApp app(options);
    app.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
    std::string authorize = browser.wait_opened();
    ASSERT_FALSE(authorize.empty());
    // A second begin while one waits.
    EXPECT_EQ(sign_in_line_text(app.call(2, "zorva_native_auth_begin")), R"({"id":2,"ok":false,"error":{"reason":"auth_in_progress"}})");
    EXPECT_EQ(sign_in_line_text(app.call(3, "zorva_native_auth_cancel")), R"({"id":3,"ok":true,"value":null})");
    EXPECT_EQ(sign_in_line_text(app.reply(1)), R"({"id":1,"ok":false,"error":{"reason":"auth_cancelled"}})");

    // The redirect arrives anyway, as a later deep link of the running instance: no code is
    // redeemed for a sign-in that is over.
    app.send(fmt::format(R"({{"deepLink":"vorlan-zorva://oauth/callback?code={}&state={}"}})", kCode,
                         query_value(authorize, "state")));
    EXPECT_EQ(sign_in_line_text(app.call(4, "zorva_native_auth_session")),
              R"({"id":4,"ok":true,"value":{"status":"account_required"}})");
    EXPECT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 0u);
}

TEST_F(SignInEndToEnd, WithoutABrowserBeginIsRefused) {
    std::filesystem::remove(browser.bin / "xdg-open");
    std::ofstream(browser.bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    ::chmod((browser.bin / "xdg-open").c_str(), 0755);
    HeadlessApp app(options);
    EXPECT_EQ(sign_in_line_text(app.call(1, "zorva_native_auth_begin")),
              R"({"id":1,"ok":false,"error":{"reason":"auth_browser_unavailable"}})");
    // The sign-in was taken back: a new one may begin.
    EXPECT_EQ(sign_in_line_text(app.call(2, "zorva_native_auth_cancel")), R"({"id":2,"ok":true,"value":null})");
}

// Replaces the browser stand-in with a script of our own (it still writes down the URL).
void use_opener(support::FakeBrowser& browser, const std::string& body) {
    std::filesystem::remove(browser.bin / "xdg-open");
    std::ofstream(browser.bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser.log.string() << "'\n"
                                            << body;
    ::chmod((browser.bin / "xdg-open").c_str(), 0755);
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The redirect carried by a second launch, as the desktop does it; true when it relayed.
bool launch_redirect(support::SignInRig& rig, const std::string& authorize, const std::string& code) {
    support::AppOptions launch_options = rig.options;
    launch_options.args = {fmt::format("vorlan-zorva://oauth/callback?code={}&state={}", code, query_value(authorize, "state"))};
    HeadlessApp launch(launch_options);
    launch.close_input();
    bool relayed = launch.wait_exit(30s) == 0;
    rig.keep_stderr(launch);
    return relayed;
}

// Once the callback has arrived the opener's status no longer decides begin's answer. One
// opener ends with status 1 after the callback reached the app (the issuer answers only
// once it has ended); another stays in the foreground, as xdg-open's generic mode runs the
// browser: begin answers the signed-in outcome as soon as the exchange ends, in both.
TEST_F(SignInEndToEnd, BeginAnswersTheSignedInOutcomeWhateverTheOpenerDoesAfterTheCallback) {
    const auto go = home.path() / "callback-arrived";
    const auto ended = home.path() / "opener-ended";
    const auto pid_file = home.path() / "opener.pid";
    struct Case {
        const char* name;
        std::string opener;
    } cases[] = {
        {"exits 1 after the callback",
         fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\ntouch '{}'\nexit 1\n", go.string(), ended.string())},
        {"stays in the foreground", fmt::format("echo $$ > '{}'\nexec sleep 30\n", pid_file.string())},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(browser.log);
        std::filesystem::remove(go);
        std::filesystem::remove(ended);
        use_opener(browser, c.opener);
        const bool fails_late = c.opener.find("exit 1") != std::string::npos;
        HeadlessApp app(options);
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_native_auth_begin","window":"main","args":{{}}}})", id));
        std::string authorize = browser.wait_opened();
        ASSERT_FALSE(authorize.empty());
        std::string token = id_token(query_value(authorize, "nonce"));
        server.route("POST", "/api/vorlan-auth/oauth2/token", [&, fails_late](const support::FakeRequest&) {
            if (fails_late) {
                // The callback is here: now the opener ends with 1, and the issuer answers
                // only once the app has seen that.
                std::ofstream(go.string()) << "";
                (void)wait_for_file(ended);
                std::this_thread::sleep_for(500ms);
            }
            return support::FakeReply{200, authtest::token_reply(kSignInAccessToken, token, kSignInRefreshToken)};
        });
        auto relayed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(launch_redirect(*this, authorize, kCode));
        // The opener's own deadline is 10 s: an answer well before it did not wait for it.
        auto reply = app.reply(id, 8s);
        EXPECT_EQ(sign_in_line_text(reply), fmt::format(R"({{"id":{},"ok":true,"value":null}})", id));
        std::printf("%s: begin answered %lld ms after the redirect was relayed\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - relayed_at)
                                               .count()));
        if (fails_late) {
            EXPECT_TRUE(std::filesystem::exists(ended));
        }
        auto session = app.call(id + 1, "zorva_native_auth_session");
        const base::json::Value* value = session ? session->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("status")) << sign_in_line_text(session);
        EXPECT_EQ(sign_in_line_text(*value->find("status")), R"("ready")");
        std::istringstream pid_text(support::read_text_file(pid_file));
        if (int pid = 0; pid_text >> pid && pid > 0) ::kill(pid, SIGKILL);
        app.close_input();
        EXPECT_EQ(app.wait_exit(20s), 0);
        keep_stderr(app);
        id += 10;  // the next case signs in again over this session
    }
}

// A slow issuer: the token endpoint does not answer (as one that answers after 40 s).
// Meanwhile the window's status line reads the session at once, cancel answers at once, the
// waiting begin answers "auth_cancelled", and no session is stored.
TEST_F(SignInEndToEnd, CancelAnswersAtOnceWhileTheIssuerIsSlow) {
    HeadlessApp app(options);
    app.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
    std::string authorize = browser.wait_opened();
    ASSERT_FALSE(authorize.empty());
    server.set_hang(true);
    ASSERT_TRUE(launch_redirect(*this, authorize, kCode));
    for (int i = 0; i < 1000 && server.count("POST", "/api/vorlan-auth/oauth2/token") == 0; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/token"), 1u);

    auto timed_call = [&](int id, const char* command) {
        auto started = std::chrono::steady_clock::now();
        auto line = app.call(id, command, "{}", "main", 5s);
        return std::pair{sign_in_line_text(line), std::chrono::steady_clock::now() - started};
    };
    std::chrono::nanoseconds slowest{0};
    for (int id = 10; id < 15; ++id) {
        auto [line, took] = timed_call(id, "zorva_native_auth_session");
        EXPECT_EQ(line, fmt::format(R"({{"id":{},"ok":true,"value":{{"status":"account_required"}}}})", id));
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(100ms);
    }
    auto [cancelled, cancel_took] = timed_call(20, "zorva_native_auth_cancel");
    EXPECT_EQ(cancelled, R"({"id":20,"ok":true,"value":null})");
    EXPECT_EQ(sign_in_line_text(app.reply(1, 5s)), R"({"id":1,"ok":false,"error":{"reason":"auth_cancelled"}})");
    {
        auto [line, took] = timed_call(21, "zorva_native_auth_session");
        EXPECT_EQ(line, R"({"id":21,"ok":true,"value":{"status":"account_required"}})");
        slowest = std::max(slowest, took);
    }
    auto ms = [](std::chrono::nanoseconds d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("slowest session read %lld ms, cancel %lld ms, while the issuer was silent\n", ms(slowest),
                ms(cancel_took));
    // The bound is loose for a loaded machine; the figures above are what it took.
    EXPECT_LT(slowest, 2s);
    EXPECT_LT(cancel_took, 2s);
    server.set_hang(false);
    // Nothing was stored, also once the issuer would answer.
    server.script("POST", "/api/vorlan-auth/oauth2/token", {support::FakeReply{200, "{}"}});
    app.close_input();
    EXPECT_EQ(app.wait_exit(20s), 0);
    HeadlessApp later(options);  // a loaded machine may take a while to start it
    EXPECT_EQ(sign_in_line_text(later.call(1, "zorva_native_auth_session", "{}", "main", 30s)),
              R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
}

// Secrets leave memory: after a sign-in and after three refreshes, the running process holds
// no copy of the authorization code, the PKCE verifier or any refresh token it was given, in
// use or freed.
TEST_F(SignInEndToEnd, NoCopyOfTheCodeTheVerifierOrAnyRefreshTokenStaysInMemory) {
    auto unique = [](std::string_view what) {
        return fmt::format("e2e-{}-{:016x}{:08x}", what, static_cast<unsigned long long>(std::random_device{}()) << 32 |
                                                             std::random_device{}(),
                           static_cast<unsigned>(::getpid()));
    };
    const std::string code = unique("scan-code");
    std::vector<std::string> refresh = {unique("scan-refresh-0"), unique("scan-refresh-1"), unique("scan-refresh-2"),
                                        unique("scan-refresh-3")};
    HeadlessApp app(options);
    auto begun = sign_in(app, 1, {"scan-access-token-0", refresh[0], code});
    ASSERT_EQ(sign_in_line_text(begun), R"({"id":1,"ok":true,"value":null})");
    std::string verifier;
    for (const auto& request : server.requests())
        if (request.path == "/api/vorlan-auth/oauth2/token") verifier = form_value(request.body, "code_verifier");
    ASSERT_EQ(verifier.size(), 43u);

    auto report = [&](const char* when, const std::vector<std::string>& needles) {
        auto hits = support::find_in_process_memory(app.pid(), needles);
        for (std::size_t i = 0; i < needles.size(); ++i) {
            std::string places;
            for (const auto& where : hits[i].where) places += " " + where;
            EXPECT_EQ(hits[i].count, 0u) << when << ": " << needles[i] << " found in" << places;
        }
    };
    report("after the sign-in", {code, verifier, refresh[0]});

    // The refreshes keep the signed-in identity (subject, session, auth time).
    std::string payload_text;
    {
        std::string_view token = minted_id_token;
        auto first = token.find('.'), second = token.find('.', first + 1);
        auto payload = base::base64url_decode_unpadded(token.substr(first + 1, second - first - 1));
        ASSERT_TRUE(payload);
        payload_text.assign(payload->begin(), payload->end());
    }
    auto claims = base::json::parse(payload_text);
    ASSERT_TRUE(claims);
    authtest::Claims refreshed;
    refreshed.iss = issuer();
    refreshed.auth_time = *claims->find("auth_time")->as_i64();
    refreshed.email = "user@example.com";
    for (int k = 1; k <= 3; ++k) {
        auto now = static_cast<std::int64_t>(std::time(nullptr));
        refreshed.iat = now;
        refreshed.exp = now + 600;
        std::string id_token = support::mint_rs256(authtest::signing_key(), authtest::rs256_header(), refreshed.json());
        server.script("POST", "/api/vorlan-auth/oauth2/token",
                      {support::FakeReply{200, authtest::token_reply(fmt::format("scan-access-token-{}", k), id_token,
                                                                     refresh[static_cast<std::size_t>(k)])}});
        auto reply = app.call(10 + k, "zorva_native_auth_refresh_session");
        const base::json::Value* value = reply ? reply->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("status")) << sign_in_line_text(reply);
        EXPECT_EQ(sign_in_line_text(*value->find("status")), R"("ready")");
    }
    std::vector<std::string> sent;
    for (const auto& request : server.requests())
        if (request.path == "/api/vorlan-auth/oauth2/token") sent.push_back(form_value(request.body, "refresh_token"));
    EXPECT_EQ(sent, (std::vector<std::string>{"", refresh[0], refresh[1], refresh[2]}));
    report("after three refreshes", {code, verifier, refresh[0], refresh[1], refresh[2], refresh[3]});
    // The scan sees what is there: the issuer's address, which the runtime keeps, is found.
    EXPECT_GT(support::find_in_process_memory(app.pid(), {issuer()})[0].count, 0u);
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
}

// The shell's own buffers too: the session read's reply carries the access token, and after
// sign-out neither it nor the refresh token is anywhere in the running process, in the lines
// read, the replies written or freed memory.
TEST_F(SignInEndToEnd, NoTokenStaysInMemoryAfterASessionReadAndSignOut) {
    auto unique = [](std::string_view what) {
        return fmt::format("e2e-{}-{:016x}{:08x}", what,
                           static_cast<unsigned long long>(std::random_device{}()) << 32 | std::random_device{}(),
                           static_cast<unsigned>(::getpid()));
    };
    const std::string access = unique("shell-access"), refresh = unique("shell-refresh");
    HeadlessApp app(options);
    ASSERT_EQ(sign_in_line_text(sign_in(app, 1, {access, refresh, unique("shell-code")})), R"({"id":1,"ok":true,"value":null})");
    std::string session = sign_in_line_text(app.call(2, "zorva_native_auth_session"));
    ASSERT_NE(session.find(access), std::string::npos) << session;
    server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{200, "{}"}});
    server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{200, ""}});
    ASSERT_EQ(sign_in_line_text(app.call(3, "zorva_native_auth_sign_out")), R"({"id":3,"ok":true,"value":null})");
    ASSERT_EQ(sign_in_line_text(app.call(4, "zorva_native_auth_session")),
              R"({"id":4,"ok":true,"value":{"status":"account_required"}})");
    auto hits = support::find_in_process_memory(app.pid(), {access, refresh});
    for (std::size_t i = 0; i < hits.size(); ++i) {
        std::string places;
        for (const auto& where : hits[i].where) places += " " + where;
        EXPECT_EQ(hits[i].count, 0u) << (i == 0 ? "access" : "refresh") << " token found in" << places;
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
}

// The thread of process `pid` that sits in read() on the process's standard input, looked
// for until `within` has passed. The headless shell reads its input on a thread of its own,
// which stops taking handed-over links, and then ends, once it has read the end of input.
std::string input_reader_thread(pid_t pid, std::chrono::milliseconds within) {
    const auto give_up = std::chrono::steady_clock::now() + within;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    const std::string reading_stdin = fmt::format("{} 0x0 ", SYS_read);
    do {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream in(task.path() / "syscall");
            std::string line;
            if (std::getline(in, line) && line.starts_with(reading_stdin)) return task.path().string();
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return {};
}

}  // namespace

// A start made while the running instance is ending (its input gone, a begin still in
// flight in its grace) is not handed over to it: it waits for it to be gone and runs,
// with its own link, from this session and from one without a runtime folder.
TEST_F(SignInEndToEnd, AStartDuringTheGraceAtTheEndWaitsAndRunsItself) {
    for (const bool same_session : {true, false}) {
        SCOPED_TRACE(same_session ? "same session" : "no runtime folder");
        HeadlessApp holder(options);
        holder.send(R"({"id":1,"cmd":"zorva_native_auth_begin","window":"main","args":{}})");
        ASSERT_FALSE(browser.wait_opened().empty());
        const std::string reader = input_reader_thread(holder.pid(), 20s);
        ASSERT_FALSE(reader.empty()) << "no thread of the holder reads its input";
        holder.close_input();
        // Its reader ends only after the holder has stopped taking links: from then on the
        // holder is in its grace, ending.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::filesystem::exists(reader) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(std::filesystem::exists(reader)) << "the holder never read the end of its input";
        support::AppOptions later_options = options;
        later_options.args = {"vorlan-zorva://pair#after-the-end"};
        if (!same_session) later_options.unset_env = {"XDG_RUNTIME_DIR"};
        HeadlessApp later(later_options);
        EXPECT_EQ(sign_in_line_text(later.event("zorva://pairing-link", 30s)),
                  R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#after-the-end"})")
            << later.stderr_text();
        EXPECT_EQ(sign_in_line_text(later.call(2, "zorva_native_auth_custody_set_aside_take")), R"({"id":2,"ok":true,"value":false})");
        EXPECT_EQ(holder.wait_exit(20s), 0);
        EXPECT_EQ(holder.stderr_text().find("pair#after-the-end"), std::string::npos);
        EXPECT_EQ(later.stderr_text().find("handed"), std::string::npos) << later.stderr_text();
        later.close_input();
        EXPECT_EQ(later.wait_exit(20s), 0);
    }
}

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
    EXPECT_EQ(sign_in_line_text(later.call(1, "zorva_native_auth_session")),
              R"({"id":1,"ok":true,"value":{"status":"account_required"}})");
}
