/*
 * Fills the command table with the broker's commands and supplies coroutines for those that need
 * work around the body that runs on the broker state. Commands whose body needs just its arguments
 * are registered as lambdas through add_frame_command. The others read their own arguments,
 * prepare what the body captures, and then hand the body on to be run. The two tool permission
 * commands also await a binding step first and pass its context into the body. In the helpers an
 * empty optional tells the calling coroutine to end without answering.
 */
#include "zorva/broker/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/grant_commands.hpp"
#include "zorva/broker/project_policy.hpp"
#include "zorva/broker/session_bind.hpp"

namespace broker {
namespace {

namespace asio = boost::asio;
using commands::CommandCall;

void reject_reason(CommandCall& call, std::string reason) { call.reject(base::CommandRejection{std::move(reason)}); }

// ---- the tool-permission commands: binding step, then the body ---------------------------

struct PolicyArguments {
    // Shared ownership keeps the binding alive in bind_context's coroutine frame while the step
    // that uses its mapping_check is suspended.
    std::shared_ptr<ToolPermissionBinding> binding;
    std::string project_ref;
    std::string repository_handle_id;
};

// The arguments in the order the commands list them; none when one could not be read.
std::optional<PolicyArguments> read_policy_arguments(CommandCall& call) {
    // The state is looked up before any argument is read, so a call that lacks both is answered
    // with the missing state's error.
    auto binding = call.state<ToolPermissionBinding>("auth_state");
    if (!binding) {
        call.reject_text(binding.error());
        return std::nullopt;
    }
    PolicyArguments args{std::move(*binding), {}, {}};
    // The || stops at the first argument that cannot be read, so a bad project_ref means
    // repository_handle_id is not tried. A half-filled struct is never returned.
    if (!commands::read_arg(call, "project_ref", args.project_ref) ||
        !commands::read_arg(call, "repository_handle_id", args.repository_handle_id))
        return std::nullopt;
    return args;
}

// The binding step for the call; none when the call has been answered with its rejection.
asio::awaitable<std::optional<ProjectPolicyContext>> bind_context(CommandCall& call, PolicyArguments args) {
    // The step is given *plane, so this local has to stay in the coroutine frame until the await
    // below has finished.
    auto plane = args.binding->control_plane();
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto step = tool_permission_binding_step(call.runtime(), broker_state_source(call), *plane,
                                             args.binding->mapping_check, std::move(args.project_ref),
                                             std::move(args.repository_handle_id));
    auto context = co_await std::move(step);
    // The step's error text becomes the rejection here, which is why callers must not answer again
    // when they get nullopt.
    if (!context) {
        reject_reason(call, std::move(context.error()));
        co_return std::nullopt;
    }
    co_return std::move(*context);
}

// The call is taken by value so that this coroutine's frame owns it. bind_context holds it by
// reference across its own suspension, so the call has to outlive that await.
asio::awaitable<void> tool_permission_get(CommandCall call) {
    auto args = read_policy_arguments(call);
    if (!args) co_return;
    auto bound = bind_context(call, std::move(*args));
    auto context = co_await std::move(bound);
    if (!context) co_return;
    // The context is moved into the closure, so the body carries its own copy of the binding's
    // result and needs nothing from this coroutine's locals.
    auto body = [context = std::move(*context)](BrokerStateMutex& state) {
        return get_tool_permission_policy(state, context);
    };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

asio::awaitable<void> tool_permission_set(CommandCall call) {
    auto args = read_policy_arguments(call);
    if (!args) co_return;
    std::string mode;
    // A mode that cannot be read ends the command here, before the binding step. A readable but
    // unknown one, such as "abc", goes on through the binding and reaches the body.
    if (!commands::read_arg(call, "mode", mode)) co_return;
    // The mode text is judged by the body, after the binding step: signed out, even an
    // unknown mode is answered with the binding's refusal.
    auto bound = bind_context(call, std::move(*args));
    auto context = co_await std::move(bound);
    if (!context) co_return;
    auto body = [context = std::move(*context), mode = std::move(mode)](BrokerStateMutex& state) {
        return set_tool_permission_policy(state, context, mode);
    };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

// ---- bodies whose inputs are prepared before the lock is taken ---------------------------

asio::awaitable<void> readiness(CommandCall call) {
    // The capture initializer runs browser_candidates() while the closure is being built, so the
    // search is over before run_in_frame receives the body. Calling it inside the body would put
    // that work under the state lock.
    auto body = [candidates = browser_candidates()](BrokerStateMutex& state) {
        return local_readiness(state, candidates);
    };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

asio::awaitable<void> browser_launch(CommandCall call) {
    // The candidates and switches are read from the machine before the body takes the lock.
    auto body = [setup = BrowserLaunchSetup{}](BrokerStateMutex& state) { return launch_browser_session(state, setup); };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

// The bind in the frame, then, after a successful bind, one awaited submission pass of the
// pending receipts; the pass's outcome does not change the reply.
asio::awaitable<void> shell_session_bind(CommandCall call) {
    ShellSessionBindRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    // The hooks are optional: when none are registered the bind still runs, and bind_shell_session
    // receives a null pointer.
    std::shared_ptr<LocalExecutionHooks> hooks = call.app().states.find<LocalExecutionHooks>();
    // The closure copies the shared pointer, which keeps the raw pointer from hooks.get() valid
    // during the body and leaves this coroutine its own copy for the pass after the bind.
    auto body = [request = std::move(request), hooks](BrokerStateMutex& state) {
        return bind_shell_session(state, request, hooks.get());
    };
    // Unlike the other coroutines, this one uses run_broker_command, which hands the reply back
    // instead of answering the call, so that work can be placed between the bind and the answer.
    auto task = run_broker_command(call.runtime(), broker_state_source(call), std::move(body));
    auto reply = co_await std::move(task);
    // A failed bind is answered at once and skips the submission pass.
    if (!reply) {
        call.reject(reply.error());
        co_return;
    }
    // Both the hooks object and its after_bind member may be absent; the reply then follows the
    // bind directly.
    if (hooks && hooks->after_bind) {
        auto pass = hooks->after_bind(call.app());
        co_await std::move(pass);
    }
    // The reply is sent last, so a caller that sees success knows the awaited pass has already
    // ended.
    call.reply(std::move(*reply));
}

}  // namespace

// For add_frame_command, the template types, the argument names and the lambda's parameters after
// the state must agree in number and order. Entries made with add_async name a coroutine that
// reads its arguments itself.
void register_commands(commands::CommandTable& table) {
    // Grants and decisions.
    add_frame_command<IssueGrantScopeInput>(
        table, "zorva_local_broker_issue_grant", {"input"},
        [](BrokerStateMutex& state, const IssueGrantScopeInput& input) { return issue_grant_command(state, input); },
        R"({"input":{"action":"repository_read","resourceScope":{"kind":"repository","value":"repo-1"},)"
        R"("persistence":"once","issuedAt":"2026-01-01T00:00:00.000Z","expiresAt":"2026-01-01T01:00:00.000Z"}})",
        "Issues a grant for one action on one resource.");
    add_frame_command<ResolveDecisionScopeInput>(
        table, "zorva_local_broker_resolve_decision", {"input"},
        [](BrokerStateMutex& state, const ResolveDecisionScopeInput& input) {
            return resolve_decision_command(state, input);
        },
        R"({"input":{"sessionId":"session-1","turnId":"turn-1",)"
        R"("toolCallId":"call-1","outcome":"denied",)"
        R"("requestedAt":"2026-01-01T00:00:00.000Z","action":"repository_read"}})",
        "Records the decision on an agent's tool call.");
    // Both arguments are strings, so the compiler would not notice swapped names. In the example,
    // "grant-1" belongs to the first parameter, grant_id, and "revoked from the console" to the
    // second, reason.
    add_frame_command<std::string, std::string>(
        table, "zorva_local_broker_revoke_grant", {"grant_id", "reason"},
        [](BrokerStateMutex& state, const std::string& grant_id, const std::string& reason) {
            return revoke_grant_command(state, grant_id, reason);
        },
        R"({"grant_id":"grant-1","reason":"revoked from the console"})", "Revokes one grant.");
    add_frame_command<std::string>(
        table, "zorva_local_broker_revoke_all", {"reason"},
        [](BrokerStateMutex& state, const std::string& reason) { return revoke_all_command(state, reason); },
        R"({"reason":"revoked from the console"})", "Revokes every grant.");
    table.add_async("zorva_local_readiness", readiness, {{}, "{}", "Reports whether the local broker is ready."});

    // The shell session: bind, lifecycle events, the agent roster.
    table.add_async("zorva_local_shell_session_bind", shell_session_bind,
                    {{"request"},
                     R"({"request":{"accountRef":"account-1","deviceRef":"device-1","planWorkspaceRef":"plan-1"}})",
                     "Binds the shell session to an account, a device and a plan workspace."});
    add_frame_command<std::string>(
        table, "zorva_local_shell_lifecycle", {"event"},
        [](BrokerStateMutex& state, const std::string& event) { return shell_lifecycle_command(state, event); },
        R"({"event":"workspace_closed"})", "Tells the broker of a workspace lifecycle event.");
    // The roster arrives as one JSON array read into a vector of unsigned 32-bit ids; the example
    // shows an empty array.
    add_frame_command<std::vector<uint32_t>>(
        table, "zorva_local_report_agent_roster", {"pids"},
        [](BrokerStateMutex& state, const std::vector<uint32_t>& pids) { return report_agent_roster(state, pids); },
        R"({"pids":[]})", "Reports the process ids of the running agents.");

    // Managed browser sessions.
    table.add_async("zorva_local_browser_launch_session", browser_launch,
                    {{}, "{}", "Launches a managed browser session."});
    add_frame_command<std::string>(
        table, "zorva_local_browser_close_session", {"session_id"},
        [](BrokerStateMutex& state, const std::string& session_id) {
            return close_browser_session_command(state, session_id);
        },
        R"({"session_id":"session-1"})", "Closes a managed browser session.");

    // Project tool permissions.
    table.add_async("zorva_project_tool_permission_get", tool_permission_get,
                    {{"project_ref", "repository_handle_id"},
                     R"({"project_ref":"project-1","repository_handle_id":"handle-1"})",
                     "Answers a project's tool permission mode for a repository."});
    // The names listed here and the keys given to read_arg in tool_permission_set are separate
    // literals, so renaming an argument means changing both, along with the example.
    table.add_async("zorva_project_tool_permission_set", tool_permission_set,
                    {{"project_ref", "repository_handle_id", "mode"},
                     R"({"project_ref":"project-1","repository_handle_id":"handle-1","mode":"read_only"})",
                     "Sets a project's tool permission mode for a repository."});
}

}  // namespace broker
