/*
 * Builds the command lines for the runtime's tool, runs them in a restricted environment and
 * returns what they print. The command builders find the runtime first, and those that check their
 * arguments do so after that. run_daemon_command blocks until the tool ends;
 * run_daemon_command_async moves that onto a thread of its own so that a coroutine can wait for
 * it, and run_daemon_project_command joins these steps for a project. The child's environment is
 * rebuilt for each run from the app's own, less the filtered names, plus the recorded manifest and
 * the relay.
 */
#include <exception>
#include <thread>

#include "internal.hpp"
#include "zorva/app_context/config.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/tirzo_daemon/replies.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

extern char** environ;

namespace tirzo_daemon {
namespace {

bool is_absolute(const std::filesystem::path& path) { return !path.empty() && path.native().front() == '/'; }

// The name is copied because getenv needs a terminating null, which a string_view does not
// promise. The result points into the environment itself and holds only while that variable is
// unchanged.
std::optional<std::string_view> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// Folds only NAME, so PREFIX has to be upper case already: "tsx_foo" matches "TSX_", but nothing
// matches "tsx_".
bool ascii_upper_starts_with(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool ascii_upper_equals(std::string_view name, std::string_view upper) {
    return name.size() == upper.size() && ascii_upper_starts_with(name, upper);
}

// The program is node, so the cli path has to be its first argument. An ensure for /p runs as:
// node cli runtime-daemon ensure --project /p --json. The two extra slots reserved are for the cli
// and "runtime-daemon".
DaemonCommand runtime_command(RuntimeLocation location, std::vector<std::string> rest) {
    DaemonCommand command{std::move(location.node), {}};
    command.args.reserve(rest.size() + 2);
    command.args.push_back(location.cli.native());
    command.args.emplace_back("runtime-daemon");
    for (auto& arg : rest) command.args.push_back(std::move(arg));
    return command;
}

}  // namespace

CommandError runtime_unrunnable_error() {
    return base::command_error("runtime_missing",
                               "Vorlan's agent runtime couldn't be run. Run \"vorlan setup runtime\" to set it up "
                               "again.");
}

CommandError run_task_failed_error() {
    return base::command_error("start_failed", "The app couldn't run Vorlan's agent runtime.");
}

std::string_view subcommand_text(DaemonSubcommand subcommand) {
    switch (subcommand) {
        case DaemonSubcommand::ensure: return "ensure";
        case DaemonSubcommand::stop: return "stop";
        case DaemonSubcommand::status: return "status";
    }
    return "status";
}

std::string project_path_argument(const std::filesystem::path& project) {
    return strip_verbatim_drive(project.native());
}

base::Result<DaemonCommand, CommandError> daemon_command(const std::filesystem::path& home,
                                                         DaemonSubcommand subcommand,
                                                         const std::filesystem::path& project) {
    RuntimeLocation location = TRY(locate_runtime(home));  // a missing runtime is told before a bad project
    if (!is_absolute(project))
        return base::fail(base::command_error("not_found", "That project couldn't be found on this machine."));
    DaemonCommand command = runtime_command(std::move(location), {std::string(subcommand_text(subcommand)),
                                                                  "--project", project_path_argument(project), "--json"});
    // Only ensure sets this; run_daemon_command passes it on as leaves_service, which is how the
    // daemon outlives the run.
    command.starts_service = subcommand == DaemonSubcommand::ensure;
    return command;
}

base::Result<DaemonCommand, CommandError> daemon_set_mode_command(const std::filesystem::path& home,
                                                                  const std::filesystem::path& project,
                                                                  std::string_view mode) {
    RuntimeLocation location = TRY(locate_runtime(home));
    // Only these two modes are let through; a relative project gives the same "bad_usage" as an
    // unknown mode, where daemon_command answers "not_found".
    if (!is_absolute(project) || (mode != "os_sandbox" && mode != "none"))
        return base::fail(base::command_error("bad_usage", "That choice isn't available for this project."));
    return runtime_command(std::move(location), {"set-mode", "--project", project_path_argument(project), "--mode",
                                  std::string(mode), "--json"});
}

base::Result<DaemonCommand, CommandError> daemon_provider_command(const std::filesystem::path& home,
                                                                  std::string_view action,
                                                                  std::optional<std::string_view> provider) {
    RuntimeLocation location = TRY(locate_runtime(home));
    std::vector<std::string> rest{std::string(action)};
    if (provider) {
        rest.emplace_back("--provider");
        rest.emplace_back(*provider);
    }
    rest.emplace_back("--json");
    return runtime_command(std::move(location), std::move(rest));
}

base::Result<DaemonCommand, CommandError> daemon_forget_passwords_command(const std::filesystem::path& home) {
    return runtime_command(TRY(locate_runtime(home)), {"forget-passwords", "--json"});
}

std::optional<RelayTarget> relay_endpoint_from(std::optional<std::string_view> endpoint,
                                               std::optional<std::string_view> tls) {
    // A named local, because the views below may point into it until the return copies the text.
    std::string fallback = std::string(app_context::kProductionRelayHost) + ":443";
    std::string_view taken = fallback;
    // An unset, blank or badly encoded endpoint counts as not given and takes the default.
    if (endpoint && base::is_valid_utf8(*endpoint) && !base::trim_white_space(*endpoint).empty()) taken = *endpoint;
    std::string_view trimmed = base::trim_white_space(taken);
    if (!base::is_host_port(trimmed)) return std::nullopt;  // no silent fallback to the default
    bool use_tls = true;
    // TLS is turned off by "0" alone, spaces around it allowed; "false", "no" or an empty value
    // leave it on.
    if (tls && base::is_valid_utf8(*tls) && base::trim_white_space(*tls) == "0") use_tls = false;
    return RelayTarget{std::string(trimmed), use_tls};
}

std::optional<RelayTarget> relay_endpoint_from_env() {
    return relay_endpoint_from(env_value(kRelayEndpointVariable), env_value(kRelayTlsVariable));
}

// True means the variable may be passed on. Names are compared without regard to ASCII case, so
// "node_options" is dropped like "NODE_OPTIONS".
bool daemon_env_filter(std::string_view name) {
    for (std::string_view prefix : {"TIRZO_", "TSX_", "TS_NODE_"})
        if (ascii_upper_starts_with(name, prefix)) return false;
    for (std::string_view exact : {std::string_view("NODE_OPTIONS"), kManifestVariable, kRelayEndpointVariable,
                                   kRelayTlsVariable})
        if (ascii_upper_equals(name, exact)) return false;
    return true;
}

// Filtering comes before adding, so each variable set here appears once, with the value given here
// and not an inherited one. Without a target the child gets neither relay variable, even if the
// app had them. The 3 leaves room for all three additions.
Environment daemon_child_environment_from(const Environment& inherited, const std::filesystem::path* recorded,
                                          const std::optional<RelayTarget>& relay) {
    Environment env;
    env.reserve(inherited.size() + 3);
    for (const auto& [name, value] : inherited)
        if (daemon_env_filter(name)) env.emplace_back(name, value);
    if (recorded) env.emplace_back(kManifestVariable, recorded->native());
    if (relay) {
        env.emplace_back(kRelayEndpointVariable, relay->endpoint);
        env.emplace_back(kRelayTlsVariable, relay->tls ? "1" : "0");
    }
    return env;
}

Environment daemon_child_environment() {
    Environment inherited;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t eq = text.find('=');
        // An entry without a name cannot be handed on as one.
        if (eq == std::string_view::npos || eq == 0) continue;
        // Split at the first equals sign, so a value may hold more: "A=b=c" gives A and "b=c".
        inherited.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return daemon_child_environment_from(inherited, recorded_manifest_path(), relay_endpoint_from_env());
}

base::Result<std::string, CommandError> run_daemon_command(const DaemonCommand& command) {
    base::ProcessSpec spec;
    spec.program = command.program.native();
    spec.args = command.args;
    // With the inherited environment cleared, env_set is what the child gets; without this the
    // filtered names would come back.
    spec.clear_env = true;
    spec.env_set = daemon_child_environment();
    spec.stdin_null = true;
    spec.stderr_null = true;  // never read: a grandchild holding it open cannot stall us
    // A tool that hangs or writes for ever is ended with what it started in this run; a
    // daemon a finished "ensure" left running is the user's and stays.
    spec.stdout_cap = kMaxReplyBytes;
    spec.on_cap = base::OnCap::Kill;
    spec.timeout = command.deadline;
    spec.leaves_service = command.starts_service;
    auto result = base::run_process(spec);
    if (!result) return base::fail(runtime_unrunnable_error());
    // What a run that failed printed may still hold a password: it goes before the answer.
    if (result->timed_out || result->out_truncated || result->killed_at_cap) {
        base::wipe(result->out);
        // The time limit is asked about first, so a run that also hit the output cap is reported
        // as one that failed to run, not as an unreadable answer.
        if (result->timed_out) return base::fail(run_task_failed_error());
        return base::fail(unreadable_reply_error());
    }
    return std::move(result->out);
}

boost::asio::awaitable<base::Result<std::string, CommandError>> run_daemon_command_async(DaemonCommand command) {
    using Outcome = base::Result<std::string, CommandError>;
    auto [sender, receiver] = base::make_oneshot<Outcome>();
    try {
        // The thread owns its command and sender, so it can finish even if the waiting coroutine
        // is gone; the run then ends by itself or at its limits.
        std::thread([sender = std::move(sender), command = std::move(command)]() mutable {
            // An exception leaving a thread's function would end the whole app, so none may get
            // out.
            try {
                sender.send(run_daemon_command(command));
            } catch (...) {
                // The sender goes unused: the awaiting command learns the run failed.
            }
        }).detach();
    } catch (const std::exception&) {
        co_return base::fail(run_task_failed_error());  // no thread could be started
    }
    auto outcome = co_await receiver.receive();
    if (!outcome) co_return base::fail(run_task_failed_error());
    co_return std::move(*outcome);
}

// The first step that fails gives the answer, and nothing is run. PROJECT is taken by value
// because the coroutine may outlive the caller's copy.
boost::asio::awaitable<base::Result<std::string, CommandError>> run_daemon_project_command(
    std::filesystem::path project, DaemonSubcommand subcommand) {
    auto home = home_folder();
    if (!home) co_return base::fail(std::move(home).error());
    auto command = daemon_command(*home, subcommand, project);
    if (!command) co_return base::fail(std::move(command).error());
    co_return co_await run_daemon_command_async(std::move(*command));
}

}  // namespace tirzo_daemon
