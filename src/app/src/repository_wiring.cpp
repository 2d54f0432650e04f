/*
 * Puts the repository commands into the command table: setup bind, folder pick, inspect and view
 * load. Three of them read an argument and run a single broker body. The pick has to wait for an
 * answer in between, so it takes a context snapshot from the broker state, waits for the folder
 * dialog, and only then enters the broker again with both results. A step of the pick that fails
 * rejects the call with a reason and ends the command.
 */
#include "zorva/app/repository_wiring.hpp"

#include <memory>

#include "zorva/app/broker_call.hpp"
#include "zorva/app/broker_wiring.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/repository_commands.hpp"
#include "zorva/broker/repository_view.hpp"
#include "zorva/platform/shell.hpp"

namespace app {
namespace {

using DialogAnswer = std::optional<std::filesystem::path>;

void reject_reason(CommandCall& call, std::string reason) { call.reject(base::CommandRejection{std::move(reason)}); }

// The pick's first blocking step: the context as it stands before the dialog opens.
boost::asio::awaitable<std::optional<broker::RepositorySetupContext>> pick_snapshot(CommandCall& call) {
    // Fetched before the switch to the blocking pool and copied into the closure, so the work
    // there does not touch call.
    broker::BrokerStateSource source = broker_state_source(call);
    auto outcome = co_await call.runtime().run_blocking([source] {
        broker::SharedBrokerState state = source();
        if (!state) throw std::runtime_error("broker state not registered");
        return broker::snapshot_repository_setup_context(*state);
    });
    // Failure has two layers: the outer one means the blocking step itself did not complete, as
    // with the throw above, and gives a fixed reason; the inner one carries the broker's own.
    if (!outcome) {
        reject_reason(call, std::string(broker::kBrokerCommandUnavailable));
        co_return std::nullopt;
    }
    if (!*outcome) {
        reject_reason(call, std::move(outcome->error()));
        co_return std::nullopt;
    }
    co_return std::move(**outcome);
}

// Opens the folder dialog on the window thread and waits for it without any lock held.
// Nothing: the dialog ended without an answer.
boost::asio::awaitable<std::optional<DialogAnswer>> ask_for_folder(CommandCall& call) {
    auto [sender, receiver] = base::make_oneshot<DialogAnswer>();
    auto shared = std::make_shared<base::OneshotSender<DialogAnswer>>(std::move(sender));
    platform::Shell* shell = &call.shell();
    shell->post([shell, shared]() mutable {
        shell->file_dialog().pick_folder({}, [shared](DialogAnswer answer) { shared->send(std::move(answer)); });
        shared.reset();  // only the dialog's callback keeps the sender now
    });
    // Dropping this copy matters: if the dialog goes away without calling back, the last sender
    // dies with its callback and the wait below ends with nothing instead of lasting for good.
    shared.reset();
    auto answer = co_await receiver.receive();
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

boost::asio::awaitable<void> pick_command(CommandCall call) {
    auto snapshot = co_await pick_snapshot(call);
    if (!snapshot) co_return;
    auto answer = co_await ask_for_folder(call);
    if (!answer) {
        reject_reason(call, std::string(broker::repository_error_code(broker::RepositoryError::PickerUnavailable)));
        co_return;
    }
    // Stays empty when the dialog was answered with no folder; the broker command still runs then
    // and receives the empty path.
    std::optional<std::filesystem::path> path;
    if (*answer) {
        auto local = broker::picked_item_path(**answer);
        if (!local) {
            reject_reason(call, std::move(local.error()));
            co_return;
        }
        // Checked before the body is built, so an over-long path is refused without entering the
        // broker a second time.
        if (broker::path_too_long(*local)) {
            reject_reason(call, std::string(broker::kRepositoryPathTooLong));
            co_return;
        }
        path = std::move(*local);
    }
    // Carries the context from before the dialog, not a fresh one; the state may have moved on
    // while the dialog was open.
    auto body = [snapshot = std::move(*snapshot), path = std::move(path)](broker::BrokerStateMutex& state) {
        return broker::pick_repository_command(state, snapshot, path);
    };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

}  // namespace

void register_repository_commands(CommandTable& table) {
    table.add_async(std::string(broker::kRepositorySetupBindCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        broker::RepositorySetupBindRequest request;
        if (!read_arg(call, "request", request)) co_return;
        auto body = [request = std::move(request)](broker::BrokerStateMutex& state) {
            return broker::bind_repository_setup(state, request);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    // Registered directly, as it reads no argument and has steps of its own before the body.
    table.add_async(std::string(broker::kRepositoryPickCommand), pick_command);
    table.add_async(std::string(broker::kRepositoryInspectCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        std::string handle;
        if (!read_arg(call, "repository_handle_id", handle)) co_return;
        auto body = [handle = std::move(handle)](broker::BrokerStateMutex& state) {
            return broker::inspect_repository_command(state, handle);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
    table.add_async(std::string(broker::kRepositoryViewLoadCommand), [](CommandCall call) -> boost::asio::awaitable<void> {
        broker::LocalRepositoryViewLoadRequest request;
        // As with the bind, a request that cannot be read stops here and load_repository_view is
        // not reached.
        if (!read_arg(call, "request", request)) co_return;
        auto body = [request = std::move(request)](broker::BrokerStateMutex& state) {
            return broker::load_repository_view(state, request);
        };
        auto task = run_in_frame(call, std::move(body));
        co_await std::move(task);
    });
}

}  // namespace app
