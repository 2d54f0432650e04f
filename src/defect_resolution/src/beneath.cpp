/*
 * Opens files and folders by a relative path below a root descriptor, without letting the path
 * lead out of that root. The kernel's openat2 does the confinement in one call; where it can't be
 * used, the path is walked level by level with links refused. A regular file is confirmed on the
 * open descriptor, which the caller can then read within a byte budget.
 */
#include "beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zorva::defect_resolution::detail {

namespace {

// O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a terminal
// from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

constexpr int kEnterableFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Without openat2: one level at a time, following no link at all; the last part with FLAGS.
int open_walking(int root_fd, std::string_view relative, int flags) {
    // Works on a duplicate, because the walk closes its folders as it goes and the root descriptor
    // stays the caller's.
    base::UniqueFd folder(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0) return -1;
    std::size_t at = 0;
    while (true) {
        std::size_t slash = relative.find('/', at);
        std::string part(relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        // An empty part comes from "a//b" or a trailing slash.
        if (part.empty() || part == "." || part == "..") return -1;
        if (slash == std::string_view::npos) return ::openat(folder.get(), part.c_str(), flags | O_NOFOLLOW);
        // O_PATH with O_NOFOLLOW alone would open a link itself; O_DIRECTORY makes that fail, so
        // no level is entered through a link.
        int next = ::openat(folder.get(), part.c_str(), kEnterableFolderFlags | O_NOFOLLOW);
        if (next < 0) return -1;
        folder = base::UniqueFd(next);
        at = slash + 1;
    }
}

int open_beneath(int root_fd, std::string_view relative, int flags, bool follow_links) {
    // A NUL inside the path would end the C string early and open a different name than the one
    // asked for.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    const std::string path(relative);
    // Zeroed because openat2 rejects a nonzero mode when no file is created.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow_links ? 0 : RESOLVE_NO_SYMLINKS);
    int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how));
    // ENOSYS means a kernel without the call, and EPERM is what a sandbox's system call filter may
    // answer. The walk follows no links even when `follow_links` is true, so it can find less but
    // not more.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_walking(root_fd, relative, flags);
    return fd;
}

}  // namespace

std::optional<base::UniqueFd> open_folder_beneath(int root_fd, std::string_view relative, bool listable) {
    int fd = open_beneath(root_fd, relative, listable ? kFolderFlags : kEnterableFolderFlags, false);
    if (fd < 0) return std::nullopt;
    return base::UniqueFd(fd);
}

std::optional<base::UniqueFd> open_regular_beneath(int root_fd, std::string_view relative, bool follow_links) {
    int fd = open_beneath(root_fd, relative, kFileFlags, follow_links);
    if (fd < 0) return std::nullopt;
    base::UniqueFd file(fd);
    struct stat st {};
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // returned. A FIFO opens above and is dropped here.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file;
}

std::optional<std::string> read_up_to(int fd, std::size_t max) {
    std::string out;
    char buffer[65536];
    while (out.size() <= max) {
        // Asks for what is missing up to one byte past the limit: with max 10 and 4 bytes read, at
        // most 7 more. A result of 11 bytes then tells the caller the file is too big.
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max + 1 - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace zorva::defect_resolution::detail
