/*
 * Runs the session and sign-out coroutines to their end against the harness's HTTP server,
 * settable clock and key store. A test seeds a stored session, scripts the server's replies, calls
 * h.run, and then checks up to three things: the answer, the requests the server recorded, and
 * what is left under kSessionKey. Seeding and scripting have to come before h.run, because the
 * refresh or revocation happens inside that call. Times are offsets from authtest::kStart, so the
 * expected leases can be worked out by hand.
 */
#include "auth_fixture.hpp"
#include "expect_error.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/auth/sign_out.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace auth;
using namespace std::chrono_literals;
using authtest::Harness;

namespace {

// The identity token is minted from the harness's default claims, so the refreshed identity
// matches the seeded one; IdentityChangeIsRefused changes one claim to break that match.
void script_refresh(Harness& h, int status = 200) {
    h.server.script("POST", "/api/vorlan-auth/oauth2/token",
                    {support::FakeReply{status, authtest::token_reply("new-access", h.id_token(h.claims()), "new-refresh")}});
}

constexpr std::string_view kSessionTokenPath = "/api/vorlan-auth/oauth2/token";

}  // namespace

TEST(Session, FreshSessionIsVerifiedOfflineAndAnswersReady) {
    Harness h;
    // With the clock at kStart the access token has 31 seconds left, one more than the 30 at which
    // the next test sees a refresh. Together the two tests pin the boundary.
    seed_session(h, authtest::kStart + 31);
    auto reply = h.run(native_auth_session(h.rt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(h.server.count("POST", kSessionTokenPath), 0u);
    // The doubled braces are fmt escapes for single ones. The reply is compared as a whole string,
    // so field order matters too. The lease is counted from the seeded sign-in time, kStart - 10,
    // and not from now.
    EXPECT_EQ(reply->view(), fmt::format(R"({{"status":"ready","accessToken":"old-access","deviceId":"device_{}","expiresAt":{},)"
                                         R"("offlineLeaseExpiresAt":{},"companyId":"acme","controlPlaneUrl":"{}","email":"user@example.com"}})",
                                         authtest::kInstallation, authtest::kStart + 31, authtest::kStart - 10 + 86400,
                                         h.server.origin()));
}

TEST(Session, DueSessionIsRefreshedAndTheLeaseMoves) {
    Harness h;
    // Exactly 30 seconds left already counts as due.
    seed_session(h, authtest::kStart + 30);
    script_refresh(h);
    auto reply = h.run(native_auth_session(h.rt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(h.server.count("POST", kSessionTokenPath), 1u);
    auto requests = h.server.requests();
    // Looked up by path, so requests recorded for other paths do not disturb the check.
    auto token = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == kSessionTokenPath; });
    ASSERT_NE(token, requests.end());
    auto form = base::parse_form_urlencoded(token->body);
    EXPECT_EQ(form, (base::FormPairs{{"client_id", "vorlan-zorva-native"}, {"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}}));
    auto stored = *load_native_session(*h.rt);
    EXPECT_EQ(stored->access_token.view(), "new-access");
    EXPECT_EQ(stored->refresh_token.view(), "new-refresh");
    // A refresh restarts the lease at the current time: kStart + 86400 is ten seconds later than
    // the seeded kStart - 10 + 86400.
    EXPECT_EQ(stored->offline_lease_expires_at, authtest::kStart + 86400);
    // The chosen company has to survive the rewrite of the stored session.
    EXPECT_EQ(stored->active_company_id, "acme");
}

TEST(Session, EndsAndRefusals) {
    // One token endpoint reply per row. A 400 or 401 is the issuer's final word on the refresh
    // token, so the session is deleted. In the other rows the session is kept, so a later call can
    // try again with it.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<AuthError> error;  // none: account_required
        bool deleted;
    } cases[] = {
        {"refused 400", 400, "", std::nullopt, true},
        {"refused 401", 401, "", std::nullopt, true},
        {"throttled 429", 429, "", AuthError::ControlPlaneUnavailable, false},
        {"unavailable 503", 503, "", AuthError::ControlPlaneUnavailable, false},
        {"redirect", 302, "", AuthError::ControlPlaneUnavailable, false},
        {"unreadable", 200, "{", AuthError::ControlPlaneUnavailable, false},
        {"no refresh token", 200, R"({"access_token":"a","token_type":"bearer","id_token":"x"})", AuthError::TokenInvalid, false},
    };
    for (const auto& c : cases) {
        Harness h;
        // Expiry exactly at kStart makes a refresh due in each row.
        seed_session(h, authtest::kStart);
        h.server.script("POST", std::string(kSessionTokenPath), {support::FakeReply{c.status, c.body}});
        auto reply = h.run(native_auth_session(h.rt));
        if (c.error) {
            EXPECT_EQ(error_of(reply), *c.error) << c.name;
        } else {
            // A refused refresh is a successful answer with its own status, not an AuthError.
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->view(), R"({"status":"account_required"})") << c.name;
        }
        // The left side is true when the key is absent from the store.
        EXPECT_EQ(!h.store->value(std::string(kSessionKey)), c.deleted) << c.name;
    }
}

// The reply lacks an access token, so the refresh ends in TokenInvalid, yet its refresh token is
// already stored by then. An issuer that rotates refresh tokens may no longer accept the old one,
// so dropping the new one could cost the user the session.
TEST(Session, NewRefreshTokenIsKeptWhenTheRestFails) {
    Harness h;
    seed_session(h, authtest::kStart);
    h.server.script("POST", std::string(kSessionTokenPath), {{200, R"({"token_type":"bearer","id_token":"x","refresh_token":"rotated"})"}});
    EXPECT_EQ(error_of(h.run(native_auth_session(h.rt))), AuthError::TokenInvalid);
    EXPECT_EQ((*load_native_session(*h.rt))->refresh_token.view(), "rotated");
}

TEST(Session, IdentityChangeIsRefused) {
    Harness h;
    seed_session(h, authtest::kStart);
    auto claims = h.claims();
    // The session id is the sole claim changed, which gives SessionIdentityChanged rather than the
    // general TokenInvalid.
    claims.sid = "another-session";
    h.server.script("POST", std::string(kSessionTokenPath), {{200, authtest::token_reply("a", h.id_token(claims), "r")}});
    EXPECT_EQ(error_of(h.run(native_auth_session(h.rt))), AuthError::SessionIdentityChanged);
}

TEST(Session, LeaseRules) {
    {
        Harness h;
        seed_session(h, authtest::kStart + 600);
        // That is kStart + 86390. The access token ran out long before, and no token reply is
        // scripted: the ended lease alone leads to account_required.
        h.now = authtest::kStart - 10 + 86400;  // lease ends exactly now
        EXPECT_EQ(h.run(native_auth_session(h.rt))->view(), R"({"status":"account_required"})");
        EXPECT_FALSE(h.store->value(std::string(kSessionKey)));
    }
    {
        Harness h;
        seed_session(h, authtest::kStart + 600);
        auto s = *load_native_session(*h.rt);
        // One second short of the auth_time + 86400 that a fresh sign-in gets. Saving accepts the
        // value; the mismatch is caught when native_auth_session runs, and it is reported as an
        // error instead of account_required.
        s->offline_lease_expires_at = s->auth_time + 86399;
        ASSERT_TRUE(save_native_session(*h.rt, *s));
        EXPECT_EQ(error_of(h.run(native_auth_session(h.rt))), AuthError::TokenInvalid);
        EXPECT_FALSE(h.store->value(std::string(kSessionKey)));
    }
    {
        Harness h;
        // A record with most fields missing is dropped and treated as signed out. Sign-out handles
        // an unreadable record differently: it keeps it and answers TokenInvalid.
        h.store->set(std::string(kSessionKey), R"({"accessToken":"a"})");
        EXPECT_EQ(h.run(native_auth_session(h.rt))->view(), R"({"status":"account_required"})");
        EXPECT_FALSE(h.store->value(std::string(kSessionKey)));
    }
}

TEST(Session, CurrentSessionNeedsACompanyAndUsesItsRotatedDevice) {
    Harness h;
    // A session without a company gives Unavailable; the end of this test shows that a deleted
    // session gives SignedOut, so callers can tell the two apart.
    seed_session(h, authtest::kStart + 600, std::nullopt);
    auto none = h.run(current_native_session(*h.rt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NoSession::Unavailable);

    seed_session(h, authtest::kStart + 600, "acme");
    std::string rotated = "device_" + std::string(32, 'b');
    // Rotations are stored per company, so the new device id applies because the session's company
    // is also "acme".
    ASSERT_TRUE(save_device_rotation(*h.rt, {{"acme", rotated}}));
    auto session = h.run(current_native_session(*h.rt));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->device_id, rotated);
    EXPECT_EQ(session->company_id, "acme");

    ASSERT_TRUE(delete_native_session(*h.rt));
    EXPECT_EQ(h.run(current_native_session(*h.rt)).error(), NoSession::SignedOut);
}

TEST(SignOut, RevokesBothTokensEndsTheIssuerSessionAndDeletes) {
    Harness h;
    seed_session(h, authtest::kStart + 600);
    h.server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{200, "{}"}});
    h.server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{302, ""}});
    SignOutHooks hooks;
    // Despite this failing hook the three requests still go out and the session is still deleted;
    // the caller gets RevokeFailed afterwards.
    hooks.erase_notifications = []() -> base::Result<void, std::string> { return base::fail(std::string("broker_context_unestablished")); };
    EXPECT_EQ(error_of(h.run(native_auth_sign_out(h.rt, hooks))), AuthError::RevokeFailed);
    EXPECT_FALSE(h.store->value(std::string(kSessionKey)));
    auto requests = h.server.requests();
    // The order is fixed: refresh token, access token, end-session. The indexing below depends on
    // the count, hence ASSERT.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(base::parse_form_urlencoded(requests[0].body),
              (base::FormPairs{{"client_id", "vorlan-zorva-native"}, {"token", "old-refresh"}, {"token_type_hint", "refresh_token"}}));
    // Index 2 is token_type_hint, as the full form of the first request shows.
    EXPECT_EQ(base::parse_form_urlencoded(requests[1].body)[2].second, "access_token");
    EXPECT_EQ(requests[2].path, "/api/vorlan-auth/oauth2/end-session");
    EXPECT_TRUE(requests[2].query.starts_with("id_token_hint="));
    EXPECT_TRUE(requests[2].query.ends_with("&client_id=vorlan-zorva-native"));
}

TEST(SignOut, PrecedenceOfFailures) {
    {  // nothing stored: no request, null
        Harness h;
        EXPECT_TRUE(h.run(native_auth_sign_out(h.rt, {})));
        EXPECT_TRUE(h.server.requests().empty());
    }
    {  // deletion fails while a revocation failed too: custody wins
        Harness h;
        seed_session(h, authtest::kStart + 600);
        // The store now refuses to commit, so the deletion fails. The three recorded requests show
        // that the issuer is still contacted.
        h.store->shared->fail_commit = true;
        EXPECT_EQ(error_of(h.run(native_auth_sign_out(h.rt, {}))), AuthError::CustodyUnavailable);
        EXPECT_EQ(h.server.requests().size(), 3u);
    }
    {  // lifecycle failure wins over everything
        Harness h;
        SignOutHooks hooks;
        // No session is stored here, so the hook runs even when there is nothing to revoke.
        hooks.apply_sign_out_lifecycle_event = []() -> base::Result<void, std::string> { return base::fail(std::string("x")); };
        EXPECT_EQ(error_of(h.run(native_auth_sign_out(h.rt, hooks))), AuthError::SessionUnavailable);
    }
    {  // unreadable session: no request, kept
        Harness h;
        h.store->set(std::string(kSessionKey), "{}");
        EXPECT_EQ(error_of(h.run(native_auth_sign_out(h.rt, {}))), AuthError::TokenInvalid);
        EXPECT_TRUE(h.server.requests().empty());
        EXPECT_TRUE(h.store->value(std::string(kSessionKey)));
    }
}
