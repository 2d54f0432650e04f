/*
 * Builds the native auth runtime and the callbacks that hand sign-in links to it. When the program
 * was launched only for a callback, the link's task records its progress in a wait object shared
 * with whoever must know the exit status, then asks the shell to exit with that status.
 */
#include "zorva/app/sign_in_setup.hpp"

#include <cstdlib>

#include "zorva/app/local_state.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/platform/shell.hpp"

namespace app {

// An empty variable counts as unset.
std::optional<std::string> trusted_roots_from_env() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (!file || !*file) return std::nullopt;
    return std::string(file);
}

// The runtime keeps a pointer to the application's async runtime, so the application must outlive
// it. A load error is passed on as its identifier text.
base::Result<auth::AuthRuntimeHandle> build_auth_runtime(Application& app, const std::filesystem::path& state_dir,
                                                         const std::string& installation_id,
                                                         std::shared_ptr<platform::RootSecretBackend> backend) {
    auth::AuthRuntimeDeps deps;
    deps.async = &app.runtime;
    deps.store = std::make_shared<NativeAuthStateStore>(installation_id, state_dir, std::move(backend));
    deps.http.ca_file = trusted_roots_from_env();
    auto rt = auth::load_native_auth_config(state_dir, installation_id, std::move(deps));
    if (!rt) return base::fail(std::string(auth::identifier(rt.error())));
    return std::move(*rt);
}

// ---- the callback launch ------------------------------------------------------------------

void CallbackLaunchWait::started() {
    std::lock_guard lock(mutex_);
    started_ = true;
}

void CallbackLaunchWait::finished(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
    changed_.notify_all();
}

// Returns nothing at once if no task was started, and nothing after the timeout if none finished.
// A status stored before the call is returned without waiting.
std::optional<int> CallbackLaunchWait::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!started_) return std::nullopt;
    changed_.wait_for(lock, timeout, [this] { return status_.has_value(); });
    return status_;
}

SignInLinks sign_in_links(Application& app, auth::AuthRuntimeHandle rt, std::shared_ptr<CallbackLaunchWait> wait) {
    SignInLinks links;
    links.start_callback_task = [rt](std::string url) { auth::spawn_callback_task(rt, std::move(url)); };
    links.start_callback_launch_task = [&app, rt, wait = std::move(wait)](std::string url) {
        // Marked before the task is spawned, so a waiter cannot mistake a running task for none.
        wait->started();
        auth::spawn_callback_launch_task(rt, std::move(url), [&app, wait](int status) {
            // Stored before the exit request, so the status is there once the shell begins to
            // exit.
            wait->finished(status);
            app.shell.request_exit(status);
        });
    };
    return links;
}

}  // namespace app
