/*
 * Builds fixed parts of the configuration from constants alone: the Content-Security-Policy, the
 * main window's settings and the deep-link plug-in's settings as JSON text.
 */
#include "zorva/app_context/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_context {

// Connections from the pages are limited to this list, so a new host must be added here. No
// script-src or style-src is given: default-src governs both until extend_policy adds one.
std::string content_security_policy() {
    const std::vector<std::string> connect{
        "'self'",
        "http://localhost:7220",
        "http://127.0.0.1:7220",
        "ws://localhost:7220",
        "ws://127.0.0.1:7220",
        fmt::format("http://{}", kEvaluationEdgeHost),
        fmt::format("https://{}", kStagingControlPlaneHost),
        fmt::format("wss://{}", kStagingRealtimeHost),
        fmt::format("https://{}", kProductionControlPlaneHost),
        fmt::format("wss://{}", kProductionRealtimeHost),
        "ws://127.0.0.1:7204",
        "ws://localhost:7204",
        fmt::format("wss://{}", kStagingRelayHost),
        fmt::format("wss://{}", kProductionRelayHost),
    };
    return fmt::format(
        "default-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; worker-src 'self' blob:; "
        "connect-src {}",
        fmt::join(connect, " "));
}

WindowSettings make_main_window() {
    WindowSettings w;
    // The access table admits callers by window label, so this label must match one of its
    // patterns or the window's plug-in commands are refused.
    w.label = std::string(kMainWindowLabel);
    w.url = {WindowUrl::Kind::app, "index.html"};
    w.center = true;
    w.width = 1440.0;
    w.height = 960.0;
    w.title = std::string(kProductName);
    w.title_bar_style = TitleBarStyle::overlay;
    w.traffic_light_position = LogicalPosition{16.0, 22.0};
    w.hidden_title = true;
    w.accept_first_mouse = true;
    return w;
}

std::string deep_link_plugin_settings() {
    nlohmann::json schemes = nlohmann::json::array({std::string(kDeepLinkScheme)});
    nlohmann::json settings = nlohmann::json::object();
    settings["desktop"] = {{"schemes", schemes}};
    // Mobile is an array of objects where desktop is a single object:
    // [{"appLink":false,"scheme":["example"]}] for a scheme "example".
    settings["mobile"] = nlohmann::json::array({{{"appLink", false}, {"scheme", schemes}}});
    return settings.dump();  // nlohmann's objects keep their keys in ascending order
}

}  // namespace app_context
