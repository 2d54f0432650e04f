#include "zorva/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

}  // namespace

base::Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
        return base::fail(std::string("the application identifier cannot name a folder"));
    if (auto data = absolute_env("XDG_DATA_HOME")) return *data / identifier;
    auto home = home_dir();
    if (!home) return base::fail(std::string("the home folder cannot be found"));
    return *home / ".local" / "share" / identifier;
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> resource_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    auto dir = exe->parent_path();
    std::error_code ec;
    auto shared = dir / ".." / "share" / "vorlan-zorva";
    if (std::filesystem::is_directory(shared, ec)) return std::filesystem::weakly_canonical(shared, ec);
    return dir;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace platform
