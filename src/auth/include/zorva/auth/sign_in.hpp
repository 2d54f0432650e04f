#pragma once
// The interactive sign-in: begin (browser + relay + wait), the code exchange, callback
// delivery (in this instance or relayed to the waiting one), cancel and deep links.
#include "zorva/auth/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace auth {

// Both locks of an auth operation: the in-process mutex, then the lock file. Released in
// the reverse order (the members are destroyed bottom-up).
struct HeldOperation {
    base::AsyncMutex::Lock mutex;
    OperationLock file;
};
[[nodiscard]] boost::asio::awaitable<base::Result<HeldOperation, AuthError>> take_auth_operation(NativeAuthRuntime& rt);

// What the exchange takes from the pending sign-in its callback belongs to.
struct ClaimedSignIn {
    std::string state;
    base::Result<base::SecureString, AuthError> code = base::fail(AuthError::CallbackInvalid);  // or CallbackRejected
    base::SecureString code_verifier;
    base::SecureString nonce;
    std::shared_ptr<const std::atomic<bool>> abandon;
};

// Marks the pending sign-in the callback belongs to as redeeming and hands over what the
// exchange needs. A callback carrying a code or an "error" claims it; any other failure
// (CallbackInvalid, CallbackStateMismatch) leaves it waiting; one already redeeming gives
// CallbackReplayed, as an empty slot does.
[[nodiscard]] base::Result<ClaimedSignIn, AuthError> claim_pending_sign_in(NativeAuthRuntime& rt, std::string_view url);
[[nodiscard]] base::Result<std::optional<PendingSignIn>, AuthError> remove_pending_sign_in(NativeAuthRuntime& rt);

// Redeems the callback's code, verifies the ID token and stores the session; reports the
// outcome to the waiting begin. Takes both operation locks itself, and lets go of them
// while it waits for the issuer: a cancel meanwhile ends the sign-in at once, the
// exchange's requests are given up, and nothing is stored.
[[nodiscard]] boost::asio::awaitable<SignInOutcome> exchange_authorization_code(AuthRuntimeHandle rt,
                                                                               std::string_view url);

// Completes here when this instance waits for the callback's state, else relays it.
[[nodiscard]] boost::asio::awaitable<SignInOutcome> deliver_oauth_callback(AuthRuntimeHandle rt, std::string_view url);

// The command bodies; JSON null on success.
[[nodiscard]] boost::asio::awaitable<SignInOutcome> native_auth_begin(AuthRuntimeHandle rt);
[[nodiscard]] boost::asio::awaitable<SignInOutcome> native_auth_cancel(AuthRuntimeHandle rt);

// Starts the callback task (result dropped) on the runtime.
void spawn_callback_task(AuthRuntimeHandle rt, std::string url);
// The same, then `exit_process(0)` whatever the result (a callback launch).
void spawn_callback_launch_task(AuthRuntimeHandle rt, std::string url, std::function<void(int)> exit_process);

inline constexpr std::string_view kPairingPrefix = "vorlan-zorva://pair#";

// A deep-link notification: a JSON array of URL texts. Pairing links go to
// `emit_pairing_link`; every other URL starts a callback task. Anything else is ignored.
void handle_deep_link_url(const AuthRuntimeHandle& rt, std::string_view notification,
                          const std::function<void(std::string_view)>& emit_pairing_link);

}  // namespace auth
