#include "plugin_host.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

// The argument object of a plug-in call; an empty object for a bytes payload or bad text.
nlohmann::json plugin_args(const Invocation& invocation) {
    const std::string* text = invocation.payload.json_text();
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::string string_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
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

bool PluginHost::handle(Invocation& invocation) {
    const std::string& command = invocation.command;
    if (!is_plugin_command(command)) return false;
    bool allowed = config_.allow_plugin_command &&
                   config_.allow_plugin_command(invocation.window, invocation.origin, command);
    if (!allowed) {
        invocation.reply.reject_text(
            fmt::format("{} not allowed on window {}", command, invocation.window));
        return true;
    }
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
        invocation.reply.reject_text(fmt::format("{} is not supported by this shell", command));
    }
    return true;
}

void PluginHost::listen(Invocation& invocation) {
    auto args = plugin_args(invocation);
    std::string event = string_arg(args, "event");
    if (!is_valid_event_name(event)) {
        invocation.reply.reject_text("invalid event name");
        return;
    }
    unsigned long long id;
    {
        std::lock_guard lock(mutex_);
        id = next_listener_++;
        listeners_.emplace(invocation.window, event, id);
    }
    invocation.reply.resolve(std::to_string(id));
}

void PluginHost::unlisten(Invocation& invocation) {
    auto args = plugin_args(invocation);
    std::string event = string_arg(args, "event");
    auto id = args.find("eventId");
    if (id != args.end() && id->is_number_unsigned()) {
        std::lock_guard lock(mutex_);
        listeners_.erase({invocation.window, event, id->get<unsigned long long>()});
    }
    invocation.reply.resolve("null");
}

void PluginHost::emit(Invocation& invocation) {
    auto args = plugin_args(invocation);
    std::string event = string_arg(args, "event");
    if (!is_valid_event_name(event)) {
        invocation.reply.reject_text("invalid event name");
        return;
    }
    auto payload = args.find("payload");
    emit_(event, payload == args.end() ? std::string("null") : payload->dump());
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
