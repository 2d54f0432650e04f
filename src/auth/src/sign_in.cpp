#include "zorva/auth/sign_in.hpp"

#include "zorva/auth/issuer.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

base::Result<PendingSignIn, AuthError> take_pending_sign_in(NativeAuthRuntime& rt, std::string_view url) {
    auto slot = rt.pending_sign_in.lock();
    if (!slot) return base::fail(AuthError::SessionUnavailable);
    auto& pending = **slot;
    if (!pending) return base::fail(AuthError::CallbackReplayed);
    auto parsed = parse_oauth_callback(url, pending->request.state);
    if (!parsed && parsed.error() != AuthError::CallbackRejected) return base::fail(parsed.error());
    PendingSignIn out = std::move(*pending);
    pending.reset();
    return out;
}

base::Result<std::optional<PendingSignIn>, AuthError> remove_pending_sign_in(NativeAuthRuntime& rt) {
    auto slot = rt.pending_sign_in.lock();
    if (!slot) return base::fail(AuthError::SessionUnavailable);
    std::optional<PendingSignIn> out = std::move(**slot);
    (*slot)->reset();
    return out;
}

namespace {

// Steps after the pending sign-in was taken: redeem, check, verify, store.
asio::awaitable<SignInOutcome> redeem(NativeAuthRuntime& rt, const PendingSignIn& pending, std::string_view url) {
    auto code = parse_oauth_callback(url, pending.request.state);
    if (!code) co_return base::fail(code.error());

    base::FormPairs pairs{{"client_id", std::string(kNativeClientId)},
                          {"code", std::string(code->view())},
                          {"code_verifier", std::string(pending.request.code_verifier.view())},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", std::string(kRedirectUri)}};
    auto request = form_post(rt.issuer + "/oauth2/token", pairs, kMaxTokenReplyBytes);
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
    auto key = co_await fetch_jwks_key(rt, tokens->id_token->view());
    if (!key) co_return base::fail(key.error());
    auto verified = verify_id_token(tokens->id_token->view(), *key, rt.issuer, pending.request.nonce.view(), *now);
    if (!verified) co_return base::fail(verified.error());

    std::optional<std::string> company;
    if (auto previous = load_native_session(rt); previous && *previous &&
                                                 (*previous)->subject.equals(verified->sub.view()))
        company = (*previous)->active_company_id;

    std::int64_t lease = 0;
    if (__builtin_add_overflow(verified->auth_time, kOfflineLease, &lease)) co_return base::fail(AuthError::TokenInvalid);
    StoredNativeSession session;
    session.access_token = std::move(*tokens->access_token);
    session.access_token_expires_at = access_token_expiry(*now, tokens->expires_in, verified->exp);
    session.active_company_id = std::move(company);
    session.auth_time = verified->auth_time;
    session.id_token = std::move(*tokens->id_token);
    session.id_token_expires_at = verified->exp;
    session.offline_lease_expires_at = lease;
    session.refresh_token = std::move(*tokens->refresh_token);
    session.session_id = std::move(verified->sid);
    session.subject = std::move(verified->sub);
    session.verification_key = std::move(*key);
    co_return save_native_session(rt, session);
}

}  // namespace

asio::awaitable<SignInOutcome> exchange_authorization_code(AuthRuntimeHandle rt, std::string_view url) {
    auto held = co_await take_auth_operation(*rt);
    if (!held) co_return base::fail(held.error());
    auto pending = take_pending_sign_in(*rt, url);
    if (!pending) co_return base::fail(pending.error());
    if (auto removed = remove_callback_route(*rt, pending->request.state); !removed)
        co_return base::fail(removed.error());  // the pending sign-in goes unanswered
    SignInOutcome outcome = co_await redeem(*rt, *pending, url);
    pending->result.send(outcome);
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

}  // namespace

asio::awaitable<SignInOutcome> native_auth_begin(AuthRuntimeHandle rt) {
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
                                       std::move(result_tx)});
    }
    rt->async->spawn([rt, receiver = std::move(*callback)]() mutable {
        return callback_exchange_task(rt, std::move(receiver));
    });

    auto opener = rt->open_browser;
    auto open_job = [&] { return opener(authorize_url); };
    auto opening = rt->async->run_blocking(std::move(open_job));
    auto opened = co_await std::move(opening);
    if (!opened || !*opened) {
        auto held = co_await take_auth_operation(*rt);
        if (!held) co_return base::fail(held.error());
        auto pending = remove_pending_sign_in(*rt);
        if (!pending) co_return base::fail(pending.error());
        if (*pending) {
            if (auto removed = remove_callback_route(*rt, (*pending)->request.state); !removed)
                co_return base::fail(removed.error());
        }
        co_return base::fail(AuthError::BrowserUnavailable);
    }

    auto outcome = co_await result_rx.receive();
    if (!outcome) co_return base::fail(AuthError::SessionUnavailable);
    co_return *outcome;
}

asio::awaitable<SignInOutcome> native_auth_cancel(AuthRuntimeHandle rt) {
    auto held = co_await take_auth_operation(*rt);
    if (!held) co_return base::fail(held.error());
    auto pending = remove_pending_sign_in(*rt);
    if (!pending) co_return base::fail(pending.error());
    if (!*pending) co_return SignInOutcome{};
    if (auto removed = remove_callback_route(*rt, (*pending)->request.state); !removed)
        co_return base::fail(removed.error());  // dropped without an outcome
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
