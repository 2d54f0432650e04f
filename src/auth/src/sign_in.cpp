#include "zorva/auth/sign_in.hpp"

#include "zorva/auth/issuer.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/own_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <limits>

namespace auth {
namespace asio = boost::asio;

namespace {

inline constexpr std::int64_t kOfflineLease = 86400;

struct WipedString {
    std::string text;
    ~WipedString() { base::wipe(text); }
};

}  // namespace

asio::awaitable<base::Result<HeldOperation, AuthError>> take_auth_operation(NativeAuthRuntime& rt) {
    auto mutex = co_await rt.operation_mutex.lock();
    auto file = co_await acquire_auth_operation_lock(rt);
    if (!file) co_return base::fail(file.error());
    co_return HeldOperation{std::move(mutex), std::move(*file)};
}

base::Result<ClaimedSignIn, AuthError> claim_pending_sign_in(NativeAuthRuntime& rt, std::string_view url) {
    auto slot = rt.pending_sign_in.lock();
    if (!slot) return base::fail(AuthError::SessionUnavailable);
    auto& pending = **slot;
    if (!pending || pending->redeeming) return base::fail(AuthError::CallbackReplayed);
    auto code = parse_oauth_callback(url, pending->request.state);
    if (!code && code.error() != AuthError::CallbackRejected) return base::fail(code.error());
    pending->redeeming = true;
    ClaimedSignIn claim;
    claim.state = pending->request.state;
    claim.code = std::move(code);
    claim.code_verifier = pending->request.code_verifier.clone();
    claim.nonce = pending->request.nonce.clone();
    claim.abandon = pending->abandon.flag();
    return claim;
}

base::Result<std::optional<PendingSignIn>, AuthError> remove_pending_sign_in(NativeAuthRuntime& rt) {
    auto slot = rt.pending_sign_in.lock();
    if (!slot) return base::fail(AuthError::SessionUnavailable);
    std::optional<PendingSignIn> out = std::move(**slot);
    (*slot)->reset();
    return out;
}

namespace {

// The claimed sign-in of this state, taken out of the slot; none when a cancel ended it
// meanwhile (and perhaps a new one began).
base::Result<std::optional<PendingSignIn>, AuthError> take_claimed(NativeAuthRuntime& rt, std::string_view state) {
    auto slot = rt.pending_sign_in.lock();
    if (!slot) return base::fail(AuthError::SessionUnavailable);
    auto& pending = **slot;
    if (!pending || !pending->redeeming || pending->request.state != state) return std::optional<PendingSignIn>{};
    std::optional<PendingSignIn> out = std::move(pending);
    pending.reset();
    return out;
}

// What the issuer handed out for the code, checked and verified.
struct RedeemedTokens {
    TokenEndpointResponse tokens;
    VerifiedIdToken verified;
    IdTokenVerificationKey key;
    std::int64_t now = 0;
};

// The network part of the exchange: redeem, check, fetch the key set, verify. Runs
// without the operation locks; its requests end as soon as the sign-in is abandoned.
asio::awaitable<base::Result<RedeemedTokens, AuthError>> redeem(NativeAuthRuntime& rt, const ClaimedSignIn& claim) {
    auto request = form_post(rt.issuer + "/oauth2/token",
                             {{"client_id", kNativeClientId},
                              {"code", claim.code->view()},
                              {"code_verifier", claim.code_verifier.view()},
                              {"grant_type", "authorization_code"},
                              {"redirect_uri", kRedirectUri}},
                             kMaxTokenReplyBytes);
    request.abandon = claim.abandon;
    auto sending = send_to_issuer(rt, std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply || reply->status < 200 || reply->status > 299) co_return base::fail(AuthError::ExchangeFailed);
    auto tokens = read_token_endpoint_response(reply->body.view());
    if (!tokens) co_return base::fail(AuthError::ExchangeFailed);

    if (!token_type_is_bearer(tokens->token_type)) co_return base::fail(AuthError::TokenInvalid);
    if (!tokens->access_token || base::trim_white_space(tokens->access_token->view()).empty())
        co_return base::fail(AuthError::TokenInvalid);
    if (!tokens->id_token || !tokens->refresh_token) co_return base::fail(AuthError::TokenInvalid);

    auto now = rt.clock();
    if (!now) co_return base::fail(now.error());
    auto fetching = fetch_jwks_key(rt, tokens->id_token->view(), claim.abandon);
    auto key = co_await std::move(fetching);
    if (!key) co_return base::fail(key.error());
    auto verified = verify_id_token(tokens->id_token->view(), *key, rt.issuer, claim.nonce.view(), *now);
    if (!verified) co_return base::fail(verified.error());
    co_return RedeemedTokens{std::move(*tokens), std::move(*verified), std::move(*key), *now};
}

// The stored part, under both locks: the company carried over, the record written.
SignInOutcome store_session(NativeAuthRuntime& rt, RedeemedTokens& redeemed) {
    auto& tokens = redeemed.tokens;
    auto& verified = redeemed.verified;
    std::optional<std::string> company;
    if (auto previous = load_native_session(rt); previous && *previous && (*previous)->subject.equals(verified.sub.view()))
        company = (*previous)->active_company_id;

    std::int64_t lease = 0;
    if (__builtin_add_overflow(verified.auth_time, kOfflineLease, &lease)) return base::fail(AuthError::TokenInvalid);
    StoredNativeSession session;
    session.access_token = std::move(*tokens.access_token);
    session.access_token_expires_at = access_token_expiry(redeemed.now, tokens.expires_in, verified.exp);
    session.active_company_id = std::move(company);
    session.auth_time = verified.auth_time;
    session.id_token = std::move(*tokens.id_token);
    session.id_token_expires_at = verified.exp;
    session.offline_lease_expires_at = lease;
    session.refresh_token = std::move(*tokens.refresh_token);
    session.session_id = std::move(verified.sid);
    session.subject = std::move(verified.sub);
    session.verification_key = std::move(redeemed.key);
    return save_native_session(rt, session);
}

// Reports the outcome to the begin of the claimed sign-in and ends it; the caller holds
// both locks. A sign-in cancelled meanwhile has had its answer already.
SignInOutcome finish_claimed(NativeAuthRuntime& rt, std::string_view state, SignInOutcome outcome) {
    auto pending = take_claimed(rt, state);
    if (!pending) return base::fail(pending.error());
    if (!*pending) return base::fail(AuthError::Cancelled);
    (*pending)->result.send(outcome);
    return outcome;
}

}  // namespace

asio::awaitable<SignInOutcome> exchange_authorization_code(AuthRuntimeHandle rt, std::string_view url) {
    ClaimedSignIn claim;
    {
        auto held = co_await take_auth_operation(*rt);
        if (!held) co_return base::fail(held.error());
        auto claimed = claim_pending_sign_in(*rt, url);
        if (!claimed) co_return base::fail(claimed.error());
        claim = std::move(*claimed);
        // The route goes before any network traffic, so that the same callback can be
        // neither relayed nor redeemed again.
        if (auto removed = remove_callback_route(*rt, claim.state); !removed) {
            (void)take_claimed(*rt, claim.state);  // dropped unanswered
            co_return base::fail(removed.error());
        }
        if (!claim.code) co_return finish_claimed(*rt, claim.state, base::fail(claim.code.error()));
    }

    // No lock is held while the issuer answers: the window's session reads, a cancel and
    // every other auth operation go on meanwhile.
    auto redeeming = redeem(*rt, claim);
    auto redeemed = co_await std::move(redeeming);

    auto held = co_await take_auth_operation(*rt);
    if (!held) {
        // The begin still learns why the sign-in ended.
        auto pending = take_claimed(*rt, claim.state);
        if (pending && *pending) (*pending)->result.send(base::fail(held.error()));
        co_return base::fail(held.error());
    }
    auto pending = take_claimed(*rt, claim.state);
    if (!pending) co_return base::fail(pending.error());
    if (!*pending) co_return base::fail(AuthError::Cancelled);  // answered already; nothing is stored
    SignInOutcome outcome = redeemed ? store_session(*rt, *redeemed) : SignInOutcome(base::fail(redeemed.error()));
    (*pending)->result.send(outcome);
    co_return outcome;
}

namespace {

asio::awaitable<void> callback_exchange_task(AuthRuntimeHandle rt, base::OneshotReceiver<base::SecureString> receiver) {
    auto url = co_await receiver.receive();
    if (!url) co_return;
    auto exchange = exchange_authorization_code(rt, url->view());
    (void)co_await std::move(exchange);
    url->clear();
}

// Opens the authorization page; the answer goes to `opened`. A task of its own, since an
// opener may stay in the foreground for as long as the browser it started runs.
asio::awaitable<void> open_browser_task(AuthRuntimeHandle rt, std::string url, base::OneshotSender<bool> opened) {
    auto opener = rt->open_browser;
    auto job = [&opener, &url] { return opener(url); };
    auto opening = rt->async->run_waiting(base::Waits::children, std::move(job));
    auto result = co_await std::move(opening);
    opened.send(result && *result);
}

// After the opener failed: the sign-in is taken back unless its callback has already
// arrived (or it has ended otherwise), in which case begin answers its outcome instead.
// A value: what begin answers now.
asio::awaitable<std::optional<SignInOutcome>> withdraw_unclaimed(AuthRuntimeHandle rt, std::string state) {
    auto held = co_await take_auth_operation(*rt);
    if (!held) co_return SignInOutcome(base::fail(held.error()));
    std::optional<PendingSignIn> pending;
    {
        auto slot = rt->pending_sign_in.lock();
        if (!slot) co_return SignInOutcome(base::fail(AuthError::SessionUnavailable));
        auto& current = **slot;
        if (!current || current->request.state != state || current->redeeming) co_return std::nullopt;
        pending = std::move(current);
        current.reset();
    }
    if (auto removed = remove_callback_route(*rt, pending->request.state); !removed)
        co_return SignInOutcome(base::fail(removed.error()));
    co_return SignInOutcome(base::fail(AuthError::BrowserUnavailable));
}

SignInOutcome outcome_of(const base::Result<SignInOutcome, base::Closed>& received) {
    if (!received) return base::fail(AuthError::SessionUnavailable);
    return *received;
}

}  // namespace

asio::awaitable<SignInOutcome> native_auth_begin(AuthRuntimeHandle rt) {
    using namespace asio::experimental::awaitable_operators;
    auto built = build_authorize_request(rt->issuer);
    if (!built) co_return base::fail(built.error());
    auto channel = base::make_oneshot<SignInOutcome>();
    auto& result_tx = channel.first;
    auto& result_rx = channel.second;
    std::string state = built->state;
    std::string authorize_url = built->authorize_url;
    std::optional<base::OneshotReceiver<base::SecureString>> callback;
    {
        auto held = co_await take_auth_operation(*rt);
        if (!held) co_return base::fail(held.error());
        {
            auto slot = rt->pending_sign_in.lock();
            if (!slot) co_return base::fail(AuthError::SessionUnavailable);
            if (**slot) co_return base::fail(AuthError::InProgress);
        }
        auto relay = start_callback_relay(rt->async->executor(), state, rt->relay_options);
        if (!relay) co_return base::fail(AuthError::SessionUnavailable);
        if (auto added = add_callback_route(*rt, state, relay->registration); !added) co_return base::fail(added.error());
        auto slot = rt->pending_sign_in.lock();
        if (!slot) co_return base::fail(AuthError::SessionUnavailable);  // the route stays until it expires
        callback.emplace(std::move(relay->callback));
        (*slot)->emplace(PendingSignIn{std::move(*built), std::move(relay->registration), std::move(relay->server),
                                       std::move(result_tx), false, AbandonOnDrop()});
    }
    rt->async->spawn([rt, receiver = std::move(*callback)]() mutable {
        return callback_exchange_task(rt, std::move(receiver));
    });

    auto [opened_tx, opened_rx] = base::make_oneshot<bool>();
    rt->async->spawn([rt, url = std::move(authorize_url), tx = std::move(opened_tx)]() mutable {
        return open_browser_task(rt, std::move(url), std::move(tx));
    });

    // Whichever comes first: the outcome is the answer even while the opener still runs,
    // and once the callback has arrived the opener's status no longer matters.
    // The race runs on a strand of its own: on the runtime's workers its branches would
    // cancel one another from two threads.
    auto race = base::on_own_strand(result_rx.receive() || opened_rx.receive());
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return outcome_of(std::get<0>(first));
    const auto& opened = std::get<1>(first);
    if (!opened || !*opened) {
        auto withdrawing = withdraw_unclaimed(rt, state);
        auto withdrawn = co_await std::move(withdrawing);
        if (withdrawn) co_return *withdrawn;
    }
    auto outcome = co_await result_rx.receive();
    co_return outcome_of(outcome);
}

asio::awaitable<SignInOutcome> native_auth_cancel(AuthRuntimeHandle rt) {
    auto held = co_await take_auth_operation(*rt);
    if (!held) co_return base::fail(held.error());
    auto pending = remove_pending_sign_in(*rt);
    if (!pending) co_return base::fail(pending.error());
    if (!*pending) co_return SignInOutcome{};
    if (auto removed = remove_callback_route(*rt, (*pending)->request.state); !removed)
        co_return base::fail(removed.error());  // dropped without an outcome
    // Dropping it also ends the requests of an exchange that waits for the issuer.
    (*pending)->result.send(base::fail(AuthError::Cancelled));
    co_return SignInOutcome{};
}

asio::awaitable<SignInOutcome> deliver_oauth_callback(AuthRuntimeHandle rt, std::string_view url) {
    auto state = callback_state(url);
    if (!state) co_return base::fail(state.error());
    bool local = false;
    {
        auto slot = rt->pending_sign_in.lock();
        if (!slot) co_return base::fail(AuthError::SessionUnavailable);
        local = **slot && (**slot)->request.state == *state;
    }
    if (local) {
        auto exchange = exchange_authorization_code(rt, url);
        co_return co_await std::move(exchange);
    }

    std::optional<StoredCallbackRoute> route;
    {
        auto held = co_await take_auth_operation(*rt);
        if (!held) co_return base::fail(held.error());
        auto routes = load_callback_routes(*rt);
        if (!routes) co_return base::fail(routes.error());
        route = find_callback_route(std::move(*routes), *state);
    }
    if (!route) co_return base::fail(AuthError::CallbackReplayed);
    auto relaying = relay_oauth_callback(std::move(route->registration), url, rt->relay_options);
    auto relayed = co_await std::move(relaying);
    if (!relayed) co_return base::fail(AuthError::SessionUnavailable);
    co_return SignInOutcome{};
}

void spawn_callback_task(AuthRuntimeHandle rt, std::string url) {
    auto* async = rt->async;
    auto text = std::make_shared<WipedString>(WipedString{std::move(url)});
    async->spawn([rt = std::move(rt), text]() -> asio::awaitable<void> {
        auto delivery = deliver_oauth_callback(rt, text->text);
        (void)co_await std::move(delivery);
    });
}

void spawn_callback_launch_task(AuthRuntimeHandle rt, std::string url, std::function<void(int)> exit_process) {
    auto* async = rt->async;
    auto text = std::make_shared<WipedString>(WipedString{std::move(url)});
    async->spawn([rt = std::move(rt), text, exit_process = std::move(exit_process)]() -> asio::awaitable<void> {
        auto delivery = deliver_oauth_callback(rt, text->text);
        (void)co_await std::move(delivery);
        exit_process(0);
    });
}

void handle_deep_link_url(const AuthRuntimeHandle& rt, std::string_view notification,
                          const std::function<void(std::string_view)>& emit_pairing_link) {
    auto parsed = base::json::parse(notification);
    if (!parsed || !parsed->is_array()) return;
    for (const auto& element : parsed->as_array())
        if (!element.is_string()) return;
    for (auto& element : parsed->as_array()) {
        std::string& url = element.as_string();
        if (url.size() > 19 && url.starts_with(kPairingPrefix)) {
            if (emit_pairing_link) emit_pairing_link(url);
        } else {
            spawn_callback_task(rt, std::move(url));
        }
    }
}

}  // namespace auth
