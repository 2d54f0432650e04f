#pragma once
// Where the agent runtime is and how its command-line tool is run.
//
// The runtime is not part of the program: a small manifest ("bundled-runtime.json") names
// its script runtime executable (`node`) and the tool's script (`cli`). The manifest either
// ships with the application (recorded once at start-up from the resource folder) or sits
// in the user's home under ".vorlan/tools"; exactly one of the two is used. Every run finds
// the runtime afresh, so a runtime installed or moved while the program is open is picked up
// by the next command.
//
// A run is the tool's script with "runtime-daemon", one action, its options and "--json",
// under a rebuilt environment, stdin at end of file and stderr discarded; its standard output
// (one JSON object, see replies.hpp) is the whole answer, whatever its exit status.
#include <cstddef>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"
#include "zorva/base/validators.hpp"

namespace tirzo_daemon {

using base::CommandError;

// ---- Location ---------------------------------------------------------------------------

struct RuntimeLocation {
    std::filesystem::path node;  // the script runtime executable
    std::filesystem::path cli;   // the tool's script
};

// The user's home folder: HOME exactly as set, when it is an absolute path.
[[nodiscard]] base::Result<std::filesystem::path, CommandError> home_folder();

// Records RESOURCE_DIR/runtime/bundled-runtime.json as the start-up manifest when it names
// an existing file and nothing was recorded yet. Never fails: false when nothing was recorded.
bool record_bundled_runtime_manifest(const std::filesystem::path& resource_dir);

// The start-up manifest recorded for this process, or nothing. Set at most once.
[[nodiscard]] const std::filesystem::path* recorded_manifest_path();

// Reads and checks the manifest in use (the recorded one, else the per-user one under HOME).
[[nodiscard]] base::Result<RuntimeLocation, CommandError> locate_runtime(const std::filesystem::path& home);
// The same with the recorded manifest given explicitly (nullptr: none recorded).
[[nodiscard]] base::Result<RuntimeLocation, CommandError> locate_runtime_with(
    const std::filesystem::path* recorded, const std::filesystem::path& home);

// ---- Runs ------------------------------------------------------------------------------

// How long one run of the tool may take before it is ended with its group.
inline constexpr std::chrono::milliseconds kToolRunDeadline{120'000};

struct DaemonCommand {
    std::filesystem::path program;  // the runtime's `node`
    std::vector<std::string> args;  // cli, "runtime-daemon", action, options..., "--json"
    // "ensure": the daemon it starts is the user's service and outlives the app; the run
    // itself (and what it started) is still ended at its deadline or at the app's end.
    bool starts_service = false;
    std::chrono::milliseconds deadline = kToolRunDeadline;
};

enum class DaemonSubcommand { ensure, stop, status };
[[nodiscard]] std::string_view subcommand_text(DaemonSubcommand subcommand);

[[nodiscard]] base::Result<DaemonCommand, CommandError> daemon_command(const std::filesystem::path& home,
                                                                       DaemonSubcommand subcommand,
                                                                       const std::filesystem::path& project);
[[nodiscard]] base::Result<DaemonCommand, CommandError> daemon_set_mode_command(const std::filesystem::path& home,
                                                                                const std::filesystem::path& project,
                                                                                std::string_view mode);
[[nodiscard]] base::Result<DaemonCommand, CommandError> daemon_provider_command(
    const std::filesystem::path& home, std::string_view action, std::optional<std::string_view> provider);
[[nodiscard]] base::Result<DaemonCommand, CommandError> daemon_forget_passwords_command(
    const std::filesystem::path& home);

// The project folder as the tool gets it: a verbatim drive prefix ("\\?\C:") loses its
// first four characters; every other path passes unchanged.
[[nodiscard]] std::string project_path_argument(const std::filesystem::path& project);

// The relay the application uses and hands to the tool (phone pairing reads it too).
struct RelayTarget {
    std::string endpoint;  // host ":" port
    bool tls = true;
    friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};
inline constexpr std::string_view kRelayEndpointVariable = "VORLAN_ZORVA_RELAY_ENDPOINT";
inline constexpr std::string_view kRelayTlsVariable = "VORLAN_ZORVA_RELAY_TLS";
inline constexpr std::string_view kManifestVariable = "VORLAN_RUNTIME_MANIFEST";

// From VORLAN_ZORVA_RELAY_ENDPOINT (default: the production relay on port 443) and
// VORLAN_ZORVA_RELAY_TLS; nothing when the endpoint is not host:port.
[[nodiscard]] std::optional<RelayTarget> relay_endpoint_from_env();
// The same over given values (nothing: the variable is not set).
[[nodiscard]] std::optional<RelayTarget> relay_endpoint_from(std::optional<std::string_view> endpoint,
                                                             std::optional<std::string_view> tls);

using Environment = std::vector<std::pair<std::string, std::string>>;

// False for an inherited variable the tool must not see.
[[nodiscard]] bool daemon_env_filter(std::string_view name);
// The whole environment of a run, rebuilt from ours each time.
[[nodiscard]] Environment daemon_child_environment();
// The same over a given environment and recorded manifest.
[[nodiscard]] Environment daemon_child_environment_from(const Environment& inherited,
                                                        const std::filesystem::path* recorded,
                                                        const std::optional<RelayTarget>& relay);

// More standard output than this is an answer the app cannot read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// Runs the tool on the calling thread (it blocks for as long as the tool runs, up to the
// command's deadline: keep it off the runtime workers and the main thread) and gives its
// standard output. A run past its deadline, or writing more than kMaxReplyBytes, is ended
// with its process group and fails.
[[nodiscard]] base::Result<std::string, CommandError> run_daemon_command(const DaemonCommand& command);

// run_daemon_command on a thread of its own (never a blocking-pool thread: a tool that never
// ends must not take a pool thread with it), awaited without holding a worker.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, CommandError>> run_daemon_command_async(
    DaemonCommand command);

// home_folder, daemon_command, then run_daemon_command_async.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, CommandError>> run_daemon_project_command(
    std::filesystem::path project, DaemonSubcommand subcommand);

// The failure texts callers compare with.
[[nodiscard]] CommandError home_missing_error();
[[nodiscard]] CommandError runtime_missing_error();
[[nodiscard]] CommandError runtime_unrunnable_error();
[[nodiscard]] CommandError run_task_failed_error();

}  // namespace tirzo_daemon
