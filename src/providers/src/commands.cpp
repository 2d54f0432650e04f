/*
 * Connects the command names for the agent registry, the model providers and the system map to the
 * functions that do the work. Apart from the file picker, each row decodes its arguments and
 * forwards them with the broker state through a thin lambda. The lambdas receive the state's
 * mutex, not a held lock, so when to lock is decided in the functions they call. The picker is a
 * coroutine instead, because it has to wait for a dialog between reading the broker state and
 * changing it.
 */
#include "zorva/providers/commands.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/platform/shell.hpp"
#include "zorva/providers/harness_catalog.hpp"
#include "zorva/providers/provider_catalog.hpp"
#include "zorva/providers/provider_commands.hpp"
#include "zorva/providers/system_map.hpp"
#include "zorva/repositories/repository_commands.hpp"

namespace providers {
namespace {

using broker::BrokerStateMutex;
using commands::CommandCall;

// Rejects the call but does not end the coroutine that uses it: the caller must co_return right
// after, or it would go on to answer the same call again.
void reject_reason(CommandCall& call, std::string reason) { call.reject(base::CommandRejection{std::move(reason)}); }

// Runs in a fixed order: arguments, identity, dialog, path, registration. The call is taken by
// value so that it lives in the coroutine frame across every suspension; a reference could dangle
// once the caller has returned.
boost::asio::awaitable<void> pick(CommandCall call) {
    auto args = commands::read_args<ExternalHarnessKind>(call, {"kind"});
    // This exit and the one after the identity step send no rejection of their own, unlike the
    // branches after the dialog, which answer the call before they return.
    if (!args) co_return;
    ExternalHarnessKind kind = std::get<0>(*args);
    // Read before the dialog opens and passed to the last step. The dialog may stay open for a
    // long time while the broker state changes, so add_picked_executable is given the identity the
    // pick began with as well as the state as it is by then.
    auto identity = co_await broker::run_blocking_step(call, [](BrokerStateMutex& state) { return pick_identity(state); });
    if (!identity) co_return;
    auto answer = co_await broker::ask_file_dialog(
        call, [](platform::FileDialog& dialog, auto done) { dialog.pick_file(std::move(done)); });
    // The answer has two layers. An empty outer one means the dialog gave no result at all, which
    // is an error for the caller.
    if (!answer) {
        reject_reason(call, std::string(kPickerUnavailable));
        co_return;
    }
    // Here the dialog did answer, but with no file. That counts as a normal outcome, so the call
    // succeeds with a JSON null and nothing is registered.
    if (!*answer) {
        call.reply("null");
        co_return;
    }
    // The first star opens the dialog's answer, the second the chosen item; both were checked
    // above. An item that yields no local path is reported with the same code as an invalid
    // registry entry.
    auto local = repositories::picked_item_path(**answer);
    if (!local) {
        reject_reason(call, std::string(registry_error_code(RegistryError::EntryInvalid)));
        co_return;
    }
    // The closure owns the identity and the path, so it stays valid wherever and whenever it is
    // run. Both locals are moved from here and must not be read afterwards.
    auto body = [identity = std::move(*identity), path = std::move(*local), kind](BrokerStateMutex& state) {
        return add_picked_executable(state, identity, path, kind);
    };
    auto task = broker::run_in_frame(call, std::move(body));
    // No reply follows, because the call was handed to run_in_frame together with the body.
    co_await std::move(task);
}

}  // namespace

// The template arguments of a row are the C++ types of its arguments, in the order of the names
// listed beside them, and the names are the keys of the example JSON. A change to one of these has
// to be made in the others too. Rows naming a single "request" expect the object nested under that
// key, not its members at the top level. The system map row passes no hooks, so the host run keeps
// its own deadline.
void register_commands(commands::CommandTable& table) {
    broker::add_frame_command<>(
        table, "zorva_local_registry_list", {}, [](BrokerStateMutex& state) { return list_registry(state); }, "{}",
        "Lists the ids of the registered executables.");
    broker::add_frame_command<>(
        table, "zorva_local_harness_detect", {}, [](BrokerStateMutex& state) { return detect_harnesses(state); },
        "{}", "Looks for installed coding agents.");
    broker::add_frame_command<std::string>(
        table, "zorva_local_harness_add_detected", {"candidate_id"},
        [](BrokerStateMutex& state, const std::string& id) { return add_detected_harness(state, id); },
        R"({"candidate_id":"candidate-1"})", "Adds a detected coding agent.");
    // Added through add_async since pick suspends; its names, example and description therefore
    // travel in one braced group instead of as separate arguments.
    table.add_async("zorva_local_harness_pick", pick,
                    {{"kind"}, R"({"kind":"claude"})", "Asks for an executable and adds it as an agent of a kind."});
    broker::add_frame_command<std::string>(
        table, "zorva_local_registry_remove", {"entry_id"},
        [](BrokerStateMutex& state, const std::string& id) { return remove_registry_entry(state, id); },
        R"({"entry_id":"lae_00000000000000000000000000000000"})", "Removes an approved executable.");
    broker::add_frame_command<HarnessAssociationRequest>(
        table, "zorva_local_registry_associate_harness", {"request"},
        [](BrokerStateMutex& state, const HarnessAssociationRequest& request) {
            return associate_harness(state, request);
        },
        R"({"request":{"entryId":"lae_00000000000000000000000000000000","kind":"codex"}})",
        "Associates an approved executable with an agent kind.");
    // Unknown members of the request are refused and allowedArguments may be left out. The source
    // arrives as plain text, so a word such as "byo_approved" is not checked while the JSON is
    // read but has to be judged by the registration itself.
    broker::add_frame_command<RegisterExecutableRequest>(
        table, "zorva_local_executable_register", {"request"},
        [](BrokerStateMutex& state, const RegisterExecutableRequest& request) {
            return register_executable_command(state, request);
        },
        R"({"request":{"entryId":"my-agent","source":"byo_approved","displayName":null,"executablePath":"/usr/bin/true","allowedArguments":[]}})",
        "Registers an executable with explicit settings.");
    broker::add_frame_command<>(
        table, "zorva_local_harness_catalog", {},
        [](BrokerStateMutex& state) { return harness_catalog(state); }, "{}",
        "Lists the registered coding agents with what is known of each.",
        broker::FrameThreads::apart);  // re-hashing many large files must not hold the lane

    // Model providers: the legacy OpenRouter key, the default model route, the connections.
    broker::add_frame_command<ProviderOpenRouterSaveRequest>(
        table, "zorva_local_provider_openrouter_save", {"request"},
        [](BrokerStateMutex& state, const ProviderOpenRouterSaveRequest& request) {
            return save_openrouter_key_command(state, request);
        },
        R"({"request":{"apiKey":"sk-or-0000000000000000"}})", "Stores the OpenRouter API key.");
    broker::add_frame_command<>(
        table, "zorva_local_provider_openrouter_delete", {},
        [](BrokerStateMutex& state) { return delete_openrouter_key_command(state); }, "{}",
        "Deletes the stored OpenRouter API key.");
    broker::add_frame_command<>(
        table, "zorva_local_provider_default_load", {},
        [](BrokerStateMutex& state) { return load_default_route_command(state); }, "{}",
        "Loads the default model route.");
    broker::add_frame_command<ProviderDefaultSaveRequest>(
        table, "zorva_local_provider_default_save", {"request"},
        [](BrokerStateMutex& state, const ProviderDefaultSaveRequest& request) {
            return save_default_route_command(state, request);
        },
        R"({"request":{"route":"openrouter/openai/gpt-4o"}})", "Saves the default model route.");
    broker::add_frame_command<>(
        table, "zorva_local_provider_default_clear", {},
        [](BrokerStateMutex& state) { return clear_default_route_command(state); }, "{}",
        "Clears the default model route.");
    broker::add_frame_command<>(
        table, "zorva_local_provider_connections_list", {},
        [](BrokerStateMutex& state) { return list_provider_connections_command(state); }, "{}",
        "Lists the model-provider connections.");
    broker::add_frame_command<ProviderConnectionSaveRequest>(
        table, "zorva_local_provider_connection_save", {"request"},
        [](BrokerStateMutex& state, const ProviderConnectionSaveRequest& request) {
            return save_provider_connection_command(state, request);
        },
        R"({"request":{"label":"Local","presetKind":"custom","endpoint":"http://127.0.0.1:8080/v1","explicitModelIds":[],"apiKey":"local-key-0000000000"}})",
        "Creates or updates a model-provider connection.");
    broker::add_frame_command<ProviderConnectionRemoveRequest>(
        table, "zorva_local_provider_connection_remove", {"request"},
        [](BrokerStateMutex& state, const ProviderConnectionRemoveRequest& request) {
            return remove_provider_connection_command(state, request);
        },
        R"({"request":{"connectionId":"000000000000000000000000"}})", "Removes a model-provider connection.");
    // The "request" key is present in the example even though its object is empty.
    broker::add_frame_command<ProviderCatalogLoadRequest>(
        table, "zorva_local_provider_catalog", {"request"},
        [](BrokerStateMutex& state, const ProviderCatalogLoadRequest& request) {
            return load_provider_catalog_command(state, request);
        },
        R"({"request":{}})", "Lists the models the sidecar host offers with the provider connections.",
        broker::FrameThreads::apart);  // the host run must not hold the lane

    // The system map of the plan accepted in one conversation.
    broker::add_frame_command<std::string>(
        table, "zorva_local_system_map_load", {"conversation_ref"},
        [](BrokerStateMutex& state, const std::string& conversation) { return load_system_map(state, conversation); },
        R"({"conversation_ref":"plan-chat-00000000000000000000000000000001"})",
        "Loads the system map of the plan accepted in a conversation.",
        broker::FrameThreads::apart);  // the host runs with the lock released, off the lane
}

}  // namespace providers
