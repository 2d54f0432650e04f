/*
 * Digests what a worktree holds beyond its HEAD commit: changes to tracked files, and untracked
 * files that git does not ignore. Git runs through a scratch repository; the diff is hashed as it
 * streams, while the list of untracked paths is gathered whole and then hashed entry by entry. One
 * byte budget is shared by the regular files on that list. A failure at any step gives no digest
 * at all, so a partial one is not mistaken for the state of the worktree.
 */
#include "zorva/tirzo_lanes/capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/lane_receipts/digest.hpp"

namespace tirzo_lanes {

namespace {

namespace fs = std::filesystem;
using lane_receipts::UntrackedEntry;
using zorva::git::GitArgs;
using zorva::git::ScratchRepository;

// Runs git in the scratch repository, handing its standard output to SINK piece by piece;
// only an exit status of 0 counts.
template <class Sink>
bool run_streaming(const ScratchRepository& scratch, const GitArgs& args, Sink sink) {
    zorva::git::RunLimits limits;
    limits.stdout_cap = 0;  // the sink keeps what it needs
    // Output goes to the visitor and nothing needs keeping, so reaching the cap of 0 must not end
    // git early.
    limits.kill_at_cap = false;
    limits.visit = [&sink](std::string_view chunk) { sink(chunk); };
    auto output = zorva::git::run_git_command(zorva::git::git_command_in_scratch(scratch).append(args), limits);
    return output && output->exit_code == 0;
}

std::optional<std::string> link_target_text(const fs::path& path, std::size_t size_hint) {
    std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
    // readlink neither ends the text with a NUL nor reports that it cut it, so a result that fills
    // the buffer may be incomplete and is read again into twice the room. With a hint of 10 the
    // buffer starts at 65 bytes: a 64-byte target fits, a 65-byte one is retried with 130.
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return base::utf8_lossy(target);
        }
        if (target.size() > (std::size_t{1} << 20)) return std::nullopt;
        target.resize(target.size() * 2);
    }
}

// The SHA-256 of a regular file read through its own descriptor, at most LIMIT bytes of
// it; its size at open time is taken from what is left of BUDGET.
std::optional<std::string> regular_file_hash(const fs::path& path, std::uint64_t& budget) {
    auto fd = base::open_regular_file(path, base::FollowLinks::No);
    if (!fd) return std::nullopt;
    struct stat st {};
    // The type and size come from the open descriptor, not the path, so they describe the very
    // file that is read even if the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The budget carries over from file to file: with 100 bytes left, a file of 60 leaves 40, and
    // a following one of 50 fails the whole capture.
    if (size > budget) return std::nullopt;
    budget -= size;
    base::Sha256 hash;
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint64_t taken = 0;
    while (taken < kMaxUntrackedBytes) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kMaxUntrackedBytes - taken));
        ssize_t n = ::read(fd->get(), buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        taken += static_cast<std::uint64_t>(n);
    }
    return base::digest_hex(hash.finish());
}

std::optional<UntrackedEntry> untracked_entry(const fs::path& worktree, std::string path, std::uint64_t& budget) {
    const fs::path full = worktree / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
    std::optional<std::string> digest;
    // lstat does not follow links, so a symbolic link is hashed by its target text; what it points
    // to is not read and takes nothing from the budget. Other entries must be regular files, so a
    // fifo or a directory fails here.
    if (S_ISLNK(st.st_mode)) {
        auto target = link_target_text(full, static_cast<std::size_t>(st.st_size));
        if (!target) return std::nullopt;
        digest = lane_receipts::bare_hash_text(*target);
    } else {
        digest = regular_file_hash(full, budget);
    }
    if (!digest) return std::nullopt;
    return UntrackedEntry{std::move(path), std::move(*digest)};
}

}  // namespace

std::optional<std::string> capture_worktree_delta(const fs::path& worktree) {
    auto scratch = zorva::git::kept_scratch_repository(worktree);
    if (!scratch) return std::nullopt;

    base::Sha256 diff_hash;
    // Comparing with HEAD takes in staged and unstaged changes alike. The flags keep colour
    // settings, external diff programs and text conversion from changing the hashed bytes.
    // Differences alone still exit with 0; a repository without a commit does not.
    if (!run_streaming(*scratch, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"},
                       [&diff_hash](std::string_view chunk) { diff_hash.update(chunk); }))
        return std::nullopt;

    std::string listing;
    if (!run_streaming(*scratch, {"ls-files", "--others", "--exclude-standard", "-z"},
                       [&listing](std::string_view chunk) { listing.append(chunk); }))
        return std::nullopt;

    std::vector<UntrackedEntry> entries;
    std::uint64_t budget = kMaxUntrackedBytes;
    std::string_view rest = listing;
    while (!rest.empty()) {
        // With -z the paths come unquoted and NUL-terminated: "a\0b\0" yields "a", then "b", then
        // an empty rest that ends the loop.
        const std::size_t end = rest.find('\0');
        std::string_view path = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (path.empty()) continue;
        if (!base::is_valid_utf8(path)) return std::nullopt;
        auto entry = untracked_entry(worktree, std::string(path), budget);
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return lane_receipts::worktree_diff_digest(diff_hash.finish(), std::move(entries));
}

}  // namespace tirzo_lanes
