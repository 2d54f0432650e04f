#pragma once
// Native sign-in in the setup hook: the auth runtime built at start-up over the
// installation's sign-in state, and where sign-in redirects that arrive as deep links go.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zorva/app/setup.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/base/result.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace app {

// The trusted roots of every HTTPS request, when the environment names them in the usual
// OpenSSL way (SSL_CERT_FILE: a PEM file used in place of the system's roots). Unset or
// empty keeps the system's roots.
[[nodiscard]] std::optional<std::string> trusted_roots_from_env();

// The runtime from VORLAN_ZORVA_AUTH_ISSUER / VORLAN_ZORVA_CONTROL_PLANE_URL (else the
// built-in endpoints) over the sign-in state of `installation_id`. The error is the
// AuthError identifier ("auth_configuration_invalid", ...).
[[nodiscard]] base::Result<auth::AuthRuntimeHandle> build_auth_runtime(Application& app,
                                                                       const std::filesystem::path& state_dir,
                                                                       const std::string& installation_id,
                                                                       std::shared_ptr<platform::RootSecretBackend> backend);

// A callback launch ends when its delivery is done, not when its (empty) input ends: the
// event loop may return first, and the process then waits here for the delivery.
class CallbackLaunchWait {
public:
    void started();
    void finished(int status);
    // The delivery's status once it is done, or nothing when none was started or it did
    // not end within `timeout`.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    std::optional<int> status_;
};

// The two tasks the deep-link routing starts for sign-in redirects. The launch task ends
// the event loop with the status the delivery asks for and tells `wait`.
[[nodiscard]] SignInLinks sign_in_links(Application& app, auth::AuthRuntimeHandle rt,
                                        std::shared_ptr<CallbackLaunchWait> wait);

}  // namespace app
