#pragma once
// Sign-out: best effort, every step runs; the reply names the most important failure.
#include "zorva/auth/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace auth {

// What sign-out asks of the notification service and the broker, which live elsewhere.
struct SignOutHooks {
    std::function<void()> drain_notification_activations;
    // Failure carries the broker's reason text ("broker_context_unestablished" is ignored).
    std::function<base::Result<void, std::string>()> erase_notifications;
    std::function<base::Result<void, std::string>()> apply_sign_out_lifecycle_event;
};

// The body of "zorva_native_auth_sign_out".
[[nodiscard]] boost::asio::awaitable<base::Result<void, AuthError>> native_auth_sign_out(AuthRuntimeHandle rt,
                                                                                         SignOutHooks hooks);

}  // namespace auth
