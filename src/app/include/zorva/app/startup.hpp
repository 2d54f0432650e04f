#pragma once
// Process entry: the fixed order of start-up and the checks made before anything else.
#include <cstddef>
#include <string>
#include <vector>

#include "zorva/base/result.hpp"

namespace app {

struct InvocationClass {
    bool refused = false;          // the process must not start
    bool callback_launch = false;  // started to deliver the sign-in redirect; meaningful when not refused
};

// Makes every git child accept long paths: appends core.longpaths=true to git's
// environment configuration (GIT_CONFIG_COUNT / GIT_CONFIG_KEY_i / GIT_CONFIG_VALUE_i)
// unless an entry already names it. Runs while the process is single-threaded; a variable
// that cannot be set ends the process with status 101.
void ensure_git_long_paths();

// Classifies the command-line arguments (without the program name).
InvocationClass classify_invocation(const std::vector<std::string>& args);

// Whether `arg` is the sign-in redirect URL of the program's own scheme.
bool is_sign_in_redirect(const std::string& arg);

inline constexpr const char* kRefusedInvocationLine =
    "Vorlan Zorva: invalid invocation. The app has no MCP server; Vorlan's tools are `vorlan mcp`.\n";

// The general blocking pool's size that VORLAN_ZORVA_BLOCKING_THREADS forces (1 to 1024),
// 0 when it is unset (the runtime's own choice), or the start-up line for any other value.
[[nodiscard]] base::Result<std::size_t, std::string> forced_blocking_threads(const char* value);

// Runs the application and ends the process; never returns.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace app
