/*
 * Signs the user out in a fixed order: notification hooks first, then token revocation and session
 * deletion, then the lifecycle hook. A failed step does not stop the later ones; its error is kept
 * and reported at the end.
 */
#include "zorva/auth/sign_out.hpp"

#include "zorva/auth/issuer.hpp"
#include "zorva/auth/sign_in.hpp"

namespace auth {
namespace asio = boost::asio;

namespace {

// The lock, the session read, the issuer calls and the deletion, under both locks.
asio::awaitable<base::Result<void, AuthError>> revoke_and_delete(NativeAuthRuntime& rt) {
    auto held = co_await take_auth_operation(rt);
    if (!held) co_return base::fail(held.error());
    auto loaded = load_native_session(rt);
    if (!loaded) co_return base::fail(loaded.error());
    // No stored session counts as success, so signing out twice is harmless here.
    if (!*loaded) co_return base::Result<void, AuthError>{};
    const StoredNativeSession& session = **loaded;
    auto r1 = co_await revoke_token(rt, session.refresh_token.view(), "refresh_token");
    auto r2 = co_await revoke_token(rt, session.access_token.view(), "access_token");
    auto r3 = co_await end_issuer_session(rt, session.id_token.view());
    // Runs even when the issuer calls failed, so an unreachable issuer cannot keep the session on
    // this device.
    auto d = delete_native_session(rt);
    // The deletion's error comes first: if d and r1 both failed, the caller gets d's.
    for (const auto* step : {&d, &r1, &r2, &r3})
        if (!*step) co_return base::fail(step->error());
    co_return base::Result<void, AuthError>{};
}

}  // namespace

asio::awaitable<base::Result<void, AuthError>> native_auth_sign_out(AuthRuntimeHandle rt, SignOutHooks hooks) {
    if (hooks.drain_notification_activations) hooks.drain_notification_activations();
    base::Result<void, std::string> erased{};
    if (hooks.erase_notifications) erased = hooks.erase_notifications();

    auto outcome = co_await revoke_and_delete(*rt);

    base::Result<void, std::string> lifecycle{};
    if (hooks.apply_sign_out_lifecycle_event) lifecycle = hooks.apply_sign_out_lifecycle_event();
    if (!lifecycle) co_return base::fail(AuthError::SessionUnavailable);
    // An unestablished broker context is tolerated; other erase errors replace the outcome.
    if (!erased && erased.error() != "broker_context_unestablished") co_return base::fail(AuthError::SessionUnavailable);
    co_return outcome;
}

}  // namespace auth
