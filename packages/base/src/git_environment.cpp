#include "zorva/base/git_environment.hpp"

#include <cstdlib>
#include <iterator>
#include <string_view>

extern char** environ;

namespace base {
namespace {

// Those that move git onto another repository come first: they are also taken out of the
// program's own environment at start-up.
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",          "GIT_WORK_TREE",  "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE",
};

// Then those that bring in configuration or programs, or have git write files of its own.
// GIT_CONFIG makes "git config" read that one file alone, so a listing of what the
// repository configures would come back empty while every other git command still reads
// the repository's configuration. GIT_EXEC_PATH decides which programs run as git's
// subcommands. The environment configuration entries are removed whole: the driver sets
// its own after them. What locates the user's own configuration (HOME, XDG_CONFIG_HOME,
// GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM) stays: commits keep the
// user's identity, and nothing there is the repository's.
constexpr std::string_view kProgramVariables[] = {
    "GIT_CONFIG",   "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS",
    "SSH_ASKPASS",  "GIT_SSH",               "GIT_SSH_COMMAND",  "GIT_EXEC_PATH",     "GIT_PROXY_COMMAND",
    "GIT_TRACE",    "GIT_TRACE2",            "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF",   "GIT_TRACE_PACKET",
    "GIT_TRACE_PERFORMANCE", "GIT_TRACE_SETUP", "GIT_TRACE_CURL", "GIT_TRACE_PACK_ACCESS", "GIT_TRACE_SHALLOW",
    "GIT_TRACE_REFS", "GIT_TRACE_FSMONITOR",
};

constexpr std::string_view kPrefixes[] = {"GIT_TRACE", "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"};

}  // namespace

std::vector<std::string> removed_git_variables() {
    std::vector<std::string> names(std::begin(kRepositoryVariables), std::end(kRepositoryVariables));
    names.insert(names.end(), std::begin(kProgramVariables), std::end(kProgramVariables));
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        for (auto prefix : kPrefixes)
            if (name.starts_with(prefix)) {
                names.emplace_back(name);
                break;
            }
    }
    return names;
}

void remove_repository_git_variables() {
    for (auto name : kRepositoryVariables) ::unsetenv(std::string(name).c_str());
}

}  // namespace base
