#include "zorva/app/setup.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "zorva/app/local_state.hpp"
#include "zorva/app/sign_in_setup.hpp"
#include "zorva/broker/project_policy.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/defect_resolution/lane_lookup.hpp"
#include "zorva/control_plane/session_control_plane.hpp"
#include "zorva/conversations/commands.hpp"
#include "zorva/local_execution/hooks.hpp"
#include "zorva/local_execution/prepare.hpp"
#include "zorva/plan_worktrees/hooks.hpp"
#include "zorva/plan_worktrees/leftovers.hpp"
#include "zorva/providers/registry.hpp"
#include "zorva/providers/system_map.hpp"
#include "zorva/repositories/commands.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_daemon/commands.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"
#include "zorva/tirzo_lanes/lanes.hpp"
#include "zorva/app/shell_commands.hpp"
#include "zorva/notifications/activation.hpp"
#include "zorva/notifications/commands.hpp"
#include "zorva/phone_pairing/desktop.hpp"
#include "zorva/platform/folders.hpp"
#include "zorva/platform/shell.hpp"

namespace app {

void emit_notification_activated(Application& app, const std::string& text) {
    app.shell.emit("zorva-notification-activated", platform::json_quote(text));
}

namespace {

bool is_plain_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> find_sidecar_host() {
    if (auto exe = platform::executable_path()) {
        auto candidate = exe->parent_path() / "vorlan-zorva-sidecar-host";
        if (is_plain_file(candidate)) return candidate;
    }
    return std::nullopt;
}

base::Result<std::string> setup_broker_state(Application& app, broker::BrokerStateParts parts) {
    broker::SharedBrokerState state = broker::new_broker_state(std::move(parts));
    std::string label;
    {
        // Whatever keeps the lock from being taken (a poisoned mutex, a store already in
        // use), start-up does not go on without the state.
        auto guard = broker::lock_broker_state(*state);
        if (!guard) return base::fail(std::string("broker state unavailable during setup"));
        label = (*guard)->localStore->label();
    }
    app.states.manage(state);
    return label;
}

base::Result<void> setup_app(Application& app, const SetupOptions& options) {
    // 1. Notification activation: the notifications service keeps one handler for the
    //    process's lifetime.
    notifications::set_activation_handler(
        [&app](const std::string& text) { emit_notification_activated(app, text); });

    // 2. The application's local data folder.
    std::filesystem::path data_dir = TRY(platform::local_data_dir(options.identifier));

    // 3. The state folder and the native-state root over it (object 1). The root secrets
    //    live where VORLAN_ZORVA_SECRET_STORE says; the file store is announced now, and a
    //    secret store that cannot be reached keeps every state closed (step 8 then ends
    //    start-up): there is no fallback from one store to the other.
    std::filesystem::path state_dir = data_dir / "state";
    std::shared_ptr<platform::RootSecretBackend> secrets = choose_root_secret_backend(options.identifier, data_dir);
    //    A folder whose secrets are in the other store is not opened at all: read with this
    //    store, its secrets would be "missing" and its state set aside.
    if (auto refusal = refuse_other_secret_store(options.identifier, data_dir, *secrets)) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return base::fail(std::string("the local state keeps its root secrets in the other store"));
    }
    app.states.manage(std::make_shared<storage::NativeStateRoot>(storage::native_state_root(state_dir, secrets)));

    // 4. The agent runtime's manifest shipped in the resource folder, when there is one;
    //    without a resource folder (or a manifest there) the per-user manifest is used.
    if (auto resources = platform::resource_dir()) (void)tirzo_daemon::record_bundled_runtime_manifest(*resources);

    // 5. Objects 2 to 6 in order: the daemons are registered here by their module; then
    //    agent sign-ins and the signing-in provider, both empty; the lanes, none yet; the
    //    keep-awake slot is ours.
    tirzo_daemon::register_daemon_states(app.states);
    tirzo_daemon::register_sign_in_states(app.states);
    tirzo_lanes::register_lane_state(app.states);
    app.states.manage(std::make_shared<KeepAwakeState>(options.keep_awake));

    // 6. The sidecar host beside the executable, or none (no fallback location: a copy of the
    //    program placed elsewhere runs without a host rather than one from a build folder).
    std::optional<std::filesystem::path> sidecar_host = find_sidecar_host();

    // 7. Built-in registry entries: the sidecar host is pinned by digest now, and every
    //    later run checks that digest again and runs the very file it hashed. No local
    //    agent is given.
    std::shared_ptr<providers::AgentRegistry> registry = providers::register_bundled_executables(sidecar_host, std::nullopt);

    // 8. Installation identity from the "device-bootstrap" store; its error ends start-up.
    //    A keyring that kept it closed is named on stderr, with the remedy, before start-up
    //    ends with its fixed line.
    auto installation_or = open_installation_identity(state_dir, secrets);
    if (!installation_or) {
        if (auto notice = platform::root_secret_store_failure_notice(*secrets, data_dir))
            std::fprintf(stderr, "%s\n", notice->c_str());
        return base::fail(std::move(installation_or.error()));
    }
    InstallationState installation = std::move(*installation_or);

    // 9. Broker runtime state over the main record store, labelled with the installation id.
    // 10. Lock it once for the store's label, or fail with "broker state unavailable during setup".
    // 14 (broker part). The state is registered as it is built; no command is served before
    //     the setup hook has returned.
    broker::BrokerStateParts broker_parts;
    broker_parts.localStore =
        std::make_shared<broker::LocalRecordStore>(storage::new_local_store(installation.installation_id, state_dir, secrets));
    //     Plan worktrees reach the conversation store over this same record store.
    std::shared_ptr<zorva::plan_worktrees::ConversationStore> conversation_store =
        conversations::conversation_store(broker_parts.localStore);
    //     The system map of plan worktrees runs the built-in sidecar host of this registry.
    std::shared_ptr<broker::ExecutableRegistry> bundled_registry = registry;
    broker_parts.executableRegistry = std::move(registry);
    broker_parts.stateRoot = state_dir;
    broker_parts.clock = broker::system_grant_clock();
    std::string store_label = TRY(setup_broker_state(app, std::move(broker_parts)));
    //     What a worktree creation of ours that a kill cut short left in a user's repository
    //     is settled now, on the blocking pool, off every command's way.
    app.runtime.spawn([&runtime = app.runtime, state_dir]() -> boost::asio::awaitable<void> {
        auto settling = runtime.run_waiting(base::Waits::children, [state_dir] {
            zorva::plan_worktrees::settle_noted_creations(
                zorva::plan_worktrees::make_repository_root(state_dir.string()));
            return true;
        });
        (void)co_await std::move(settling);
    });

    // 11. Phone pairing state (object 7): its own vault under the state folder, labelled
    //     with the installation id.
    app.states.manage(phone_pairing::new_phone_pairing_state(state_dir, secrets, store_label));

    // 12. Native auth runtime from the state folder and the installation identifier.
    auth::AuthRuntimeHandle auth_runtime = TRY(build_auth_runtime(app, state_dir, store_label, secrets));
    // 13. A reset installation identity: the front end is told once that custody was set aside.
    if (installation.reset) auth_runtime->raise_custody_set_aside();
    // 14. The native auth runtime (object 9), and what the broker's tool-permission commands
    //     reach through it: the control plane with the signed-in session, and the
    //     repositories' mapping check.
    app.states.manage(auth_runtime);
    auto binding = std::make_shared<broker::ToolPermissionBinding>();
    binding->control_plane = [auth_runtime] { return control_plane::session_control_plane(auth_runtime); };
    binding->mapping_check = repositories::repository_mapping_check();
    app.states.manage(binding);
    //     The shell-session bind's close-out and submission pass reach local execution here.
    app.states.manage(local_execution::local_execution_hooks(auth_runtime));
    //     Prepare: one preparation lock for the process, and what it reaches of the
    //     repositories (a handle's checkout, its GitHub project), the conversation store, the
    //     system map (evidence, planning world, sidecar host, plan source), and the agent
    //     runtime (the home folder of a project's running daemon).
    app.states.manage(std::make_shared<local_execution::PreparationLock>());
    auto prepare = std::make_shared<local_execution::PrepareServices>();
    prepare->conversations = conversation_store;
    prepare->systemMap = providers::plan_worktree_system_map(bundled_registry);
    prepare->checkout = [](broker::BrokerRuntimeState& state, std::string_view handle) {
        return repositories::load_repository_mapping_locked(state, handle);
    };
    prepare->githubProject = [](const std::filesystem::path& checkout) -> std::optional<std::string> {
        auto origin = repositories::repository_origin_of_folder(checkout);
        if (!origin) return std::nullopt;
        return origin->owner + "/" + origin->name;
    };
    prepare->storeStateDir = state_dir;
    prepare->daemonHome = [daemons = app.states.find<tirzo_daemon::TirzoDaemons>()](
                              const std::filesystem::path& project) -> std::optional<std::filesystem::path> {
        if (!daemons) return std::nullopt;
        return tirzo_daemon::daemon_home_dir(*daemons, tirzo_daemon::project_key(project));
    };
    app.states.manage(prepare);
    //     The lanes reach defect-resolution records through their lookup.
    app.states.manage(zorva::defect_resolution::lane_defect_lookup());
    //     The binds' legacy classification and the view's plan folder reach plan worktrees,
    //     the plan worktrees' settlement reads the lanes' lifecycle, and the lifecycle and
    //     the setup bind drain activations and erase notification metadata, through the state.
    if (auto shared = app.states.find<broker::BrokerStateMutex>()) {
        auto guard = broker::lock_broker_state_mutex(*shared);
        if (!guard) return base::fail(std::string("broker state unavailable during setup"));
        (*guard)->planWorktreeHooks = zorva::plan_worktrees::plan_worktree_hooks(conversation_store);
        (*guard)->workspaceLifecycle = local_execution::workspace_lifecycle_reader();
        (*guard)->notificationHooks = notifications::notification_hooks();
    }

    // 15. Deep links: the start-up links once, then a subscription for later ones. A callback
    //     launch with nothing to deliver ends here with status 0: no window would ever show.
    auto launch = std::make_shared<CallbackLaunchWait>();
    app.states.manage(launch);
    bool delivering = route_startup_deep_links(app, sign_in_links(app, auth_runtime, launch), options.callback_launch);
    if (options.callback_launch && !delivering) app.shell.request_exit(0);

    // 16.
    return {};
}

// ---- deep links -------------------------------------------------------------------------

namespace {

bool is_pairing_link(std::string_view url) { return url.size() >= kPairingLinkPrefix.size() && url.starts_with(kPairingLinkPrefix); }

void emit_pairing_link(Application& app, const std::string& url) {
    app.shell.emit(kPairingLinkEvent, platform::json_quote(url));
}

}  // namespace

bool route_startup_deep_links(Application& app, const SignInLinks& sign_in, bool callback_launch) {
    bool launch_task_started = false;
    for (const std::string& url : app.shell.deep_links().startup_links()) {
        if (is_pairing_link(url)) {
            emit_pairing_link(app, url);
        } else if (callback_launch) {
            if (sign_in.start_callback_launch_task) {
                sign_in.start_callback_launch_task(url);
                launch_task_started = true;
            }
        } else if (sign_in.start_callback_task) {
            sign_in.start_callback_task(url);
        }
    }
    app.shell.deep_links().subscribe_urls(
        [&app, sign_in](const std::vector<std::string>& urls) { handle_deep_link_urls(app, sign_in, urls); });
    return launch_task_started;
}

void handle_deep_link_urls(Application& app, const SignInLinks& sign_in, const std::vector<std::string>& urls) {
    for (const std::string& url : urls) {
        if (is_pairing_link(url)) emit_pairing_link(app, url);
        else if (sign_in.start_callback_task) sign_in.start_callback_task(url);
    }
}

}  // namespace app
