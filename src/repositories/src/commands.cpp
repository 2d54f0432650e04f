/*
 * Registers the repository commands in the command table and hands the broker a check for
 * repository handles. Most commands are a thin frame around one function that takes the broker
 * state and the decoded request. Picking a folder is the exception: it is a coroutine that takes a
 * snapshot of the setup context, waits for the folder dialog, and then runs the saving step with
 * both results.
 */
#include "zorva/repositories/commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/platform/shell.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/repositories/repository_commands.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace repositories {
namespace {

using broker::BrokerStateMutex;
using commands::CommandCall;

void reject_reason(CommandCall& call, std::string reason) { call.reject(base::CommandRejection{std::move(reason)}); }

// The snapshot is taken before the dialog opens, and the saving step receives that one, so the
// context from before the user's choice travels with the chosen path. A step that yields no
// snapshot ends the command here.
boost::asio::awaitable<void> pick(CommandCall call) {
    auto snapshot = co_await broker::run_blocking_step(
        call, [](BrokerStateMutex& state) { return snapshot_repository_setup_context(state); });
    if (!snapshot) co_return;
    auto answer = co_await broker::ask_file_dialog(call, [](platform::FileDialog& dialog, auto done) {
        dialog.pick_folder({}, std::move(done));
    });
    // Two levels of "nothing": an empty outer value means the dialog gave no answer and rejects
    // the call, while an answer without an item leaves the path empty and still goes on to the
    // saving step.
    if (!answer) {
        reject_reason(call, std::string(repository_error_code(RepositoryError::PickerUnavailable)));
        co_return;
    }
    std::optional<std::filesystem::path> path;
    if (*answer) {
        auto local = picked_item_path(**answer);
        if (!local) {
            reject_reason(call, std::move(local.error()));
            co_return;
        }
        // The length is checked before the path is handed on, so an overlong path is rejected with
        // its own reason and pick_repository_command is not run.
        if (path_too_long(*local)) {
            reject_reason(call, std::string(kRepositoryPathTooLong));
            co_return;
        }
        path = std::move(*local);
    }
    // The body owns its snapshot and path by move, so it does not depend on this function's locals
    // when it runs.
    auto body = [snapshot = std::move(*snapshot), path = std::move(path)](broker::BrokerStateMutex& state) {
        return pick_repository_command(state, snapshot, path);
    };
    auto task = broker::run_in_frame(call, std::move(body));
    co_await std::move(task);
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    broker::add_frame_command<RepositorySetupBindRequest>(
        table, "zorva_local_repository_setup_bind", {"request"},
        [](broker::BrokerStateMutex& state, const RepositorySetupBindRequest& request) {
            return bind_repository_setup(state, request);
        },
        R"({"request":{"accountRef":"account-1","deviceRef":"device-1"}})",
        "Binds repository setup to an account and a device.");
    table.add_async("zorva_local_repository_pick", pick,
                    {{}, "{}", "Asks for a folder and adds it as a local repository."});
    broker::add_frame_command<std::string>(
        table, "zorva_local_repository_inspect", {"repository_handle_id"},
        [](broker::BrokerStateMutex& state, const std::string& handle) {
            return inspect_repository_command(state, handle);
        },
        R"({"repository_handle_id":"handle-1"})", "Inspects a local repository by its handle.");
    broker::add_frame_command<LocalRepositoryViewLoadRequest>(
        table, "zorva_local_repository_view_load", {"request"},
        [](broker::BrokerStateMutex& state, const LocalRepositoryViewLoadRequest& request) {
            return load_repository_view(state, request);
        },
        R"({"request":{"repositoryHandleId":"handle-1","planId":null,"operation":{"kind":"overview"}}})",
        "Loads one view of a local repository.",
        broker::FrameThreads::apart);  // the host runs with the lock released, off the lane
}

// The returned check runs the full mapping load, folder checks included, and keeps just the
// outcome: the path is dropped and an error becomes its code text.
broker::RepositoryMappingCheck repository_mapping_check() {
    return [](storage::LocalStore& store, const broker::RepositorySetupContext& setup,
              std::string_view handle) -> base::Result<void, std::string> {
        auto mapped = load_repository_mapping(store, setup, handle);
        if (!mapped) return base::fail(std::string(repository_error_code(mapped.error())));
        return {};
    };
}

}  // namespace repositories
