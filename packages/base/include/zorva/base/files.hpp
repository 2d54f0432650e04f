#pragma once
// File access that a hostile folder cannot turn against us: opens that refuse links where
// asked, a type check on the open descriptor (a FIFO or device never blocks a read), reads
// with a bound, and writes that replace a file atomically and durably.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/unique_fd.hpp"

namespace base {

enum class FollowLinks : bool { No, Yes };

enum class FileErrorKind {
    NotFound,      // the path (or a folder on it) does not exist
    IsLink,        // the last component is a symbolic link and links were refused
    NotRegular,    // exists but is not a regular file (FIFO, device, socket, folder)
    NotDirectory,  // exists but is not a folder where one was required
    TooLarge,      // larger than the caller's bound
    Io,            // any other failure; errno_value tells which
};

struct FileError {
    FileErrorKind kind;
    int errno_value = 0;
    std::string message;  // "<operation> <path>: <reason>"
};

// Opens PATH read-only as a regular file. The open never blocks (a FIFO is opened
// non-blocking, refused after fstat, and O_NONBLOCK is cleared on a regular file).
// With FollowLinks::No a symbolic link as the last component is refused (IsLink).
[[nodiscard]] Result<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path,
                                                            FollowLinks follow);

// Reads at most MAX_BYTES from an open descriptor (from its current offset); TooLarge when
// there is more. PATH only names the file in error messages.
[[nodiscard]] Result<std::string, FileError> read_fd_bounded(int fd, size_t max_bytes,
                                                             const std::filesystem::path& path = {});

// open_regular_file + read_fd_bounded. A file whose size already exceeds the bound is
// refused before any byte is read.
[[nodiscard]] Result<std::string, FileError> read_file_bounded(const std::filesystem::path& path,
                                                               size_t max_bytes, FollowLinks follow);

// The same for a file that holds a secret: the bytes are read straight into wiped storage,
// so no copy of them is ever freed unwiped (not even of a file that proves too large).
[[nodiscard]] Result<SecureBytes, FileError> read_fd_bounded_secret(int fd, size_t max_bytes,
                                                                    const std::filesystem::path& path = {});
[[nodiscard]] Result<SecureBytes, FileError> read_file_bounded_secret(const std::filesystem::path& path,
                                                                      size_t max_bytes, FollowLinks follow);

// Replaces PATH with BYTES so that a crash leaves either the old or the new content:
// a temporary file in the same folder, fsync, rename over PATH, fsync of the folder.
// MODE is applied exactly (not filtered by the umask). An existing symbolic link at PATH is
// replaced by the file; its target is left alone. No temporary file survives a failure.
[[nodiscard]] Result<void, FileError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode = 0600);

// The same for bytes made piece by piece: NEXT gives the file's bytes in order, one piece a
// call (valid until the next call), and an empty piece after the last; no piece at all
// gives up, leaving PATH as it was (Io, ECANCELED). The disk is asked to start writing each
// piece as soon as it is in the file, so that it works while the next piece is made; the
// file is as durable, and replaced as safely, as above.
[[nodiscard]] Result<void, FileError> write_file_atomic_pieces(
    const std::filesystem::path& path, mode_t mode,
    const std::function<std::optional<std::span<const uint8_t>>()>& next);

// Removes the temporaries that write_file_atomic left beside PATH when it was interrupted
// (a crash, a kill): only those no write in progress holds, in this process or another.
// Gives how many went; a file that cannot be looked at is left alone.
size_t remove_stale_temporaries(const std::filesystem::path& path);

// Makes PATH a folder only we can enter (0700). An existing folder of ours is accepted and
// its mode tightened to 0700; a symbolic link (to anything) is refused with IsLink, another
// kind of file with NotDirectory, a folder owned by someone else with Io/EPERM.
// The parent must exist.
[[nodiscard]] Result<void, FileError> create_private_dir(const std::filesystem::path& path);

// Makes PATH and every missing folder above it, each folder made here exactly 0700 whatever
// the umask. Folders that exist are left as they are; something else in the way is
// NotDirectory.
[[nodiscard]] Result<void, FileError> create_private_dirs(const std::filesystem::path& path);

// An advisory lock held through an open file description (fcntl F_OFD_SETLK[W]): two opens
// of the same file exclude each other even inside one process and across threads, and
// the lock goes away with the last descriptor of that description.
class FileLock {
public:
    enum class Mode { Exclusive, Shared };

    // Opens (creating 0600 if missing, never through a link) and locks the whole file,
    // waiting while another holder has it.
    [[nodiscard]] static Result<FileLock, FileError> acquire(const std::filesystem::path& path,
                                                             Mode mode = Mode::Exclusive);
    // As acquire, but answers nullopt at once when another holder has the lock.
    [[nodiscard]] static Result<std::optional<FileLock>, FileError> try_acquire(
        const std::filesystem::path& path, Mode mode = Mode::Exclusive);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock() = default;  // closing the description releases the lock

    int fd() const { return fd_.get(); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Reads FD from its start to its end, once, into an in-memory file sealed against any
// write, growth or shrinking (and further sealing), handing each chunk to ON_CHUNK as it is
// copied (a hash of exactly the bytes kept). Returns the copy reopened read-only
// (close-on-exec): a program started from it runs these bytes whatever becomes of the file,
// and no descriptor open for writing is left that could make its exec fail (ETXTBSY).
[[nodiscard]] Result<UniqueFd, FileError> sealed_copy(int fd,
                                                     const std::function<void(std::span<const uint8_t>)>& on_chunk);

}  // namespace base
