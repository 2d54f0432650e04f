#include "zorva/base/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace base {
namespace {

namespace fs = std::filesystem;

FileError error_of(FileErrorKind kind, int err, std::string_view what, const fs::path& path) {
    return {kind, err, fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(err))};
}

FileError io_error(int err, std::string_view what, const fs::path& path) {
    return error_of(FileErrorKind::Io, err, what, path);
}

FileErrorKind kind_of_open_errno(int err) {
    return err == ENOENT || err == ENOTDIR ? FileErrorKind::NotFound : FileErrorKind::Io;
}

bool names_a_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// O_NOFOLLOW reports a link as ELOOP, which also means "too many levels" elsewhere on the
// path: tell the two apart.
FileError open_failure(int err, const fs::path& path, FollowLinks follow) {
    if (err == ELOOP && follow == FollowLinks::No && names_a_link(path))
        return error_of(FileErrorKind::IsLink, err, "open", path);
    return error_of(kind_of_open_errno(err), err, "open", path);
}

Result<void, FileError> clear_nonblocking(int fd, const fs::path& path) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(io_error(errno, "fcntl", path));
    return {};
}

Result<void, FileError> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno, "write", path));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void, FileError> fsync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(io_error(errno, "open folder", folder));
    if (::fsync(dir.get()) != 0) return fail(io_error(errno, "fsync folder", folder));
    return {};
}

fs::path folder_of(const fs::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes an OFD lock on the whole file; false when WAIT is off and another holds it.
bool lock_fd(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomChars = 6;  // mkostemp's XXXXXX

std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + std::string(kTempInfix); }

// A temporary file beside PATH, removed unless commit() is reached. It is write-locked
// (OFD) from before it is used until it is gone or renamed: remove_stale_temporaries takes
// only the temporaries nobody holds, so it never takes one of a commit in progress.
class TempFile {
public:
    static Result<TempFile, FileError> create(const fs::path& path) {
        const std::string pattern = (folder_of(path) / (temp_prefix(path) + "XXXXXX")).string();
        for (int attempt = 0;; ++attempt) {
            std::string name = pattern;
            int fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) return fail(error_of(kind_of_open_errno(errno), errno, "create temporary file for", path));
            TempFile temp{UniqueFd(fd), fs::path(name)};
            if (!lock_fd(fd, F_WRLCK, true)) return fail(io_error(errno, "lock", temp.path));
            // Between mkostemp and the lock a cleaner may have found it unheld and removed
            // it: it is ours only if the name still leads to it.
            struct stat held {}, named {};
            if (::fstat(fd, &held) == 0 && ::lstat(temp.path.c_str(), &named) == 0 && same_file(held, named))
                return temp;
            temp.path.clear();  // not ours to unlink any more
            if (attempt == 8) return fail(io_error(EAGAIN, "create temporary file for", path));
        }
    }
    TempFile(TempFile&& other) noexcept : fd(std::move(other.fd)), path(std::exchange(other.path, {})) {}
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    void committed() { path.clear(); }

    UniqueFd fd;
    fs::path path;

private:
    TempFile(UniqueFd f, fs::path p) : fd(std::move(f)), path(std::move(p)) {}
};

Result<UniqueFd, FileError> open_lock_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd) return fail(open_failure(errno, path, FollowLinks::No));
    return fd;
}

// Locks the whole file (however it grows). False when WAIT is off and another holds it.
Result<bool, FileError> lock_whole_file(int fd, FileLock::Mode mode, bool wait, const fs::path& path) {
    struct flock lock {};
    lock.l_type = mode == FileLock::Mode::Exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
        return fail(io_error(errno, "lock", path));
    }
    return true;
}

}  // namespace

Result<UniqueFd, FileError> open_regular_file(const fs::path& path, FollowLinks follow) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return fail(open_failure(errno, path, follow));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno, "fstat", path));
    if (!S_ISREG(st.st_mode)) return fail(error_of(FileErrorKind::NotRegular, EINVAL, "open", path));
    TRY(clear_nonblocking(fd.get(), path));
    return fd;
}

namespace {

// Reads straight into OUT's own storage (no buffer of our own holds a byte), so that for a
// secret buffer every byte read lives only in storage it wipes.
template <class Buffer>
Result<void, FileError> read_bounded_into(Buffer& out, int fd, size_t max_bytes, const fs::path& path) {
    constexpr size_t kChunk = 64 * 1024;
    for (;;) {
        size_t used = out.size();
        // One byte past the bound tells "exactly the bound" from "more".
        size_t left = max_bytes - used;
        size_t room = left >= kChunk ? kChunk : left + 1;
        out.resize(used + room);
        ssize_t n = ::read(fd, out.data() + used, room);
        if (n < 0) {
            out.resize(used);
            if (errno == EINTR) continue;
            return fail(io_error(errno, "read", path));
        }
        out.resize(used + static_cast<size_t>(n));
        if (n == 0) return {};
        if (out.size() > max_bytes)
            return fail(FileError{FileErrorKind::TooLarge, EFBIG,
                                  fmt::format("read {}: larger than {} bytes", path.string(), max_bytes)});
    }
}

Result<UniqueFd, FileError> open_within_bound(const fs::path& path, size_t max_bytes, FollowLinks follow) {
    UniqueFd fd = TRY(open_regular_file(path, follow));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno, "fstat", path));
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return fail(FileError{FileErrorKind::TooLarge, EFBIG,
                              fmt::format("read {}: larger than {} bytes", path.string(), max_bytes)});
    return fd;
}

}  // namespace

Result<std::string, FileError> read_fd_bounded(int fd, size_t max_bytes, const fs::path& path) {
    std::string out;
    TRY(read_bounded_into(out, fd, max_bytes, path));
    return out;
}

Result<SecureBytes, FileError> read_fd_bounded_secret(int fd, size_t max_bytes, const fs::path& path) {
    SecureBytes out;
    TRY(read_bounded_into(out, fd, max_bytes, path));
    return out;
}

Result<std::string, FileError> read_file_bounded(const fs::path& path, size_t max_bytes, FollowLinks follow) {
    UniqueFd fd = TRY(open_within_bound(path, max_bytes, follow));
    return read_fd_bounded(fd.get(), max_bytes, path);
}

Result<SecureBytes, FileError> read_file_bounded_secret(const fs::path& path, size_t max_bytes, FollowLinks follow) {
    UniqueFd fd = TRY(open_within_bound(path, max_bytes, follow));
    return read_fd_bounded_secret(fd.get(), max_bytes, path);
}

namespace {

// Temporary file, the bytes WRITE puts into it, fsync, rename over PATH, fsync of the folder.
template <class Write>
Result<void, FileError> replace_file(const fs::path& path, mode_t mode, Write&& write) {
    TempFile temp = TRY(TempFile::create(path));
    if (::fchmod(temp.fd.get(), mode) != 0) return fail(io_error(errno, "chmod", temp.path));
    TRY(write(temp.fd.get(), temp.path));
    if (::fsync(temp.fd.get()) != 0) return fail(io_error(errno, "fsync", temp.path));
    // Renamed while still locked and open, so no cleaner can take it in between.
    if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(io_error(errno, "rename onto", path));
    temp.committed();
    if (::close(temp.fd.release()) != 0) return fail(io_error(errno, "close", path));
    return fsync_folder(folder_of(path));
}

}  // namespace

Result<void, FileError> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    return replace_file(path, mode, [bytes](int fd, const fs::path& temp) { return write_all(fd, bytes, temp); });
}

Result<void, FileError> write_file_atomic_pieces(const fs::path& path, mode_t mode,
                                                 const std::function<std::optional<std::span<const uint8_t>>()>& next) {
    return replace_file(path, mode, [&next](int fd, const fs::path& temp) -> Result<void, FileError> {
        off_t offset = 0;
        for (;;) {
            std::optional<std::span<const uint8_t>> piece = next();
            if (!piece) return fail(io_error(ECANCELED, "make the content of", temp));
            if (piece->empty()) return {};
            TRY(write_all(fd, std::string_view(reinterpret_cast<const char*>(piece->data()), piece->size()), temp));
            // Only a start: the fsync before the rename is what makes the bytes durable.
            // A file system that cannot start early is no fault (the fsync writes all).
            (void)::sync_file_range(fd, offset, static_cast<off_t>(piece->size()), SYNC_FILE_RANGE_WRITE);
            offset += static_cast<off_t>(piece->size());
        }
    });
}

size_t remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = temp_prefix(path);
    const fs::path folder = folder_of(path);
    std::error_code ec;
    size_t removed = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kTempRandomChars || !name.starts_with(prefix)) continue;
        UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) continue;
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (!lock_fd(fd.get(), F_RDLCK, false)) continue;  // a commit in progress holds it
        // Still the file we locked (not replaced meanwhile), and nobody can lock it now.
        if (::lstat(it->path().c_str(), &named) != 0 || !same_file(held, named)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Result<void, FileError> create_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error_of(kind_of_open_errno(errno), errno, "create folder", path));
    // Whether we made it or it was there: check what is at PATH through a descriptor that
    // cannot have followed a link, and set the mode exactly (mkdir is filtered by the umask).
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        int err = errno;
        if (names_a_link(path)) return fail(error_of(FileErrorKind::IsLink, ELOOP, "create folder", path));
        if (err == ENOTDIR) return fail(error_of(FileErrorKind::NotDirectory, err, "create folder", path));
        return fail(error_of(kind_of_open_errno(err), err, "create folder", path));
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(io_error(errno, "fstat", path));
    if (st.st_uid != ::geteuid()) return fail(io_error(EPERM, "create folder (owned by another user)", path));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return fail(io_error(errno, "chmod", path));
    return {};
}

Result<void, FileError> create_private_dirs(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(error_of(FileErrorKind::NotDirectory, ENOTDIR, "create folder", path));
    }
    if (errno == ENOTDIR) return fail(error_of(FileErrorKind::NotDirectory, errno, "create folder", path));
    if (errno != ENOENT) return fail(io_error(errno, "create folder", path));
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) TRY(create_private_dirs(parent));
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return create_private_dirs(path);  // made by someone else meanwhile
        return fail(error_of(kind_of_open_errno(errno), errno, "create folder", path));
    }
    // mkdir is filtered by the umask, which may take the owner's own bits too.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(io_error(errno, "open folder", path));
    if (::fchmod(dir.get(), 0700) != 0) return fail(io_error(errno, "chmod", path));
    return {};
}

Result<FileLock, FileError> FileLock::acquire(const fs::path& path, Mode mode) {
    UniqueFd fd = TRY(open_lock_file(path));
    TRY(lock_whole_file(fd.get(), mode, true, path));
    return FileLock(std::move(fd));
}

Result<std::optional<FileLock>, FileError> FileLock::try_acquire(const fs::path& path, Mode mode) {
    UniqueFd fd = TRY(open_lock_file(path));
    if (!TRY(lock_whole_file(fd.get(), mode, false, path))) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<UniqueFd, FileError> sealed_copy(int fd, const std::function<void(std::span<const uint8_t>)>& on_chunk) {
    auto io_error = [](std::string_view what) {
        int err = errno;
        return FileError{FileErrorKind::Io, err, fmt::format("{}: {}", what, std::generic_category().message(err))};
    };
    unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#ifdef MFD_EXEC
    // Where the kernel can make in-memory files non-executable by default, ask for an
    // executable one; older kernels refuse the flag.
    UniqueFd copy(::memfd_create("zorva-sealed", flags | MFD_EXEC));
    if (!copy && errno == EINVAL) copy.reset(::memfd_create("zorva-sealed", flags));
#else
    UniqueFd copy(::memfd_create("zorva-sealed", flags));
#endif
    if (!copy) return fail(io_error("memfd_create"));
    // A buffer of about the file's size, up to 1 MiB, left uninitialised: every byte of it
    // that is used is read into first.
    struct stat st{};
    const size_t file_size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    const size_t buffer_size = std::clamp<size_t>(file_size + 1, 4096, size_t{1} << 20);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.get(), buffer_size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error("read"));
        if (n == 0) break;
        std::span<const uint8_t> chunk(buffer.get(), static_cast<size_t>(n));
        for (size_t done = 0; done < chunk.size();) {
            ssize_t w = ::write(copy.get(), chunk.data() + done, chunk.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(io_error("write memfd"));
            done += static_cast<size_t>(w);
        }
        if (on_chunk) on_chunk(chunk);
        offset += n;
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return fail(io_error("seal memfd"));
    UniqueFd read_only(::open(fmt::format("/proc/self/fd/{}", copy.get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!read_only) return fail(io_error("reopen memfd"));
    return read_only;  // the writable descriptor closes here
}

}  // namespace base
