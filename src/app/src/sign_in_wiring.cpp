#include "zorva/app/sign_in_wiring.hpp"

#include <cstdlib>

#include "zorva/app/local_state.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/auth/sign_out.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/platform/shell.hpp"

namespace app {

std::optional<std::string> trusted_roots_from_env() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (!file || !*file) return std::nullopt;
    return std::string(file);
}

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
        wait->started();
        auth::spawn_callback_launch_task(rt, std::move(url), [&app, wait](int status) {
            wait->finished(status);
            app.shell.request_exit(status);
        });
    };
    return links;
}

// ---- the commands ---------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;

void reject_auth(CommandCall& call, auth::AuthError error) {
    call.reject(base::CommandRejection{std::string(auth::identifier(error))});
}

// Begin, cancel and sign-out answer JSON null on success.
void answer(CommandCall& call, const base::Result<void, auth::AuthError>& outcome) {
    if (outcome) call.reply("null");
    else reject_auth(call, outcome.error());
}

// The session reply carries the access token; it leaves this process only as the reply.
void answer(CommandCall& call, const base::Result<base::SecureString, auth::AuthError>& outcome) {
    if (outcome) call.reply(std::string(outcome->view()));
    else reject_auth(call, outcome.error());
}

template <class Body>
asio::awaitable<void> with_runtime(CommandCall call, Body body) {
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto task = body(std::move(*rt));
    auto outcome = co_await std::move(task);
    answer(call, outcome);
}

asio::awaitable<void> sign_out(CommandCall call) {
    auto rt = call.state<auth::NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    auto broker_state = call.state<broker::BrokerStateMutex>("broker");
    if (!broker_state) co_return call.reject_text(broker_state.error());
    // The notification service keeps nothing for the account yet. The broker's sign-out
    // event runs last, as the sign-out's own final step would, but here on the blocking
    // pool: it takes the broker lock, which a long broker body may hold.
    auth::SignOutHooks hooks;
    auto task = auth::native_auth_sign_out(std::move(*rt), std::move(hooks));
    auto outcome = co_await std::move(task);

    auto lifecycle = [state = std::move(*broker_state)] {
        return broker::run_shell_lifecycle(*state, broker::LifecycleEvent::SignOut).has_value();
    };
    auto blocking = call.runtime().run_blocking(std::move(lifecycle));
    auto withdrawn = co_await std::move(blocking);
    // Whatever the issuer said, a broker that kept the account's grants is the failure to report.
    if (!withdrawn || !*withdrawn) outcome = base::fail(auth::AuthError::SessionUnavailable);
    answer(call, outcome);
}

}  // namespace

void register_sign_in_commands(CommandTable& table) {
    table.add_async("zorva_native_auth_begin", [](CommandCall call) {
        return with_runtime(std::move(call), [](auth::AuthRuntimeHandle rt) { return auth::native_auth_begin(std::move(rt)); });
    });
    table.add_async("zorva_native_auth_cancel", [](CommandCall call) {
        return with_runtime(std::move(call), [](auth::AuthRuntimeHandle rt) { return auth::native_auth_cancel(std::move(rt)); });
    });
    table.add_async("zorva_native_auth_session", [](CommandCall call) {
        return with_runtime(std::move(call), [](auth::AuthRuntimeHandle rt) { return auth::native_auth_session(std::move(rt)); });
    });
    table.add_async("zorva_native_auth_refresh_session", [](CommandCall call) {
        return with_runtime(std::move(call),
                            [](auth::AuthRuntimeHandle rt) { return auth::native_auth_refresh_session(std::move(rt)); });
    });
    table.add_async("zorva_native_auth_sign_out", [](CommandCall call) { return sign_out(std::move(call)); });
}

}  // namespace app
