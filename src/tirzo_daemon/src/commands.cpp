/*
 * Answers the page's calls about agents: sign-in, the agent daemon of a project, and proxied
 * connections to that daemon. A handler reads the arguments it takes, checks the window, does its
 * work and ends the call with one reply or rejection. daemon_ensure runs the tool and stores an
 * entry under the project's key in the shared TirzoDaemons, so a key is known to status, stop and
 * connect only after an ensure. tirzo_connect trades the key for a connection id, which tirzo_send
 * and tirzo_disconnect use to reach that connection's queue. Entries are guarded by daemons_mutex,
 * connections by connections_mutex.
 */
#include "zorva/tirzo_daemon/commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zorva/base/codec.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_daemon/agent_login.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_daemon/endpoint.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"
#include "zorva/tirzo_daemon/proxy.hpp"
#include "zorva/tirzo_daemon/replies.hpp"
#include "zorva/tirzo_daemon/requests.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace tirzo_daemon {
namespace {

using commands::CommandCall;

constexpr std::string_view kOwnSignInCodes[] = {"runtime_missing", "bad_usage"};

// Every command reads its arguments first: a malformed one gets the argument error even in
// a window that may not run agents.
bool allowed_window(CommandCall& call) {
    // On false the call has already been rejected, so the caller must return without answering it
    // again.
    if (call.window() == commands::kMainWindowLabel) return true;
    call.reject(base::command_error("not_allowed", "This window can't run agents."));
    return false;
}

base::CommandError sandbox_only() {
    return base::command_error("sandbox_unavailable",
                               "Signing in here is for projects in the macOS sandbox. On this computer, agents use "
                               "your own Claude Code and Codex logins.");
}

// Runs the tool without naming a provider and reads its output into OwnSignInStatusReply. The page
// gets that struct written out again, not the raw output, so fields the struct doesn't know never
// reach it.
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

// The channel is claimed although it stays unused: a call with a bad channel then gets the
// argument error, as it would where sign-in is offered, and not the sandbox refusal.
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
    // Stays false when no sign-in is active, when the id belongs to another one, when there is
    // nothing to send the code with, or when send_code itself reports failure. The page gets the
    // same answer for all four.
    bool sent = false;
    {
        // Held across the check and the send, so the sign-in whose id matched is still the active
        // one when the code goes out. The lock ends with the block, before the call is answered.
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
            // Taken out and reset under the lock, so a sign-in is cancelled at most once: a second
            // cancel with the same id finds the field empty, sends nothing and still gets the null
            // reply.
            auto cancel = std::move(*active->cancel);
            active->cancel.reset();
            (void)cancel.send(true);
        }
    }
    call.reply("null");  // an id that matches nothing is not an error
}


// ---- Daemons ---------------------------------------------------------------------------

namespace fs = std::filesystem;

constexpr std::string_view kModeCodes[] = {"bad_usage", "mode_unwritable", "runtime_missing"};
constexpr std::string_view kForgetCodes[] = {"runtime_missing"};

base::CommandError not_running() {
    return base::command_error("not_running",
                               "The project's agent runtime isn't running. Open the project again to start it.");
}

// The checkout folder of a repository handle, resolved on the blocking pool; nothing for
// every failure (the reason is not the page's business).
boost::asio::awaitable<std::optional<fs::path>> resolve_project_checkout(CommandCall& call, std::string handle) {
    // The task runs on another thread, so it gets a pointer to the application and its own copy of
    // the handle, and doesn't touch the call.
    commands::Application* app = &call.app();
    auto task = call.runtime().run_blocking([app, handle = std::move(handle)]() -> std::optional<fs::path> {
        auto state = broker::registered_broker_state(*app);
        if (!state) return std::nullopt;
        auto folder = repositories::resolve_repository_checkout(*state, handle);
        if (!folder) return std::nullopt;
        return std::move(*folder);
    });
    auto resolved = co_await std::move(task);
    // Two layers can fail: the blocking task itself, and the lookup inside it, which gives an
    // empty optional. Both become nothing here.
    if (!resolved || !*resolved) co_return std::nullopt;
    co_return std::move(**resolved);
}

boost::asio::awaitable<base::Result<std::string, base::CommandError>> run_tool(DaemonCommand command) {
    auto task = run_daemon_command_async(std::move(command));
    co_return co_await std::move(task);
}

// Returns null after rejecting the call, so callers just return on null. The shared pointer keeps
// the state alive while a handler is suspended in a co_await.
std::shared_ptr<TirzoDaemons> daemons_of(CommandCall& call) {
    auto daemons = call.state<TirzoDaemons>("daemons");
    if (!daemons) {
        call.reject_text(daemons.error());
        return nullptr;
    }
    return *daemons;
}

template <class T>
std::string json_text(const T& reply) {
    base::json::Writer w;
    base::json::write_value(w, reply);
    return std::move(w).take();
}

// What the page learns of an ensure run: the project's key and the reply's start, mode and
// notes, never where or how to connect.
struct EnsureReply {
    std::string projectKey;
    bool started = false;
    ExecutionMode executionMode = ExecutionMode::none;
    std::optional<std::string> notice;
    std::optional<std::string> warning;
};

// notice and warning are left out of the JSON when they are empty; the other three fields are
// always written.
constexpr auto json_record(const EnsureReply*) {
    namespace bj = base::json;
    using R = EnsureReply;
    return bj::record<R>("struct EnsureReply", bj::field("projectKey", &R::projectKey), bj::field("started", &R::started),
                         bj::field("executionMode", &R::executionMode), bj::field("notice", &R::notice).omit_empty(),
                         bj::field("warning", &R::warning).omit_empty());
}

std::string ensure_reply(const std::string& key, const EnsuredWire& wire) {
    return base::json::to_json(EnsureReply{key, wire.started, wire.executionMode, wire.notice, wire.warning});
}

struct ConnectReply {
    std::string connectionId;
};

constexpr auto json_record(const ConnectReply*) {
    return base::json::record<ConnectReply>("struct ConnectReply",
                                            base::json::field("connectionId", &ConnectReply::connectionId));
}

// Resolves the repository's checkout, runs the tool's ensure for it and brings the stored entry in
// line with what the tool reports. The same daemon as before keeps its entry and its connections;
// a different one gets a new registration, and the connections to the old one are closed. The
// awaits come before the lock is taken, so two calls for one project can both reach the locked
// part, and the second then compares against the first one's entry.
boost::asio::awaitable<void> daemon_ensure(CommandCall call) {
    EnsureRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    auto daemons = daemons_of(call);
    if (!daemons) co_return;
    auto resolving = resolve_project_checkout(call, request.repositoryHandleId);
    std::optional<fs::path> checkout = co_await std::move(resolving);
    if (!checkout) co_return call.reject(project_not_open_error());
    // The key comes from the checkout folder and not from the handle, so handles that resolve to
    // the same folder share one entry.
    const std::string key = project_key(*checkout);

    auto home = home_folder();
    if (!home) co_return call.reject(home.error());
    auto command = daemon_command(*home, DaemonSubcommand::ensure, *checkout);
    if (!command) co_return call.reject(command.error());
    auto running = run_tool(std::move(*command));
    auto output = co_await std::move(running);
    if (!output) co_return call.reject(output.error());
    auto wire = parse_daemon_reply<EnsuredWire>(*output);
    // The output holds the daemon's password in plain text. It is wiped before the parse result is
    // looked at, so the error path leaves no copy in it either.
    base::wipe(*output);
    if (!wire) co_return call.reject(wire.error());
    // From here on the password lives in the SecureString alone. wire is still needed for the
    // reply, but its plain password is wiped, and ensure_reply doesn't read that field.
    base::SecureString password(wire->password);
    base::wipe(wire->password);

    bool replaced = false;
    {
        std::optional<DaemonEntry> old;  // destroyed under the lock, after the new entry is in
        std::lock_guard lock(daemons->daemons_mutex);
        auto it = daemons->daemons.find(key);
        // All three must match for the entry to count as current: a daemon that came back on the
        // same address with a new password, say, needs a new entry. The folders are compared by
        // their parts, so a trailing slash makes no difference.
        if (it != daemons->daemons.end() && it->second.listen == wire->listen &&
            it->second.password.view() == password.view() && same_path(it->second.clientsDir, wire->clients)) {
            co_return call.reply(ensure_reply(key, *wire));
        }
        // Registering comes before the old entry is touched, so a failure rejects the call and
        // leaves that entry, with its heartbeat and file, as it was. For a short time both
        // registrations exist; each has a file name of its own, so dropping the old one doesn't
        // remove the new one's file.
        auto registration = register_with_daemon(wire->clients, call.runtime().executor(), daemons->heartbeat_period);
        if (!registration) co_return call.reject(registration.error());
        DaemonEntry entry{.registration = std::move(*registration),
                          .clientsDir = wire->clients,
                          .password = std::move(password),
                          .listen = wire->listen,
                          .projectPath = *checkout};
        if (it != daemons->daemons.end()) {
            // Moved out first, so that the assignment on the next line doesn't end the old
            // registration before the new entry is in place.
            old.emplace(std::move(it->second));
            it->second = std::move(entry);
            replaced = true;
        } else {
            daemons->daemons.emplace(key, std::move(entry));
        }
        // old is declared before the lock and would otherwise outlive it. The reset ends the old
        // registration while the lock is still held; when nothing was replaced it does nothing.
        old.reset();
    }
    // Runs after the block, because it takes connections_mutex and daemons_mutex shouldn't be held
    // with it. A first ensure has no earlier connections to close and skips this.
    if (replaced) close_daemon_connections(*daemons, key, "the runtime restarted");
    call.reply(ensure_reply(key, *wire));
}

// Accepts two forms of request. A project key is looked up among the stored entries and fails when
// no ensure has added it; a repository handle is resolved to its checkout instead, so it can be
// asked about a project without an entry. Both end in a folder for the tool's status command.
boost::asio::awaitable<void> daemon_status(CommandCall call) {
    StatusRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    std::optional<fs::path> folder;
    if (auto* by_key = std::get_if<ProjectRequest>(&request.form)) {
        auto daemons = daemons_of(call);
        if (!daemons) co_return;
        auto path = daemon_project_path(*daemons, by_key->projectKey);
        if (!path) co_return call.reject(path.error());
        folder = std::move(*path);
    } else {
        auto resolving = resolve_project_checkout(call, std::get<EnsureRequest>(request.form).repositoryHandleId);
        folder = co_await std::move(resolving);
        if (!folder) co_return call.reject(project_not_open_error());
    }
    auto running = run_daemon_project_command(std::move(*folder), DaemonSubcommand::status);
    auto output = co_await std::move(running);
    if (!output) co_return call.reject(output.error());
    auto status = parse_daemon_reply<Status>(*output);
    if (!status) co_return call.reject(status.error());
    call.reply(json_text(*status));
}

// Works from the outside in: connections are told to close, the entry and its registration go, and
// the tool is asked to stop the daemon last. If the tool then fails, the call is rejected but the
// entry is already gone, so the key is unknown until the next daemon_ensure.
boost::asio::awaitable<void> daemon_stop(CommandCall call) {
    ProjectRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    auto daemons = daemons_of(call);
    if (!daemons) co_return;
    // A copy of the path, taken now because the entry that holds it is erased before the stop
    // command needs it.
    auto path = daemon_project_path(*daemons, request.projectKey);
    if (!path) co_return call.reject(path.error());
    close_daemon_connections(*daemons, request.projectKey, "the runtime was stopped");
    {
        std::optional<DaemonEntry> removed;
        std::lock_guard lock(daemons->daemons_mutex);
        // Looked up again, since the lock was free after daemon_project_path and another call may
        // have removed the entry meanwhile. Finding nothing is fine: the stop command still runs.
        auto it = daemons->daemons.find(request.projectKey);
        if (it != daemons->daemons.end()) {
            // Moved out before the erase, so that the registration ends at the reset below and not
            // in the middle of changing the map.
            removed.emplace(std::move(it->second));
            daemons->daemons.erase(it);
        }
        removed.reset();  // its heartbeat stops and its file goes, under the lock
    }
    auto running = run_daemon_project_command(std::move(*path), DaemonSubcommand::stop);
    auto output = co_await std::move(running);
    if (!output) co_return call.reject(output.error());
    auto stopped = parse_daemon_reply<Stopped>(*output);
    if (!stopped) co_return call.reject(stopped.error());
    call.reply(json_text(*stopped));
}

// Takes a repository handle and not a project key, so the mode can be set before the project's
// daemon was ever started. It hands the mode to the tool and leaves the stored entries alone.
boost::asio::awaitable<void> project_mode_set(CommandCall call) {
    ModeRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    if (!allowed_window(call)) co_return;
    auto resolving = resolve_project_checkout(call, request.repositoryHandleId);
    std::optional<fs::path> checkout = co_await std::move(resolving);
    if (!checkout) co_return call.reject(project_not_open_error());
    auto home = home_folder();
    if (!home) co_return call.reject(home.error());
    auto command = daemon_set_mode_command(*home, *checkout, request.mode);
    if (!command) co_return call.reject(command.error());
    auto running = run_tool(std::move(*command));
    auto output = co_await std::move(running);
    if (!output) co_return call.reject(output.error());
    auto reply = parse_agent_reply<ModeReply>(*output, kModeCodes, "start_failed");
    if (!reply) co_return call.reject(reply.error());
    call.reply(json_text(*reply));
}

// Takes no request, because it isn't about one project. The stored entries keep their old
// passwords and open connections aren't closed here; when a later daemon_ensure reports a
// different password, it replaces the entry and closes that project's connections.
boost::asio::awaitable<void> rotate_daemon_passwords(CommandCall call) {
    if (!allowed_window(call)) co_return;
    auto home = home_folder();
    if (!home) co_return call.reject(home.error());
    auto command = daemon_forget_passwords_command(*home);
    if (!command) co_return call.reject(command.error());
    auto running = run_tool(std::move(*command));
    auto output = co_await std::move(running);
    if (!output) co_return call.reject(output.error());
    auto reply = parse_agent_reply<ForgottenReply>(*output, kForgetCodes, "start_failed");
    if (!reply) co_return call.reject(reply.error());
    call.reply(json_text(*reply));
}

// Makes a queue, stores its sending end under a new id, starts the task that holds the receiving
// end, and replies with the id. The reply doesn't wait for the daemon to accept the connection;
// what happens on it afterwards is reported through the channel.
boost::asio::awaitable<void> tirzo_connect(CommandCall call) {
    ProjectRequest request;
    if (!commands::read_arg(call, "request", request)) co_return;
    auto channel = call.channel("channel");
    if (!channel) co_return call.reject_text(channel.error());
    if (!allowed_window(call)) co_return;
    auto daemons = daemons_of(call);
    if (!daemons) co_return;
    auto endpoint = daemon_endpoint(*daemons, request.projectKey);  // takes and releases `daemons`
    // Nothing comes back both for a key without an entry and for an entry whose listen address
    // can't be read. The page is told the runtime isn't running in either case.
    if (!endpoint) co_return call.reject(not_running());
    std::string id = new_prefixed_id("pc_");
    auto [sender, receiver] = make_proxy_queue();
    {
        // The sender is stored before the task starts and before the page learns the id. A frame
        // sent right after the reply therefore finds its connection and waits in the queue until
        // the task takes it.
        std::lock_guard lock(daemons->connections_mutex);
        daemons->connections.insert_or_assign(id, ProxiedConnection{request.projectKey, std::move(sender)});
    }
    // The task gets its own reference to the daemons state and its own copy of the id, so it
    // depends on nothing in this handler's frame once the handler returns.
    call.runtime().spawn(proxy_connection_task(daemons, id, std::move(endpoint->url), std::move(endpoint->password),
                                               std::move(*channel), std::move(receiver)));
    call.reply(base::json::to_json(ConnectReply{std::move(id)}));
}

// Send and disconnect answer on the thread that delivers the calls, one call at a time, so a
// connection's items enter its queue in the order the page made the calls (tasks on the
// runtime's workers would race one another to the queue).
void tirzo_send(CommandCall& call) {
    SendRequest request;
    if (!commands::read_arg(call, "request", request)) return;
    if (!allowed_window(call)) return;
    // Equal means both fields are there or neither is; both cases are refused. An empty text
    // counts as there, so {"text":""} is a valid empty frame.
    if (request.text.has_value() == request.base64.has_value())
        return call.reject(base::command_error("invalid", "A frame is either text or binary."));
    TirzoProxyCommand item;
    if (request.base64) {
        auto bytes = base::base64_decode_padded(*request.base64);
        if (!bytes) return call.reject(base::command_error("invalid", "That frame couldn't be read."));
        item = {.kind = TirzoProxyCommand::Kind::binary, .data = std::string(base::as_text(*bytes))};
    } else {
        item = {.kind = TirzoProxyCommand::Kind::text, .data = std::move(*request.text)};
    }
    auto daemons = daemons_of(call);
    if (!daemons) return;
    bool queued = false;
    {
        std::lock_guard lock(daemons->connections_mutex);
        auto it = daemons->connections.find(request.connectionId);
        // False for an unknown id, and also when the queue refuses the item because its receiver
        // is closed or it has overflowed. The send stays under the lock so that the entry can't be
        // removed between the lookup and the send.
        queued = it != daemons->connections.end() && it->second.sender.send(std::move(item));
    }
    if (!queued) return call.reject(not_running());
    call.reply("null");
}

void tirzo_disconnect(CommandCall& call) {
    DisconnectRequest request;
    if (!commands::read_arg(call, "request", request)) return;
    if (!allowed_window(call)) return;
    auto daemons = daemons_of(call);
    if (!daemons) return;
    // Declared outside the lock's block, so the close item is sent and the sender released after
    // connections_mutex is free. Once the entry is erased, a later tirzo_send with this id is
    // rejected.
    std::optional<ProxiedConnection> removed;
    {
        std::lock_guard lock(daemons->connections_mutex);
        auto it = daemons->connections.find(request.connectionId);
        if (it != daemons->connections.end()) {
            removed.emplace(std::move(it->second));
            daemons->connections.erase(it);
        }
    }
    if (removed) {
        // A WebSocket application may close with 1000 or with a code from 3000 to 4999. So 4001 is
        // passed on, while 1001, 5000 or a missing code becomes 1000.
        std::uint16_t code = request.code && *request.code >= 3000 && *request.code <= 4999 ? *request.code : 1000;
        (void)removed->sender.send(
            {.kind = TirzoProxyCommand::Kind::close, .code = code, .reason = request.reason.value_or("")});
    }
    // Disconnecting twice, or with an unknown id, gets the same reply as a disconnect that closed
    // something.
    call.reply("null");
}

}  // namespace

// Each entry gives the command's name, its handler, then the argument names, a sample of the
// arguments and a description. The names must stay in step with what the handler passes to
// read_arg and channel, and the sample has to keep the shape the request struct reads.
void register_commands(commands::CommandTable& table) {
    table.add_async("zorva_tirzo_own_agent_sign_in_status", own_agent_sign_in_status,
                    {{}, "{}", "Reports whether your own Claude Code and Codex logins are signed in."});
    table.add_async("zorva_tirzo_agent_sign_in_status", agent_sign_in_status,
                    {{}, "{}", "Reports the in-app agent sign-in, which is not offered on this computer."});
    table.add_async("zorva_tirzo_agent_sign_in", agent_sign_in,
                    {{"request", "channel"},
                     R"({"request":{"provider":"claude"},"channel":1})",
                     "Starts an in-app agent sign-in (refused here: agents use your own logins)."});
    table.add_async(
        "zorva_tirzo_agent_sign_in_code", agent_sign_in_code,
        {{"request"}, R"({"request":{"signInId":"s","code":"abc"}})", "Sends the code of an agent sign-in under way."});
    table.add_async("zorva_tirzo_agent_sign_in_cancel", agent_sign_in_cancel,
                    {{"request"}, R"({"request":{"signInId":""}})", "Cancels an agent sign-in under way."});
    table.add_async("zorva_tirzo_agent_sign_out", agent_sign_out,
                    {{"request"},
                     R"({"request":{"provider":"all"}})",
                     "Signs agents out in the app (refused here: agents use your own logins)."});
    table.add_async("zorva_tirzo_daemon_ensure", daemon_ensure,
                    {{"request"},
                     R"({"request":{"repositoryHandleId":""}})",
                     "Starts the agent daemon of a repository's project unless it runs."});
    table.add_async(
        "zorva_tirzo_daemon_status", daemon_status,
        {{"request"}, R"({"request":{"projectKey":""}})", "Reports whether a project's agent daemon runs."});
    table.add_async("zorva_tirzo_daemon_stop", daemon_stop,
                    {{"request"}, R"({"request":{"projectKey":""}})", "Stops a project's agent daemon."});
    table.add_async("zorva_tirzo_project_mode_set", project_mode_set,
                    {{"request"},
                     R"({"request":{"repositoryHandleId":"","mode":"none"}})",
                     "Sets a repository's agent execution mode."});
    table.add_async("zorva_phone_rotate_daemon_passwords", rotate_daemon_passwords,
                    {{}, "{}", "Makes the agent daemons forget their passwords."});
    table.add_async("zorva_tirzo_connect", tirzo_connect,
                    {{"request", "channel"},
                     R"({"request":{"projectKey":""},"channel":1})",
                     "Opens a connection to a project's agent daemon; its events arrive on the channel."});
    table.add_sync(
        "zorva_tirzo_send", tirzo_send,
        {{"request"}, R"({"request":{"connectionId":"","text":""}})", "Sends one frame on a daemon connection."});
    table.add_sync("zorva_tirzo_disconnect", tirzo_disconnect,
                    {{"request"}, R"({"request":{"connectionId":""}})", "Closes a daemon connection."});
}

// One TirzoDaemons is shared by the daemon and connection commands. Without it daemons_of rejects
// their calls.
void register_daemon_states(commands::StateRegistry& states) { states.manage(std::make_shared<TirzoDaemons>()); }

// AgentSignIns is what the code and cancel commands look up; both reject the call when it isn't
// registered.
void register_sign_in_states(commands::StateRegistry& states) {
    states.manage(std::make_shared<AgentSignIns>());
    states.manage(std::make_shared<SigningInProvider>());
}

}  // namespace tirzo_daemon
