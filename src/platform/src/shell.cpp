/*
 * Picks the shell backend, from an environment override or else from whether a display is
 * advertised, and builds the chosen one from a config.
 */
#include "zorva/platform/shell.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gtk_shell.hpp"
#include "headless_shell.hpp"

namespace platform {

base::Result<ShellKind> choose_shell_kind() {
    // An empty variable counts as unset and falls through to display detection, while an
    // unrecognised value is an error rather than a fallback.
    if (const char* chosen = std::getenv("VORLAN_ZORVA_SHELL"); chosen && *chosen) {
        std::string_view value = chosen;
        if (value == "gtk") return ShellKind::gtk;
        if (value == "headless") return ShellKind::headless;
        return base::fail(std::string("VORLAN_ZORVA_SHELL must be \"gtk\" or \"headless\""));
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool has_display = (display && *display) || (wayland && *wayland);
    return has_display ? ShellKind::gtk : ShellKind::headless;
}

base::Result<std::unique_ptr<Shell>> create_shell(ShellKind kind, ShellConfig config) {
    if (kind == ShellKind::headless) return make_headless_shell(std::move(config), STDIN_FILENO, STDOUT_FILENO);
    return make_gtk_shell(std::move(config));
}

}  // namespace platform
