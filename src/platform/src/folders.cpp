/*
 * Works out where the program's data, resources and runtime files live, and checks whether a data
 * folder can be used. The lookups take absolute paths from the environment, with the user database
 * as a fallback for the home folder. The check climbs to the nearest existing ancestor, walks the
 * tree for entries with the wrong kind or access, and last tries a real write. Its result is the
 * first trouble found as text, or nullopt.
 */
#include "zorva/platform/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zorva/base/unique_fd.hpp"

namespace platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // A relative or empty value counts as unset, so no folder depends on the current directory.
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    // The entry lives in storage a later getpwuid call may overwrite, so the path is copied out at
    // once.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

}  // namespace

base::Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
    // The identifier is joined as a single path component; a slash or ".." would lead out of the
    // data folder.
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
    // For /opt/x/bin/app this tries /opt/x/share/vorlan-zorva; without that folder, the
    // executable's own folder is the answer.
    auto shared = dir / ".." / "share" / "vorlan-zorva";
    if (std::filesystem::is_directory(shared, ec)) return std::filesystem::weakly_canonical(shared, ec);
    return dir;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

namespace {

constexpr size_t kMaxEntriesLooked = 20000;
constexpr size_t kWriteCheckBytes = 256 * 1024;

std::string os_trouble(std::string_view what, const std::filesystem::path& path, int error) {
    return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error));
}

std::optional<std::string> entry_trouble(const std::filesystem::path& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        // AT_EACCESS tests the effective user, as a real open would; the default tests the real
        // one.
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
            return os_trouble(fmt::format("use the folder (mode {:03o})", st.st_mode & 07777), path, errno);
    } else if (S_ISREG(st.st_mode)) {
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
            return os_trouble(fmt::format("read and write (mode {:03o})", st.st_mode & 07777), path, errno);
    } else if (!S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // Links and sockets pass without an access check, while a FIFO or device is reported.
        return fmt::format("{} is neither a folder nor a plain file", path.string());
    }
    return std::nullopt;
}

// Writes, flushes and removes a file of a fair size, as a commit would.
std::optional<std::string> write_trouble(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / fmt::format(".write-check-{}", ::getpid());
    base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return os_trouble("write in", dir, errno);
    std::vector<char> zeros(64 * 1024, 0);
    int error = 0;
    for (size_t written = 0; written < kWriteCheckBytes && error == 0;) {
        ssize_t n = ::write(fd.get(), zeros.data(), zeros.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero return sets no errno, so ENOSPC stands in for it.
        if (n <= 0) error = n < 0 ? errno : ENOSPC;
        else written += static_cast<size_t>(n);
    }
    // Some file systems report a full disk or quota only on flush. The error is kept in a variable
    // because closing and unlinking may change errno.
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    fd.reset();
    ::unlink(probe.c_str());
    if (error != 0) return os_trouble("write in", dir, error);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> folder_trouble(const std::filesystem::path& root, const std::filesystem::path& write_in) {
    // The nearest folder that exists on the way up must be one.
    for (std::filesystem::path above = root;; above = above.parent_path()) {
        struct stat st{};
        if (::stat(above.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", above.string());
            break;
        }
        // With only /a present, /a/b/c climbs twice and stops at /a. ENOTDIR means an ancestor is
        // not a folder, so climbing on reaches and reports it.
        if (errno != ENOENT && errno != ENOTDIR) return os_trouble("use", above, errno);
        // The root is its own parent and a relative path ends up empty; either ends the climb.
        if (above == above.parent_path() || above.empty()) break;
    }
    std::deque<std::filesystem::path> folders{root};
    size_t looked = 0;
    // Taking folders from the front looks at shallow entries first, so the entry limit cuts off
    // the deepest ones.
    while (!folders.empty() && looked < kMaxEntriesLooked) {
        std::filesystem::path folder = std::move(folders.front());
        folders.pop_front();
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0) continue;
        if (auto trouble = entry_trouble(folder, st)) return trouble;
        // A git work tree (a plan worktree) holds the user's files, with the modes and kinds
        // the repository and its tools gave them: not the program's to read and write.
        struct stat git{};
        // Tested after entry_trouble, so the work tree's own folder is still checked and only its
        // contents are skipped. Its .git may be a file or a folder.
        if (folder != root && ::lstat((folder / ".git").c_str(), &git) == 0) continue;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            if (++looked >= kMaxEntriesLooked) break;
            struct stat entry{};
            if (::lstat(it->path().c_str(), &entry) != 0) continue;
            // lstat does not follow links, so a linked folder is not queued and cannot cause a
            // loop.
            if (S_ISDIR(entry.st_mode)) {
                folders.push_back(it->path());
            } else if (auto trouble = entry_trouble(it->path(), entry)) {
                return trouble;
            }
        }
    }
    // A write_in that does not exist yet is no trouble.
    struct stat st{};
    if (::stat(write_in.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return write_trouble(write_in);
    return std::nullopt;
}

}  // namespace platform
