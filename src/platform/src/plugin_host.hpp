#pragma once
// The shell's own commands ("plugin:<plugin>|<command>"), shared by both backends.
// The access-control decision has been made when they get here (route_invocation); the
// ones our front end uses are answered and the rest are refused.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "zorva/platform/shell.hpp"

namespace platform {

class PluginHost {
public:
    using Emit = std::function<void(std::string_view event, std::string payload_json)>;

    PluginHost(const ShellConfig& config, Emit emit) : config_(config), emit_(std::move(emit)) {}

    static bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

    // Answers `invocation` when it names a built-in plug-in command; returns whether it did.
    bool handle(Invocation& invocation);

    // Whether `window` has a listener for `event`.
    bool listening(std::string_view window, std::string_view event) const;

private:
    void listen(Invocation& invocation);
    void unlisten(Invocation& invocation);
    void emit(Invocation& invocation);

    const ShellConfig& config_;
    Emit emit_;
    mutable std::mutex mutex_;
    unsigned long long next_listener_ = 1;
    std::set<std::tuple<std::string, std::string, unsigned long long>> listeners_;  // window, event, id
};

// Routes one call: the access decision first, then the shell's own plug-in commands, then
// the invoke handler; a call nobody claims is rejected as an unknown command.
void route_invocation(const ShellConfig& config, PluginHost& plugins, const InvokeHandler& handler,
                      Invocation& invocation);

// Event names are kept to a small alphabet, so a name can never smuggle in markup or script.
bool is_valid_event_name(std::string_view name);

}  // namespace platform
