/*
 * Decides which commands a window or webview may call, and from which origin. A fixed grant list
 * is flattened into sorted command keys, and the table builder gives each key one entry that holds
 * the compiled window patterns. AccessAuthority answers from such a table: resolve weighs denials
 * before allowances and returns the admitting entries, and check turns an empty answer into the
 * rejection text. Patterns are compiled while the table is built, so a bad one fails there and not
 * during a call.
 */
#include "zorva/app_context/access_control.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace app_context {

namespace {

// The views refer to string literals in the static list, so they stay valid for the whole run; a
// grant built from temporary strings would dangle.
struct PluginGrant {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The default permission set of each built-in plug-in, plus the window plug-in's
// start_dragging, which the front end's drag regions need and no default set holds.
const std::vector<PluginGrant>& plugin_grants() {
    static const std::vector<PluginGrant> grants{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "toolkit_version", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title"}},
    };
    return grants;
}

// A local context admits the app's own pages and nothing else. Any other kind needs a foreign
// origin and a URL pattern that matches it, so an entry without a pattern matches no origin.
bool context_matches(const ExecutionContext& context, const CallOrigin& origin) {
    if (context.kind == ExecutionContext::Kind::local) return origin.is_app;
    return !origin.is_app && context.url_pattern && context.url_pattern->matches(origin.url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

// The origin must fit, and then one label is enough: a webview passes through its window's label
// even when e.webviews is empty, since any_matches is false for an empty list.
bool entry_admits(const AccessEntry& e, std::string_view window, std::string_view webview, const CallOrigin& origin) {
    return context_matches(e.context, origin) && (any_matches(e.webviews, webview) || any_matches(e.windows, window));
}

}  // namespace

// Keys are built once, on the first call; command "listen" of plug-in "event" becomes
// "plugin:event|listen".
const std::vector<std::string_view>& granted_command_keys() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto& g : plugin_grants())
            for (auto c : g.commands) out.push_back(fmt::format("plugin:{}|{}", g.plugin, c));
        std::sort(out.begin(), out.end());
        return out;
    }();
    // These views point into texts, which is static too and never changes after the sort; a local
    // vector would leave them dangling.
    static const std::vector<std::string_view> keys(texts.begin(), texts.end());
    return keys;
}

// The first pattern that does not compile ends the build with its error. Each entry owns its
// patterns, so they are compiled again for every key.
base::Result<AccessControlTable> build_access_control_table(const std::vector<std::string_view>& window_patterns) {
    AccessControlTable table;
    for (std::string_view key : granted_command_keys()) {
        AccessEntry entry;
        for (auto pattern : window_patterns) entry.windows.push_back(TRY(GlobPattern::compile(pattern)));
        table.allowed_commands.insert_or_assign(std::string(key), std::vector<AccessEntry>{std::move(entry)});
    }
    return table;
}

std::string acl_rejection(std::string_view command_key) {
    return fmt::format("Command {} not allowed by ACL", command_key);
}

// The returned pointers lead into table_, so they must not be used after this object is gone.
std::vector<const AccessEntry*> AccessAuthority::resolve(std::string_view key, std::string_view window,
                                                         std::string_view webview, const CallOrigin& origin) const {
    // A denial looks at the origin alone: one matching entry blocks the key for all windows and
    // webviews, whatever the allowed list says.
    if (auto denied = table_.denied_commands.find(key); denied != table_.denied_commands.end())
        for (const auto& e : denied->second)
            if (context_matches(e.context, origin)) return {};
    std::vector<const AccessEntry*> admitted;
    if (auto allowed = table_.allowed_commands.find(key); allowed != table_.allowed_commands.end())
        for (const auto& e : allowed->second)
            if (entry_admits(e, window, webview, origin)) admitted.push_back(&e);
    return admitted;
}

base::Result<void> AccessAuthority::check(std::string_view key, std::string_view window, std::string_view webview,
                                          const CallOrigin& origin) const {
    const bool built_in = key.starts_with("plugin:");
    // A command without the "plugin:" prefix passes from the app's own pages unless the table
    // covers app commands. Plug-in commands and foreign origins go on to resolve and need an
    // admitting entry.
    if (!built_in && origin.is_app && !table_.app_commands_in_table) return {};
    if (resolve(key, window, webview, origin).empty()) return base::fail(acl_rejection(key));
    return {};
}

}  // namespace app_context
