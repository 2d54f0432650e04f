#include "zorva/auth/commands.hpp"

#include "zorva/auth/runtime.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/auth/sign_in.hpp"
#include "zorva/auth/sign_out.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/state.hpp"

namespace auth {
namespace {

namespace asio = boost::asio;
using commands::CommandCall;

void reject_auth(CommandCall& call, AuthError error) {
    call.reject(base::CommandRejection{std::string(identifier(error))});
}

// Begin, cancel and sign-out answer JSON null on success.
void answer(CommandCall& call, const base::Result<void, AuthError>& outcome) {
    if (outcome) call.reply("null");
    else reject_auth(call, outcome.error());
}

// The session reply carries the access token; it leaves this process only as the reply.
void answer(CommandCall& call, const base::Result<base::SecureString, AuthError>& outcome) {
    if (outcome) call.reply(std::string(outcome->view()));
    else reject_auth(call, outcome.error());
}

template <class Body>
asio::awaitable<void> with_runtime(CommandCall call, Body body) {
    auto rt = call.state<NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto task = body(std::move(*rt));
    auto outcome = co_await std::move(task);
    answer(call, outcome);
}

asio::awaitable<void> sign_out(CommandCall call) {
    auto rt = call.state<NativeAuthRuntime>("state");
    if (!rt) co_return call.reject_text(rt.error());
    auto broker_state = call.state<broker::BrokerStateMutex>("broker");
    if (!broker_state) co_return call.reject_text(broker_state.error());
    // The broker's sign-out event (which also drops pending notification activations and
    // erases the account's notification metadata) runs last, as the sign-out's own final step would, but here on the blocking
    // pool: it takes the broker lock, which a long broker body may hold.
    SignOutHooks hooks;
    auto task = native_auth_sign_out(std::move(*rt), std::move(hooks));
    auto outcome = co_await std::move(task);

    auto lifecycle = [state = std::move(*broker_state)] {
        return broker::run_shell_lifecycle(*state, broker::LifecycleEvent::SignOut).has_value();
    };
    auto blocking = call.runtime().run_blocking_lane(std::move(lifecycle));
    auto withdrawn = co_await std::move(blocking);
    // Whatever the issuer said, a broker that kept the account's grants is the failure to report.
    if (!withdrawn || !*withdrawn) outcome = base::fail(AuthError::SessionUnavailable);
    answer(call, outcome);
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    // None of them reads an argument.
    auto no_arguments = [](std::string summary) { return commands::CommandDescription{{}, "{}", std::move(summary)}; };
    table.add_async("zorva_native_auth_begin", [](CommandCall call) {
        return with_runtime(std::move(call), [](AuthRuntimeHandle rt) { return native_auth_begin(std::move(rt)); });
    }, no_arguments("Signs in through the browser; answers once the sign-in has finished."));
    table.add_async("zorva_native_auth_cancel", [](CommandCall call) {
        return with_runtime(std::move(call), [](AuthRuntimeHandle rt) { return native_auth_cancel(std::move(rt)); });
    }, no_arguments("Cancels the sign-in under way."));
    table.add_async("zorva_native_auth_session", [](CommandCall call) {
        return with_runtime(std::move(call), [](AuthRuntimeHandle rt) { return native_auth_session(std::move(rt)); });
    }, no_arguments("Answers the stored session, renewed when due."));
    table.add_async("zorva_native_auth_refresh_session", [](CommandCall call) {
        return with_runtime(std::move(call),
                            [](AuthRuntimeHandle rt) { return native_auth_refresh_session(std::move(rt)); });
    }, no_arguments("Renews the stored session now."));
    table.add_async("zorva_native_auth_sign_out", [](CommandCall call) { return sign_out(std::move(call)); },
                    no_arguments("Signs out: withdraws the account's grants, revokes its tokens and deletes the session."));
}

}  // namespace auth
