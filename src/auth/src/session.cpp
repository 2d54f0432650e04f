/*
 * Keeps the stored sign-in usable and answers who is signed in. Requests pass through
 * resolve_native_session, which holds the operation locks while refresh_native_session loads the
 * record, renews its tokens at the issuer if needed and saves it. The result then becomes either a
 * control plane session or a JSON reply. Throughout, an empty optional means signed out, while an
 * error means the state could not be established or the tokens were not accepted.
 */
#include "zorva/auth/session.hpp"

#include "zorva/auth/issuer.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"

namespace auth {
namespace asio = boost::asio;
using MaybeSession = std::optional<StoredNativeSession>;
using RefreshResult = base::Result<MaybeSession, AuthError>;

namespace {

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// Reports signed out only once the record is deleted; if deletion fails the caller gets that
// error, since the session would still be there on the next load.
base::Result<MaybeSession, AuthError> end_session(NativeAuthRuntime& rt) {
    if (auto deleted = delete_native_session(rt); !deleted) return base::fail(deleted.error());
    return MaybeSession{};
}

// Besides subject and session id, the authentication time must match, so a token from a later
// login of the same user does not count as this session.
bool same_identity(const VerifiedIdToken& verified, const StoredNativeSession& session) {
    return verified.sub.equals(session.subject.view()) && verified.sid.equals(session.session_id.view()) &&
           verified.auth_time == session.auth_time;
}

// The first test keeps now + kRefreshMargin from overflowing and treats such a clock value as due.
// An expiry exactly kRefreshMargin ahead is already due.
bool due(std::int64_t expiry, std::int64_t now) { return now > INT64_MAX - kRefreshMargin || expiry <= now + kRefreshMargin; }

}  // namespace

// Takes no lock itself, so the caller must hold the auth operation across the whole call.
// Otherwise two callers could load and spend the same refresh token.
asio::awaitable<RefreshResult> refresh_native_session(NativeAuthRuntime& rt, bool force) {
    auto loaded = load_native_session(rt);
    if (!loaded) {
        // An unusable record is deleted and reads as signed out; other load errors leave it in
        // place for a later attempt.
        if (loaded.error() == AuthError::TokenInvalid) co_return end_session(rt);
        co_return base::fail(loaded.error());
    }
    if (!*loaded) co_return MaybeSession{};
    StoredNativeSession session = std::move(**loaded);

    auto now_result = rt.clock();
    if (!now_result) co_return base::fail(now_result.error());
    std::int64_t now = *now_result;

    std::int64_t lease_floor = 0;
    // A lease ending before auth_time + kOfflineLeaseSeconds, or a sum that overflows, marks the
    // record as damaged.
    bool damaged = __builtin_add_overflow(session.auth_time, kOfflineLeaseSeconds, &lease_floor) ||
                   session.offline_lease_expires_at < lease_floor;
    // This comes before any renewal, so even a forced refresh cannot revive a session whose lease
    // has run out. A lease ending exactly now has ended.
    if (damaged || now >= session.offline_lease_expires_at) {
        auto ended = end_session(rt);
        if (!ended) co_return base::fail(ended.error());
        // Damage is reported once as an error; as the record is gone by now, the next call finds
        // none and answers signed out.
        if (damaged) co_return base::fail(AuthError::TokenInvalid);
        co_return MaybeSession{};
    }

    bool renew = force || due(session.id_token_expires_at, now) || due(session.access_token_expires_at, now);
    if (!renew) {
        // Without renewal no request is sent: the stored token is checked again with the key saved
        // beside it. The nullopt stands where the sign-in exchange passes its nonce.
        auto verified = verify_id_token(session.id_token.view(), session.verification_key, rt.issuer, std::nullopt, now);
        if (!verified) co_return base::fail(verified.error());
        if (!same_identity(*verified, session)) co_return base::fail(AuthError::SessionIdentityChanged);
        co_return MaybeSession(std::move(session));
    }

    auto request = form_post(rt.issuer + "/oauth2/token",
                             {{"client_id", kNativeClientId},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", session.refresh_token.view()}},
                             kMaxTokenReplyBytes);
    auto sending = send_to_issuer(rt, std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) co_return base::fail(AuthError::ControlPlaneUnavailable);
    long status = reply->status;
    if (status < 200 || status > 299) {
        // Only a definite refusal ends the session: 400 or 401 deletes the record, while 408, 425,
        // 429 and anything outside 4xx, such as 503, keep it so that a later call can retry.
        bool refused = status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
        if (refused) co_return end_session(rt);
        co_return base::fail(AuthError::ControlPlaneUnavailable);
    }
    auto tokens = read_token_endpoint_response(reply->body.view());
    if (!tokens) co_return base::fail(AuthError::ControlPlaneUnavailable);
    if (!token_type_is_bearer(tokens->token_type)) co_return base::fail(AuthError::TokenInvalid);
    // Up to here the stored record is unchanged, so a reply failing these checks leaves the old
    // refresh token in place.
    if (!tokens->refresh_token || is_blank(tokens->refresh_token->view())) co_return base::fail(AuthError::TokenInvalid);

    // The issuer may have rotated the refresh token already: keep the new one before anything
    // else can fail.
    session.refresh_token = std::move(*tokens->refresh_token);
    // This interim record pairs the new refresh token with the old access and id tokens, their
    // expiries and key. If a later step fails, the next refresh starts from it.
    if (auto saved = save_native_session(rt, session); !saved) co_return base::fail(saved.error());

    if (!tokens->access_token || is_blank(tokens->access_token->view()) || !tokens->id_token)
        co_return base::fail(AuthError::TokenInvalid);
    auto key = co_await fetch_jwks_key(rt, tokens->id_token->view());
    if (!key) co_return base::fail(key.error());
    auto verified = verify_id_token(tokens->id_token->view(), *key, rt.issuer, std::nullopt, now);
    if (!verified) co_return base::fail(verified.error());
    // A token for another identity is never stored; the record keeps its previous tokens apart
    // from the new refresh token.
    if (!same_identity(*verified, session)) co_return base::fail(AuthError::SessionIdentityChanged);

    std::int64_t lease = 0;
    if (__builtin_add_overflow(now, kOfflineLeaseSeconds, &lease)) co_return base::fail(AuthError::TokenInvalid);
    // The lease only moves forward, even if the clock was set back: with 5000 stored and 4000
    // computed, 5000 stays. That also keeps it from falling below the floor tested on load.
    session.offline_lease_expires_at = std::max(session.offline_lease_expires_at, lease);
    session.access_token = std::move(*tokens->access_token);
    session.access_token_expires_at = access_token_expiry(now, tokens->expires_in, verified->exp);
    session.id_token = std::move(*tokens->id_token);
    session.id_token_expires_at = verified->exp;
    session.verification_key = std::move(*key);
    if (auto saved = save_native_session(rt, session); !saved) co_return base::fail(saved.error());
    co_return MaybeSession(std::move(session));
}

asio::awaitable<base::Result<std::optional<NativeSessionView>, AuthError>> resolve_native_session(NativeAuthRuntime& rt,
                                                                                                 bool force) {
    // Held until this coroutine ends, network wait included, so a waiting caller loads the record
    // only after this one has saved it and then often finds nothing due.
    auto held = co_await take_auth_operation(rt);
    if (!held) co_return base::fail(held.error());
    auto session = co_await refresh_native_session(rt, force);
    if (!session) co_return base::fail(session.error());
    if (!*session) co_return std::optional<NativeSessionView>{};
    auto view = native_session_view(rt, **session);
    if (!view) co_return base::fail(view.error());
    co_return std::optional<NativeSessionView>(std::move(*view));
}

// Reduces the outcome to two reasons: SignedOut when there is no session, Unavailable for every
// error and for a session that lacks something the control plane needs.
asio::awaitable<base::Result<ControlPlaneSession, NoSession>> current_native_session(NativeAuthRuntime& rt) {
    auto resolved = co_await resolve_native_session(rt, false);
    if (!resolved) co_return base::fail(NoSession::Unavailable);
    if (!*resolved) co_return base::fail(NoSession::SignedOut);
    auto& view = **resolved;
    // Accepts 1 to 64 ASCII letters, digits, hyphens or underscores: "acme_1" passes, while
    // "acme/1", an empty id or one of 65 characters does not.
    auto valid_company = [](const std::optional<std::string>& id) {
        if (!id || id->empty() || id->size() > 64) return false;
        for (char c : *id)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
        return true;
    };
    // A first sign-in stores no company, so such a user gets Unavailable here, not SignedOut.
    if (!valid_company(view.company_id) || is_blank(view.access_token.view()) || is_blank(view.device_id))
        co_return base::fail(NoSession::Unavailable);
    co_return ControlPlaneSession{std::move(view.access_token), view.device_id, *view.company_id,
                                  view.control_plane_url};
}

// By hand: the status word picks the members, and the text carries the access token, so it
// is written into wiped blocks.
base::SecureString native_session_reply_json(const std::optional<NativeSessionView>& view) {
    base::json::Writer w(base::json::WipeOnGrowth{});
    if (!view) {
        // Without a session the reply holds the status alone, so readers must check it before
        // looking for other members.
        w.begin_object().member("status", "account_required").end_object();
    } else {
        w.begin_object()
            .member("status", "ready")
            .member("accessToken", view->access_token.view())
            .member("deviceId", view->device_id)
            .member("expiresAt", view->expires_at)
            .member("offlineLeaseExpiresAt", view->offline_lease_expires_at)
            .member("companyId", view->company_id)
            .member("controlPlaneUrl", view->control_plane_url)
            .member("email", view->email)
            .end_object();
    }
    return std::move(w).take_secret();
}

namespace {

// Takes the handle by value so that the coroutine frame keeps the runtime alive while
// resolve_native_session works on a plain reference to it.
asio::awaitable<base::Result<base::SecureString, AuthError>> session_command(AuthRuntimeHandle rt, bool force) {
    auto view = co_await resolve_native_session(*rt, force);
    if (!view) co_return base::fail(view.error());
    co_return native_session_reply_json(*view);
}

}  // namespace

asio::awaitable<base::Result<base::SecureString, AuthError>> native_auth_session(AuthRuntimeHandle rt) {
    return session_command(std::move(rt), false);
}

// Forcing skips the expiry test only; the lease check and the identity match still apply.
asio::awaitable<base::Result<base::SecureString, AuthError>> native_auth_refresh_session(AuthRuntimeHandle rt) {
    return session_command(std::move(rt), true);
}

}  // namespace auth
