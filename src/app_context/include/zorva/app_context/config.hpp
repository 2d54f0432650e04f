#pragma once
// The application's constant configuration: identity, its one window, the content
// security policy, where the front end comes from, packaging and plug-in settings.
// Nothing here is read at run time; build_app_context turns the constants into values.

#include "zorva/app_context/semver.hpp"
#include "zorva/base/url.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app_context {

inline constexpr std::string_view kProductName = "Vorlan Zorva";
inline constexpr std::string_view kVersionText = "1.2.4";
inline constexpr std::string_view kIdentifier = "com.vorlanzorva.app";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "vorlan-zorva";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5422/";
inline constexpr std::string_view kSidecarHostBinary = "binaries/vorlan-zorva-sidecar-host";

// The service hosts the pages may connect to (bare hosts: the policy names scheme and host
// only). Other modules that default to these services should take the hosts from here.
inline constexpr std::string_view kEvaluationEdgeHost = "edge.eval.vorlanzorva.com";
inline constexpr std::string_view kStagingControlPlaneHost = "api.staging.vorlanzorva.com";
inline constexpr std::string_view kStagingRealtimeHost = "realtime.staging.vorlanzorva.com";
inline constexpr std::string_view kProductionControlPlaneHost = "api.vorlanzorva.com";
inline constexpr std::string_view kProductionRealtimeHost = "realtime.vorlanzorva.com";
inline constexpr std::string_view kStagingRelayHost = "relay.staging.vorlanzorva.com";
inline constexpr std::string_view kProductionRelayHost = "relay.vorlanzorva.com";

// The policy sent with every page, before the script hash sources are added.
std::string content_security_policy();

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// A window's page: a path inside the embedded front end, or an absolute address.
struct WindowUrl {
    enum class Kind { app, external } kind = Kind::app;
    std::string value;
};

enum class Theme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
enum class ScrollBarStyle { standard, fluent_overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };

struct WindowEffects {
    std::vector<std::string> effects;
    std::optional<std::string> state;
    std::optional<double> radius;
};

// Every setting of a window in the order the shell reads them; defaults are the shell's
// own, the configuration sets the ones named in make_main_window().
struct WindowSettings {
    std::string label;
    bool create_at_start = true;
    WindowUrl url;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<std::variant<bool, double>> prevent_overflow;  // a flag or a margin
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    bool no_redirection_bitmap = false;
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    std::optional<LogicalPosition> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<WindowEffects> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::array<std::uint8_t, 4>> background_color;  // RGBA
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
    bool limit_navigations_to_app_bound_domains = false;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled = true;
};

struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    std::map<std::string, std::string> headers;  // extra response headers
    std::vector<std::string> capabilities;
    // Whether the shell may add hash sources to the policy's directives when it serves a
    // page; true here for every directive.
    bool policy_extension_allowed = true;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    bool isolation_pattern = false;  // false: pages talk to the shell directly
    bool freeze_prototype = false;
};

struct AppSection {
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool tray_icon = false;
    bool macos_private_api = false;
    bool with_global_script_object = false;
    bool identifier_as_gtk_app_id = false;
};

struct BuildSection {
    base::Url development_url;
    std::string front_end_dist;  // relative to the native project's folder
};

struct BundleSection {
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    AppSection app;
    BuildSection build;
    BundleSection bundle;
    // Plug-in name -> its settings as compact JSON text (object keys ascending).
    std::map<std::string, std::string> plugins;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the package name, "vorlan-zorva"
};

// The one window the program opens, as configured.
WindowSettings make_main_window();

// The deep-link plug-in's settings as compact JSON text.
std::string deep_link_plugin_settings();

}  // namespace app_context
