#include "zorva/tirzo_daemon/commands.hpp"

#include <memory>
#include <string>

#include "zorva/tirzo_daemon/agent_login.hpp"
#include "zorva/tirzo_daemon/replies.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace tirzo_daemon {
namespace {

using commands::CommandCall;

constexpr std::string_view kOwnSignInCodes[] = {"runtime_missing", "bad_usage"};

// Every command reads its arguments first: a malformed one gets the argument error even in
// a window that may not run agents.
bool allowed_window(CommandCall& call) {
    if (call.window() == commands::kMainWindowLabel) return true;
    call.reject(base::command_error("not_allowed", "This window can't run agents."));
    return false;
}

base::CommandError sandbox_only() {
    return base::command_error("sandbox_unavailable",
                               "Signing in here is for projects in the macOS sandbox. On this computer, agents use "
                               "your own Claude Code and Codex logins.");
}

boost::asio::awaitable<void> own_agent_sign_in_status(CommandCall call) {
    if (!allowed_window(call)) co_return;
    auto home = home_folder();
    if (!home) co_return call.reject(home.error());
    auto command = daemon_provider_command(*home, "own-sign-in-status", std::nullopt);
    if (!command) co_return call.reject(command.error());
    auto output = co_await run_daemon_command_async(std::move(*command));
    if (!output) co_return call.reject(output.error());
    auto reply = parse_agent_reply<OwnSignInStatusReply>(*output, kOwnSignInCodes, "start_failed");
    if (!reply) co_return call.reject(reply.error());
    call.reply(write_own_sign_in_status(*reply));
}

boost::asio::awaitable<void> agent_sign_in_status(CommandCall call) {
    if (!allowed_window(call)) co_return;
    // In-app sign-in is not offered here; `signingIn` is never reported.
    call.reply(R"({"supported":false,"claude":{"signedIn":false},"codex":{"signedIn":false}})");
    co_return;
}

boost::asio::awaitable<void> agent_sign_in(CommandCall call) {
    SignInRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    auto channel = call.channel("channel");
    if (!channel) co_return call.reject_text(channel.error());
    if (!allowed_window(call)) co_return;
    call.reject(sandbox_only());  // nothing is sent on the channel
}

boost::asio::awaitable<void> agent_sign_out(CommandCall call) {
    SignOutRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    call.reject(sandbox_only());  // no daemon is stopped, no entry touched
}

boost::asio::awaitable<void> agent_sign_in_code(CommandCall call) {
    SignInCodeRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    auto code = check_sign_in_code(request.code);  // before any state is looked at
    if (!code) co_return call.reject(code.error());
    auto sign_ins = call.state<AgentSignIns>("sign_ins");
    if (!sign_ins) co_return call.reject_text(sign_ins.error());
    bool sent = false;
    {
        std::lock_guard lock((*sign_ins)->mutex);
        auto& active = (*sign_ins)->active;
        if (active && active->signInId == request.signInId && active->send_code)
            sent = active->send_code(std::move(*code));
    }
    if (!sent) co_return call.reject(base::command_error("not_running", "That sign-in has already ended."));
    call.reply("null");
}

boost::asio::awaitable<void> agent_sign_in_cancel(CommandCall call) {
    SignInCancelRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    auto sign_ins = call.state<AgentSignIns>("sign_ins");
    if (!sign_ins) co_return call.reject_text(sign_ins.error());
    {
        std::lock_guard lock((*sign_ins)->mutex);
        auto& active = (*sign_ins)->active;
        if (active && active->signInId == request.signInId && active->cancel) {
            auto cancel = std::move(*active->cancel);
            active->cancel.reset();
            (void)cancel.send(true);
        }
    }
    call.reply("null");  // an id that matches nothing is not an error
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.add_async("zorva_tirzo_own_agent_sign_in_status", own_agent_sign_in_status);
    table.add_async("zorva_tirzo_agent_sign_in_status", agent_sign_in_status);
    table.add_async("zorva_tirzo_agent_sign_in", agent_sign_in);
    table.add_async("zorva_tirzo_agent_sign_in_code", agent_sign_in_code);
    table.add_async("zorva_tirzo_agent_sign_in_cancel", agent_sign_in_cancel);
    table.add_async("zorva_tirzo_agent_sign_out", agent_sign_out);
}

void register_sign_in_states(commands::StateRegistry& states) {
    states.manage(std::make_shared<AgentSignIns>());
    states.manage(std::make_shared<SigningInProvider>());
}

}  // namespace tirzo_daemon
