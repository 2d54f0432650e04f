#include "zorva/plan_worktrees/cut_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "zorva/base/files.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/records.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using git::UntrustedGitError;

constexpr size_t kSmallFile = 4096;

auto unavailable() { return base::fail(UntrustedGitError::storage_failed); }

// What stands at PATH: nothing (ENOENT), or its lstat; nothing inner when it cannot be asked.
std::optional<std::optional<struct stat>> entry_at(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::nullopt;
}

// A small regular file's bytes, trimmed; nothing when it is missing, no regular file (never
// waited on) or unreadable. MISSING tells which of those it was.
std::optional<std::string> small_file(const fs::path& path, bool& missing) {
    missing = false;
    auto text = base::read_file_bounded(path, kSmallFile, base::FollowLinks::No);
    if (!text) {
        missing = text.error().kind == base::FileErrorKind::NotFound;
        return std::nullopt;
    }
    return std::string(base::trim_white_space(*text));
}

// The commit packed-refs gives REF, read a piece at a time (it may hold every ref of a large
// repository); an empty text when it names none; nothing when it cannot be read.
std::optional<std::string> packed_ref(const fs::path& packed, std::string_view ref) {
    auto fd = base::open_regular_file(packed, base::FollowLinks::No);
    if (!fd) return fd.error().kind == base::FileErrorKind::NotFound ? std::optional<std::string>(std::string())
                                                                      : std::nullopt;
    std::string pending;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        pending.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos || (n == 0 && start < pending.size());
             start = end + 1) {
            if (end == std::string::npos) end = pending.size();
            const std::string_view line = std::string_view(pending).substr(start, end - start);
            // "<commit> <ref>"; comment lines start with '#', peeled tags with '^'.
            if (line.size() == 41 + ref.size() && line[40] == ' ' && line.substr(41) == ref)
                return std::string(line.substr(0, 40));
        }
        pending.erase(0, std::min(start, pending.size()));
        if (n == 0) return std::string();
        if (pending.size() > kSmallFile) return std::nullopt;  // no line of git's is this long
    }
}

// A file beside the merge's state files, holding BYTES, readable by all and writable by the
// user whatever the umask (as git leaves its own); nothing when it cannot be made whole.
std::optional<fs::path> write_beside(const fs::path& git_dir, std::string_view name, std::string_view bytes) {
    auto suffix = base::random_hex_id("");
    if (!suffix) return std::nullopt;
    const fs::path path = git_dir / (std::string(name) + ".vorlan-" + *suffix);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    bool whole = ::fchmod(fd.get(), 0644) == 0;
    for (size_t done = 0; whole && done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) whole = false;
        else done += static_cast<size_t>(n);
    }
    whole = whole && ::fsync(fd.get()) == 0;
    if (!whole) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

// git's own message for "merge --no-ff --no-edit -- <commit>", with what the user has to
// know should they open it: the index does not hold the merge.
std::string merge_message(std::string_view target_branch, std::string_view commit) {
    std::string message = "Merge commit '" + std::string(commit) + "'";
    if (target_branch != "main" && target_branch != "master") message += " into " + std::string(target_branch);
    message +=
        "\n\n# This merge was ended at its deadline before git made its commit: the index and\n"
        "# the files may hold only part of it, so committing now would record a merge\n"
        "# without the merged changes. Run \"git merge --abort\" to end it.\n";
    return message;
}

}  // namespace

CatalogResult<CutMergeState> leave_cut_merge_state(const git::RepositoryLayout& layout, std::string_view target_branch,
                                                   std::string_view merged_from_head, std::string_view merged_commit) {
    if (!git::is_safe_revision(target_branch) || !is_sha1_hex(merged_from_head) || !is_sha1_hex(merged_commit))
        return base::fail(UntrustedGitError::invalid);
    const fs::path& git_dir = layout.git_dir;
    const std::string ref = "refs/heads/" + std::string(target_branch);

    bool missing = false;
    auto head = small_file(git_dir / "HEAD", missing);
    if (!head || *head != "ref: " + ref) return unavailable();
    // A branch git updates is written loose; packed-refs holds it only when no loose ref does.
    std::optional<std::string> tip = small_file(git_dir / ref, missing);
    if (!tip && missing) tip = packed_ref(git_dir / "packed-refs", ref);
    if (!tip || !is_sha1_hex(*tip)) return unavailable();
    if (*tip != merged_from_head) return CutMergeState::finished;

    const fs::path merge_head = git_dir / "MERGE_HEAD";
    auto there = entry_at(merge_head);
    if (!there) return unavailable();
    if (*there) {
        // Git wrote it just before the commit it did not get to make; anything else is not ours.
        if (!S_ISREG((*there)->st_mode)) return unavailable();
        auto named = small_file(merge_head, missing);
        if (named && *named == merged_commit) return CutMergeState::left;
        return unavailable();
    }
    auto lock = entry_at(git_dir / "MERGE_HEAD.lock");
    if (!lock || *lock) return unavailable();
    for (std::string_view name : {"MERGE_MODE", "MERGE_MSG"}) {
        auto file = entry_at(git_dir / std::string(name));
        if (!file || (*file && !S_ISREG((*file)->st_mode))) return unavailable();
    }

    struct Piece {
        std::string_view name;
        std::string bytes;
        std::optional<fs::path> written;
    };
    Piece pieces[] = {{"MERGE_HEAD", std::string(merged_commit) + "\n", {}},
                      {"MERGE_MODE", "no-ff", {}},
                      {"MERGE_MSG", merge_message(target_branch, merged_commit), {}}};
    auto drop_written = [&pieces] {
        for (Piece& piece : pieces)
            if (piece.written) ::unlink(piece.written->c_str());
    };
    for (Piece& piece : pieces) {
        piece.written = write_beside(git_dir, piece.name, piece.bytes);
        if (!piece.written) {
            drop_written();
            return unavailable();
        }
    }
    // MERGE_HEAD is the merge: made without replacing whatever appeared there meanwhile.
    if (::link(pieces[0].written->c_str(), merge_head.c_str()) != 0) {
        drop_written();
        return unavailable();
    }
    ::unlink(pieces[0].written->c_str());
    pieces[0].written.reset();
    for (size_t i = 1; i < std::size(pieces); ++i) {
        const fs::path place = git_dir / std::string(pieces[i].name);
        if (::rename(pieces[i].written->c_str(), place.c_str()) != 0) {
            drop_written();
            ::unlink(merge_head.c_str());
            return unavailable();
        }
        pieces[i].written.reset();
    }
    return CutMergeState::left;
}

}  // namespace zorva::plan_worktrees
