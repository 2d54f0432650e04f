#pragma once
// Bodies of the repository commands: the repository-setup bind, the two blocking steps of
// the pick (around the folder dialog, which the command runs on the window thread) and
// inspect. Each runs in the blocking-command frame and takes the broker lock itself.
//
//   TRY(repositories::bind_repository_setup(state, {"acct-1", "dev-1"}));        // {"status":"bound"}
//   auto snapshot = TRY(repositories::snapshot_repository_setup_context(state));
//   ... folder dialog, no lock held ...
//   auto reply = TRY(repositories::pick_repository_command(state, snapshot, picked_path));

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/broker/state.hpp"

namespace repositories {




inline constexpr std::string_view kRepositoryPathTooLong = "repository_path_too_long";
inline constexpr std::string_view kRepositorySetupIdentityInvalid = "repository_setup_identity_invalid";
inline constexpr std::string_view kLocalExecutionLaneActive = "local_execution_lane_active";
inline constexpr size_t kRepositoryPathMaxChars = 248;

// ---- setup bind ----------------------------------------------------------------------------

struct RepositorySetupBindRequest {
    std::string accountRef;
    std::string deviceRef;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, RepositorySetupBindRequest& out);

struct RepositorySetupBindReply {};
void write_json(base::json::Writer& w, const RepositorySetupBindReply& reply);  // {"status":"bound"}

// 1 to 128 bytes of UTF-8, unchanged by trimming white space, no control characters.
[[nodiscard]] bool is_valid_ref_text(std::string_view text);

// What the bind asks of subsystems that keep their own records (plan worktrees,
// notifications). Each default does what is right while that subsystem keeps nothing.
struct RepositorySetupServices {
    // Empties the process-wide queue of pending notification activations.
    std::function<void()> discardNotificationActivations = [] {};
    // Deletes the notification metadata of an account and device; errors are store identifiers.
    std::function<base::Result<void, std::string>(storage::LocalStore*, std::string_view, std::string_view)>
        eraseNotificationMetadata = [](storage::LocalStore*, std::string_view, std::string_view)
        -> base::Result<void, std::string> { return {}; };
    // Classifies the legacy plan worktrees of an account and device; errors are "plan_worktree_" texts.
    std::function<base::Result<void, std::string>(storage::LocalStore*, std::string_view, std::string_view)>
        classifyLegacyPlanWorktrees = [](storage::LocalStore*, std::string_view, std::string_view)
        -> base::Result<void, std::string> { return {}; };
};

// The body of "zorva_local_repository_setup_bind", under one hold of the broker lock.
[[nodiscard]] base::Result<RepositorySetupBindReply, std::string> bind_repository_setup(
    broker::BrokerStateMutex& state, const RepositorySetupBindRequest& request,
    const RepositorySetupServices& services = {});

// ---- pick ----------------------------------------------------------------------------------

// A copy of the bound context, before the dialog opens; "repository_setup_context_unestablished".
[[nodiscard]] base::Result<broker::RepositorySetupContext, std::string> snapshot_repository_setup_context(
    broker::BrokerStateMutex& state);

// The dialog's item as a local path: an absolute path as it is, a "file:" URL of this
// machine as its path; anything else is refused (repository_selection_invalid).
[[nodiscard]] base::Result<std::filesystem::path, std::string> picked_item_path(const std::filesystem::path& item);

// More than 248 characters (the "\\?\" prefix before a drive letter not counted).
[[nodiscard]] bool path_too_long(const std::filesystem::path& path);

struct PickReply {
    std::optional<PickedRepository> selected;  // none: {"status":"cancelled"}
};
void write_json(base::json::Writer& w, const PickReply& reply);

// The second step: the context must still be the snapshot; no path replies "cancelled".
[[nodiscard]] base::Result<PickReply, std::string> pick_repository_command(
    broker::BrokerStateMutex& state, const broker::RepositorySetupContext& snapshot, const std::optional<std::filesystem::path>& path);

// ---- inspect -------------------------------------------------------------------------------

[[nodiscard]] base::Result<RepositoryInspection, std::string> inspect_repository_command(broker::BrokerStateMutex& state,
                                                                                        std::string_view handle);

}  // namespace repositories
