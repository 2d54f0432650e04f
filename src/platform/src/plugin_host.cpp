/*
 * Answers or refuses the calls made to the shell. route_invocation applies the access decision,
 * then offers the call to PluginHost::handle and last to the invoke handler. Listeners are kept as
 * (window, event, id) entries under a mutex: listen adds them, unlisten removes them and listening
 * queries them. emit passes its event to the callback without consulting those entries.
 */
#include "plugin_host.hpp"

#include <fmt/format.h>


namespace platform {
namespace {

const base::json::Value* plugin_arg(const Invocation& invocation, std::string_view key) {
    const base::json::Value* args = invocation.payload.object();
    return args ? args->find(key) : nullptr;
}

// A missing key, a payload that is not an object and a value of another type all give an empty
// string, which listen and emit then refuse as an event name.
std::string string_arg(const Invocation& invocation, std::string_view key) {
    const base::json::Value* value = plugin_arg(invocation, key);
    return value && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void route_invocation(const ShellConfig& config, PluginHost& plugins, const InvokeHandler& handler,
                      Invocation& invocation) {
    bool plugin = PluginHost::is_plugin_command(invocation.command);
    if (config.check_access) {
        auto access = config.check_access(invocation.window, invocation.origin == config.app_origin(),
                                          invocation.command);
        if (!access) {
            invocation.reply.reject_text(access.error());
            return;
        }
    } else if (plugin) {
        // With no access check configured, built-in commands are denied outright, while other
        // commands still go on to the handler.
        invocation.reply.reject_text(fmt::format("Command {} not allowed by ACL", invocation.command));
        return;
    }
    if (plugins.handle(invocation)) return;
    // A handler that returns false must not have replied, since the rejection below then answers
    // the call.
    if (handler && handler(invocation)) return;
    invocation.reply.reject_text(fmt::format("Command {} not found", invocation.command));
}

bool PluginHost::handle(Invocation& invocation) {
    const std::string& command = invocation.command;
    if (!is_plugin_command(command)) return false;
    if (command == "plugin:event|listen") {
        listen(invocation);
    } else if (command == "plugin:event|unlisten") {
        unlisten(invocation);
    } else if (command == "plugin:event|emit") {
        emit(invocation);
    } else if (command == "plugin:app|name") {
        invocation.reply.resolve(json_quote(config_.product_name));
    } else if (command == "plugin:app|version") {
        invocation.reply.resolve(json_quote(config_.version));
    } else {
        // Unknown plug-in commands are answered here too, so no command with the plug-in prefix
        // ever reaches the invoke handler.
        invocation.reply.reject_text(fmt::format("{} is not supported by this shell", command));
    }
    return true;
}

void PluginHost::listen(Invocation& invocation) {
    std::string event = string_arg(invocation, "event");
    if (!is_valid_event_name(event)) {
        invocation.reply.reject_text("invalid event name");
        return;
    }
    unsigned long long id;
    {
        std::lock_guard lock(mutex_);
        // Taking the id and storing the entry under one lock keeps ids unique across concurrent
        // calls: the first gets 1, the next 2.
        id = next_listener_++;
        listeners_.emplace(invocation.window, event, id);
    }
    invocation.reply.resolve(std::to_string(id));
}

void PluginHost::unlisten(Invocation& invocation) {
    std::string event = string_arg(invocation, "event");
    const base::json::Value* id = plugin_arg(invocation, "eventId");
    if (auto number = id ? id->as_u64() : std::nullopt) {
        std::lock_guard lock(mutex_);
        // The window is part of the key, so a call from one window cannot remove another's
        // listener; an unknown id erases nothing and the call still resolves.
        listeners_.erase({invocation.window, event, *number});
    }
    invocation.reply.resolve("null");
}

void PluginHost::emit(Invocation& invocation) {
    std::string event = string_arg(invocation, "event");
    if (!is_valid_event_name(event)) {
        invocation.reply.reject_text("invalid event name");
        return;
    }
    const base::json::Value* payload = plugin_arg(invocation, "payload");
    // The mutex is not held here, so the callback may call listening without deadlocking.
    emit_(event, payload ? base::json::write(*payload) : std::string("null"));
    invocation.reply.resolve("null");
}

bool PluginHost::listening(std::string_view window, std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (const auto& [w, e, id] : listeners_) {
        if (w == window && e == event) return true;
    }
    return false;
}

}  // namespace platform
