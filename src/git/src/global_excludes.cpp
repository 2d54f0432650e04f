// What git reads as the user's global configuration: its excludes file, asked of git and
// kept while the configuration stands. Apart from the runs themselves, so a program that
// only runs git links none of this.
#include <cstdlib>
#include <system_error>

#include "program_variables.hpp"
#include "zorva/base/git_global.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"

namespace zorva::git {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::optional<std::filesystem::path> look_up_global_excludes_file() {
    GitCommand command;
    command.program = git_executable();
    std::error_code ec;
    command.directory = std::filesystem::temp_directory_path(ec);
    if (ec) command.directory = "/tmp";
    remove_inherited_git_variables(command);
    command.set_env("GIT_CONFIG_NOSYSTEM", "1").set_env("GIT_CONFIG_COUNT", "0");
    command.append({"config", "--global", "--path", "--get", "core.excludesFile"});
    auto output = run_git_command(command);
    if (!output) return std::nullopt;
    if (output->exit_code == 0) {
        if (!base::is_valid_utf8(output->out)) return std::nullopt;
        auto path = base::trim_white_space(output->out);
        if (path.empty()) return std::nullopt;
        return std::filesystem::path(std::string(path));
    }
    std::string xdg = env_or_empty("XDG_CONFIG_HOME");
    if (!xdg.empty()) return std::filesystem::path(xdg) / "git" / "ignore";
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".config" / "git" / "ignore";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> global_configuration_basis() {
    return base::global_git_configuration_basis(git_executable());
}

std::optional<std::filesystem::path> global_excludes_file() {
    // Asked for by every look at a checkout: the git run is made again only when what its
    // answer rests on has changed.
    static base::KeptUnderBasis<std::optional<std::filesystem::path>> kept;
    return kept.get(global_configuration_basis(), look_up_global_excludes_file);
}

}  // namespace zorva::git
