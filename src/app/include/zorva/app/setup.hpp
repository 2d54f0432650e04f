#pragma once
// The setup hook: creates every shared state object once, before any window shows or any
// command can arrive, and ends with the routing of deep links.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorva/broker/state.hpp"
#include "zorva/commands/command_table.hpp"
#include "zorva/base/result.hpp"
#include "zorva/platform/keep_awake.hpp"

namespace app {

using commands::Application;
using commands::CommandCall;
using commands::CommandTable;

struct SetupOptions {
    bool callback_launch = false;
    std::string identifier;  // the application identifier; names the local data folder
    std::shared_ptr<platform::KeepAwakeBackend> keep_awake;
};

// Runs the steps in order; an error ends start-up ("Vorlan Zorva failed to start.", status 1).
[[nodiscard]] base::Result<void> setup_app(Application& app, const SetupOptions& options);

// Builds the broker runtime state over the main record store, takes its lock once (the
// store's label is read back under it), and registers it. A state that cannot be locked
// fails with "broker state unavailable during setup", which ends start-up. Returns the
// label read under the lock (for the phone-pairing state).
[[nodiscard]] base::Result<std::string> setup_broker_state(Application& app, broker::BrokerStateParts parts);

// The sidecar host beside the running executable: "vorlan-zorva-sidecar-host" in its folder,
// when that is a regular file (not a link, not a folder); else, in a development build, the
// copy that build wrote, tested the same way.
std::optional<std::filesystem::path> find_sidecar_host();

// Emits "zorva-notification-activated" with the text as a JSON string.
void emit_notification_activated(Application& app, const std::string& text);

// ---- deep links -------------------------------------------------------------------------

inline constexpr std::string_view kPairingLinkPrefix = "vorlan-zorva://pair#";
inline constexpr std::string_view kPairingLinkEvent = "zorva://pairing-link";

// Where sign-in redirects go once sign-in exists: the callback task (one URL, result
// dropped) and the callback-launch task (the same, then the process ends with status 0).
struct SignInLinks {
    std::function<void(std::string url)> start_callback_task;
    std::function<void(std::string url)> start_callback_launch_task;
};

// Routes the start-up links once and subscribes `handle_deep_link_urls` to later ones.
// Returns whether a callback-launch task was started.
bool route_startup_deep_links(Application& app, const SignInLinks& sign_in, bool callback_launch);

// The links of one "deep-link://new-url" notification: pairing links go to the
// front end, every other link to the sign-in callback task.
void handle_deep_link_urls(Application& app, const SignInLinks& sign_in, const std::vector<std::string>& urls);

}  // namespace app
