/*
 * Reads and writes the files exchanged with an agent, in one folder per id below a home folder.
 * Folders are opened level by level as descriptors, and file work is done relative to the last
 * one, so a path swapped in the meantime does not redirect it. Writes go to a temporary file that
 * is then renamed over the target; reads check the kind and size of the opened file first. Absent
 * things read as none or as empty text, while links and wrong file types are errors.
 */
#include "zorva/defect_resolution/exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "zorva/base/codec.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"

namespace zorva::defect_resolution {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view id) { return std::string(id); }

// O_NONBLOCK: a FIFO put where a folder should be must never hold us (O_DIRECTORY refuses
// it before the open would wait, and the flag makes sure of it).
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Owner only. The umask can take bits away from the mode given to mkdirat but never add any.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// One level below an open folder (or at a path, for AT_FDCWD): the folder itself, none when
// nothing is there, or the error identifier.
base::Result<std::optional<base::UniqueFd>, std::string> open_level(int parent, const char* name, bool create) {
    // Two rounds are enough: the first finds nothing and makes the folder, the second opens it.
    // Clearing create after mkdirat means that a folder that vanishes again is reported as none
    // instead of being made once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(parent, name, kDirFlags);
        if (fd >= 0) return std::optional<base::UniqueFd>(base::UniqueFd(fd));
        // A link under the name can come back as either code when O_DIRECTORY and O_NOFOLLOW are
        // both set; a plain file gives ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR) return base::fail(failure(kExchangeUnsafe));
        if (errno != ENOENT) return base::fail(failure(kExchangeUnavailable));
        if (!create) return std::optional<base::UniqueFd>();
        // A rival that made it first is as good as our own; it is checked on the open again.
        if (::mkdirat(parent, name, kFolderMode) != 0 && errno != EEXIST) return base::fail(failure(kExchangeUnavailable));
        create = false;
    }
    return base::fail(failure(kExchangeUnavailable));
}

// The descriptor is what file operations work on; the path is only for callers that need a name to
// pass on.
struct ExchangeFolder {
    base::UniqueFd fd;
    fs::path path;
};

base::Result<std::optional<ExchangeFolder>, std::string> open_exchange_dir(const fs::path& home, std::string_view id,
                                                                          bool create) {
    // Must come before the id is used as a folder name: the check lets no slash or dot through, so
    // the id stays a single level below the lanes folder.
    if (!is_exchange_id(id)) return base::fail(failure(kExchangeRequestInvalid));
    // The home folder is never created here, even with create set, and its absence is an error.
    // The two levels below it are made on demand, or give none when create is false.
    auto home_fd = TRY(open_level(AT_FDCWD, home.c_str(), false));
    if (!home_fd) return base::fail(failure(kExchangeUnavailable));
    auto lanes_fd = TRY(open_level(home_fd->get(), std::string(kLanesFolder).c_str(), create));
    if (!lanes_fd) return std::optional<ExchangeFolder>();
    const std::string name(id);
    auto folder_fd = TRY(open_level(lanes_fd->get(), name.c_str(), create));
    if (!folder_fd) return std::optional<ExchangeFolder>();
    return std::optional<ExchangeFolder>(ExchangeFolder{std::move(*folder_fd), home / kLanesFolder / name});
}

// A write may take only part of the bytes: of 10 it may accept 4, and the loop goes on with the
// other 6. A return of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

ExchangeResult write_in(int folder, std::string_view file_name, std::string_view content, std::size_t cap) {
    if (content.size() > cap) return base::fail(failure(kExchangeTooLarge));
    std::array<std::uint8_t, 8> random{};
    if (!base::random_bytes(random)) return base::fail(failure(kExchangeUnavailable));
    const std::string name(file_name);
    // The file sits in the same folder as its target, because a rename replaces in one step only
    // within one file system. The 8 random bytes add 16 hex digits, and O_EXCL below makes a name
    // already taken an error instead of a reuse.
    const std::string temporary = "." + name + "." + base::hex_encode(random) + ".tmp";
    int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return base::fail(failure(kExchangeUnavailable));
    base::UniqueFd file(fd);
    // fchmod sets the exact mode whatever the umask did at creation. The flush comes before the
    // rename so that the final name does not point at bytes not yet written out.
    bool ok = ::fchmod(file.get(), kFileMode) == 0 && write_all(file.get(), content) && ::fsync(file.get()) == 0;
    // close stands left of && so that it runs even after an earlier failure, and its own error
    // counts too. release gives up ownership first, or UniqueFd would close the descriptor a
    // second time.
    ok = ::close(file.release()) == 0 && ok;
    ok = ok && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
    if (!ok) {
        (void)::unlinkat(folder, temporary.c_str(), 0);
        return base::fail(failure(kExchangeUnavailable));
    }
    // The file's bytes are flushed before the rename; the folder is not flushed after it
    // (a crash may bring back the earlier version whole, never a part of either).
    return {};
}

ExchangeResult write_exchange(const fs::path& home, std::string_view id, std::string_view file_name,
                              std::string_view content, std::size_t cap) {
    // Checked ahead of write_in's own test so that oversized content leaves no newly made folders
    // behind.
    if (content.size() > cap) return base::fail(failure(kExchangeTooLarge));
    auto folder = TRY(open_exchange_dir(home, id, true));
    if (!folder) return base::fail(failure(kExchangeUnavailable));
    return write_in(folder->fd.get(), file_name, content, cap);
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, '-' and '_'. "dres_" with 32 hex digits has 37
// characters and passes; "..", "a/b" and an empty id do not.
bool is_exchange_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// True when the folder is there or was just made, false when it is absent and create is not set. A
// link or a non-folder at the path is an error, not false.
base::Result<bool, std::string> safe_exchange_path(const fs::path& path, bool create) {
    auto folder = TRY(open_level(AT_FDCWD, path.c_str(), create));
    return folder.has_value();
}

base::Result<std::optional<fs::path>, std::string> exchange_dir(const fs::path& home, std::string_view id,
                                                               bool create) {
    auto folder = TRY(open_exchange_dir(home, id, create));
    if (!folder) return std::optional<fs::path>();
    return std::optional<fs::path>(folder->path);
}

// Expects the folder to exist already and fails if it does not, unlike write_exchange, which makes
// it.
ExchangeResult write_exchange_file_atomically(const fs::path& folder, std::string_view file_name,
                                              std::string_view content, std::size_t cap) {
    if (content.size() > cap) return base::fail(failure(kExchangeTooLarge));
    auto fd = TRY(open_level(AT_FDCWD, folder.c_str(), false));
    if (!fd) return base::fail(failure(kExchangeUnavailable));
    return write_in(fd->get(), file_name, content, cap);
}

ExchangeResult write_exchange_defects(const fs::path& home, std::string_view id, std::string_view content) {
    return write_exchange(home, id, kDefectsFile, content, kDefectsCap);
}

ExchangeResult write_exchange_verdicts(const fs::path& home, std::string_view id, std::string_view content) {
    return write_exchange(home, id, kVerdictsFile, content, kVerdictsCap);
}

// Returns an empty string when the folder or the log does not exist yet, so callers cannot tell
// that from an empty log.
base::Result<std::string, std::string> read_exchange_ops(const fs::path& home, std::string_view id) {
    auto folder = TRY(open_exchange_dir(home, id, false));
    if (!folder) return std::string();
    // With O_NONBLOCK a FIFO under this name opens at once instead of waiting for a writer; the
    // regular-file test below then refuses it.
    int fd = ::openat(folder->fd.get(), std::string(kOpsFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        // A link (ELOOP) or a socket (ENXIO) is no log of ours.
        if (errno == ELOOP || errno == ENXIO) return base::fail(failure(kExchangeUnsafe));
        return base::fail(failure(kExchangeUnavailable));
    }
    base::UniqueFd file(fd);
    struct stat st {};
    // Asks the open descriptor and not the path, so the file examined is the one that is read.
    if (::fstat(file.get(), &st) != 0) return base::fail(failure(kExchangeUnavailable));
    if (!S_ISREG(st.st_mode)) return base::fail(failure(kExchangeUnsafe));
    if (static_cast<std::uint64_t>(st.st_size) > kOpsCap) return base::fail(failure(kExchangeTooLarge));
    // The agent may append after the size check: read one byte past the cap to tell.
    std::string text(kOpsCap + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(file.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(failure(kExchangeUnavailable));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // A file of exactly kOpsCap bytes passes; the extra byte in the buffer fills only when there
    // is more.
    if (have > kOpsCap) return base::fail(failure(kExchangeTooLarge));
    text.resize(have);
    // The text goes into a JSON string in write_exchange_ops_reply, and JSON text has to be valid
    // Unicode.
    if (!base::is_valid_utf8(text)) return base::fail(failure(kExchangeUnreadable));
    return text;
}

// The log is embedded as a string and not as nested JSON: a log of [] gives {"ops":"[]"}.
std::string write_exchange_ops_reply(std::string_view ops) {
    base::json::Writer w;
    w.begin_object().key("ops").value(ops).end_object();
    return std::move(w).take();
}

}  // namespace zorva::defect_resolution
