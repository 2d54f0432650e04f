#include "zorva/platform/single_instance.hpp"

#include "zorva/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace platform {
namespace {

// A holder names its endpoint right after it has claimed its session: this is how long a
// later start waits for that before it answers without one.
constexpr auto kNamingPatience = std::chrono::seconds(3);
// How long a start waits for a holder that said it is ending: its grace for calls still in
// flight, then the end of what it started.
constexpr auto kEndingPatience = std::chrono::seconds(15);
constexpr size_t kMaxHolderBytes = 8192;
constexpr std::string_view kPidTag = "pid ";
constexpr std::string_view kEndpointTag = "endpoint ";

std::string os_error(std::string_view what, const std::filesystem::path& path, int error = errno) {
    return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error));
}

bool write_all_at(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

// Opens the lock file without following a link and without blocking on a FIFO, and keeps
// it only when it is a plain file of ours.
base::Result<base::UniqueFd> open_lock(const std::filesystem::path& path, bool create) {
    int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    base::UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return base::fail(os_error("open", path));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return base::fail(os_error("look at", path));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return base::fail(fmt::format("{} is not a plain file of this user", path.string()));
    // Another name for the same file (a backup that hard-links, say) would have its text
    // replaced by ours: such a file is refused, as a link to one would be.
    if (st.st_nlink != 1)
        return base::fail(fmt::format("{} has other hard links; remove it and start again", path.string()));
    return fd;
}

// Whether this open of the file now holds the lock: an open file description's lock, so
// that no other open of the file, in this process or another, shares it.
base::Result<bool> try_lock(int fd, const std::filesystem::path& path) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        return base::fail(os_error("lock", path));
    }
    return true;
}

// "pid <n>\n", then "endpoint <path>\n" once named; a path may hold any byte but NUL, so
// the endpoint is everything up to the file's last line feed.
DataFolderHolder parse_holder(std::string_view text) {
    DataFolderHolder holder;
    if (!text.starts_with(kPidTag)) return holder;
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return holder;
    std::string_view digits = text.substr(kPidTag.size(), end - kPidTag.size());
    pid_t pid = 0;
    auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || last != digits.data() + digits.size() || pid <= 0) return holder;
    holder.pid = pid;
    std::string_view rest = text.substr(end + 1);
    if (rest.starts_with(kEndpointTag) && rest.size() > kEndpointTag.size() + 1 && rest.ends_with('\n'))
        holder.endpoint = std::filesystem::path(std::string(rest.substr(kEndpointTag.size(), rest.size() - kEndpointTag.size() - 1)));
    return holder;
}

DataFolderHolder read_holder(const std::filesystem::path& path) {
    auto fd = open_lock(path, false);
    if (!fd) return {};
    auto text = base::read_fd_bounded(fd->get(), kMaxHolderBytes, path);
    if (!text) return {};
    return parse_holder(*text);
}

}  // namespace

base::Result<void> DataFolderLock::name_endpoint(const std::filesystem::path& endpoint) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return base::fail(fmt::format("cannot look at the data folder's lock: {}", std::strerror(errno)));
    std::string line = fmt::format("{}{}\n", kEndpointTag, endpoint.string());
    if (!write_all_at(fd_.get(), line, st.st_size))
        return base::fail(fmt::format("cannot write the data folder's lock: {}", std::strerror(errno)));
    return {};
}

base::Result<std::variant<DataFolderLock, DataFolderHolder>> claim_data_folder(const std::filesystem::path& state_dir) {
    if (auto made = base::create_private_dirs(state_dir); !made)
        return base::fail(made.error().message);
    const std::filesystem::path path = state_dir / kDataFolderLockName;
    const auto deadline = std::chrono::steady_clock::now() + kNamingPatience;
    for (;;) {
        base::UniqueFd fd = TRY(open_lock(path, true));
        if (TRY(try_lock(fd.get(), path))) {
            // What an earlier holder wrote goes; our pid stands there until we end.
            std::string line = fmt::format("{}{}\n", kPidTag, ::getpid());
            if (::ftruncate(fd.get(), 0) != 0 || !write_all_at(fd.get(), line, 0))
                return base::fail(os_error("write", path));
            return std::variant<DataFolderLock, DataFolderHolder>(DataFolderLock(std::move(fd)));
        }
        DataFolderHolder holder = read_holder(path);
        if (holder.endpoint || std::chrono::steady_clock::now() >= deadline)
            return std::variant<DataFolderLock, DataFolderHolder>(std::move(holder));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

base::Result<std::variant<DataFolderLock, DataFolderHolder>> claim_data_folder_once_ended(
    const std::filesystem::path& state_dir) {
    const auto deadline = std::chrono::steady_clock::now() + kEndingPatience;
    for (;;) {
        auto claim = TRY(claim_data_folder(state_dir));
        if (std::holds_alternative<DataFolderLock>(claim) || std::chrono::steady_clock::now() >= deadline) return claim;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace platform
