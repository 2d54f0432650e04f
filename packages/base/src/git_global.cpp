/*
 * Folds the program path, three environment variables and the state of each candidate
 * configuration file into one string, so that a change in them shows as a different string.
 * Nothing is kept between calls. A file that cannot be described in full gives nullopt, never a
 * partial string.
 */
#include "zorva/base/git_global.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"

namespace base {
namespace {

// Unset and empty variables both come back as "", so the basis does not tell them apart.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Far beyond any hand-written configuration; a larger file is not kept.
constexpr size_t kGlobalFileLimit = size_t{4} << 20;

}  // namespace

std::optional<std::string> global_git_configuration_basis(const std::optional<std::filesystem::path>& program) {
    std::string basis = program ? program->native() : std::string("-");
    const std::string home = env_or_empty("HOME"), xdg = env_or_empty("XDG_CONFIG_HOME"),
                      named = env_or_empty("GIT_CONFIG_GLOBAL");
    for (const std::string* value : {&home, &xdg, &named}) {
        // The NUL keeps neighbouring values apart: "ab" then "c" must not equal "a" then "bc".
        // Environment strings cannot contain one.
        basis += '\0';
        basis += *value;
    }
    std::vector<std::filesystem::path> files;
    if (!named.empty()) files.emplace_back(named);
    if (!home.empty()) files.emplace_back(std::filesystem::path(home) / ".gitconfig");
    if (!xdg.empty()) files.emplace_back(std::filesystem::path(xdg) / "git" / "config");
    else if (!home.empty()) files.emplace_back(std::filesystem::path(home) / ".config" / "git" / "config");
    for (const auto& file : files) {
        struct stat st {};
        basis += '\0';
        if (::stat(file.c_str(), &st) != 0) {
            // Only ENOENT counts as absent; for other errors, such as a refused permission, the
            // content is unknown.
            if (errno != ENOENT) return std::nullopt;
            basis += "absent";
            continue;
        }
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        auto bytes = read_file_bounded(file, kGlobalFileLimit, FollowLinks::Yes);
        if (!bytes) return std::nullopt;
        basis += fmt::format("{}:{}:{}:{}.{}:{}.{}:{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                             digest_hex(sha256(*bytes)));
    }
    return basis;
}

}  // namespace base
