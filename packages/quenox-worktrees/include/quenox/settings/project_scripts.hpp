#pragma once
// Per-project lifecycle scripts, kept by the project in ".quenox/scripts.toml". The file
// comes from the user's repository (for a new worktree: from the branch just checked
// out), so loading is lenient and never fails; whether a script runs is the caller's call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenox {

struct ProjectScripts {
    std::optional<std::string> setup;
    std::optional<std::string> run;
    std::optional<std::string> cleanup;
    bool auto_setup = false;
    std::vector<std::string> default_tabs;
    bool operator==(const ProjectScripts&) const = default;
};

enum class LifecyclePhase { Setup = 0, Run = 1, Cleanup = 2 };

// The scripts of ROOT/.quenox/scripts.toml; the empty default when the file is missing,
// unreadable, not UTF-8 (silently) or rejected (with one warning event).
[[nodiscard]] ProjectScripts load_project_scripts(const std::filesystem::path& root);

// The phase's script trimmed of white space; nothing when absent or blank. A view into
// SCRIPTS, valid while it lives.
[[nodiscard]] std::optional<std::string_view> project_script(const ProjectScripts& scripts, LifecyclePhase phase);

}  // namespace quenox
