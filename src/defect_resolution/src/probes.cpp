#include "zorva/defect_resolution/probes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>

#include "beneath.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::defect_resolution {

namespace fs = std::filesystem;

NormalizedSha256& NormalizedSha256::update(std::string_view piece) {
    std::size_t start = 0;
    if (pending_cr_ && !piece.empty()) {
        if (piece.front() != '\n') hash_.update("\r");
        pending_cr_ = false;
    }
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] != '\r') continue;
        if (i + 1 == piece.size()) {
            hash_.update(piece.substr(start, i - start));
            pending_cr_ = true;
            return *this;
        }
        if (piece[i + 1] == '\n') {
            hash_.update(piece.substr(start, i - start));
            start = i + 1;
        }
    }
    hash_.update(piece.substr(start));
    return *this;
}

std::string NormalizedSha256::finish() {
    if (pending_cr_) hash_.update("\r");
    pending_cr_ = false;
    return base::digest_hex(hash_.finish());
}

std::string normalized_text_sha256(std::string_view text) { return NormalizedSha256().update(text).finish(); }

namespace {

// Status, diffs and listings of a folder the agent works in run in a private scratch
// repository over it: the folder's own configuration could name a clean filter or a
// process filter that git would start to compare a changed file, and its index lock is
// not ours to take.
git::GitResult<std::string> scratch_git(const fs::path& folder, const git::GitArgs& args) {
    auto scratch = TRY(git::create_scratch_repository(folder));
    return git::run_git_in_scratch(scratch, args);
}

}  // namespace

bool has_tracked_changes(const fs::path& folder) {
    auto out = scratch_git(folder, {"status", "--porcelain", "--untracked-files=no"});
    return out && !base::trim_white_space(*out).empty();
}

git::GitResult<std::string> worktree_head_commit(const fs::path& folder) {
    return git::run_untrusted_git(folder, {"rev-parse", "HEAD"});
}

namespace {

std::string digest_below(int root_fd, const std::string& relative) {
    if (root_fd < 0) return std::string(kMissingDigest);
    auto file = detail::open_regular_beneath(root_fd, relative, true);
    if (!file) return std::string(kMissingDigest);
    // The size is judged before a byte is read: a sparse file of a terabyte costs nothing
    // to make and would hold the report for as long as hashing it takes.
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxTestFileBytes)
        return std::string(kMissingDigest);
    NormalizedSha256 hash;
    std::uint64_t total = 0;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(file->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(kMissingDigest);
        if (n == 0) break;
        // A file growing while it is read is judged by what it became.
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxTestFileBytes) return std::string(kMissingDigest);
        hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return hash.finish();
}

std::string_view folder_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return path.substr(0, slash);
}

}  // namespace

std::map<std::string, std::string> test_file_digests(const fs::path& worktree, const std::set<std::string>& first,
                                                     const std::set<std::string>& second,
                                                     const std::vector<std::string>& list) {
    base::UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::map<std::string, std::string> out;
    auto add = [&](const std::string& path) { out[path] = digest_below(root.get(), path); };
    for (const std::string& path : first) add(path);
    for (const std::string& path : second) add(path);
    for (const std::string& path : list) add(path);
    return out;
}

bool touches_listed_folder(const std::vector<std::string>& changed, const std::vector<std::string>& listed) {
    for (const std::string& c : changed)
        for (const std::string& l : listed)
            if (c == l || folder_of(c) == folder_of(l)) return true;
    return false;
}

std::string strip_verbatim_prefix(std::string_view path) {
    if (path.size() >= 6 && path.starts_with("\\\\?\\") && path[5] == ':' && base::is_valid_utf8(path))
        return std::string(path.substr(4));
    return std::string(path);
}

std::string display_path_text(const fs::path& path) { return strip_verbatim_prefix(path.native()); }

namespace {

std::vector<std::string> untracked_in(const git::GitResult<git::ScratchRepository>& scratch) {
    std::vector<std::string> out;
    if (!scratch) return out;
    auto listed = git::run_git_in_scratch(*scratch, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!listed) return out;
    std::string_view rest = *listed;
    while (!rest.empty() && out.size() < kMaxUntrackedFiles) {
        std::size_t nul = rest.find('\0');
        std::string_view piece = rest.substr(0, nul);
        if (!piece.empty()) out.emplace_back(piece);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return out;
}

bool only_tests_changed_in(const git::GitResult<git::ScratchRepository>& scratch, std::string_view base,
                           const std::set<std::string>& test_paths) {
    if (!scratch || !is_commit_id(base)) return false;
    // NUL-separated, so every name comes exactly as it is: a name holding a quote, a
    // backslash, a tab or a line feed is quoted in a line listing whatever core.quotepath says.
    auto diff = git::run_git_in_scratch(*scratch, {"diff", "--name-only", "--no-renames", "-z", std::string(base), "--"});
    if (!diff) return false;
    for (std::string_view name : git::split_nul_pieces(*diff))
        if (!test_paths.contains(std::string(name))) return false;
    return true;
}

}  // namespace

namespace {

// The files git opens in every folder it looks at, by name and with no check of what they
// are: a FIFO there makes git wait for a writer that never comes.
bool is_ignore_or_attribute_file(std::string_view name) { return name == ".gitignore" || name == ".gitattributes"; }

enum class EntryKind { folder, regular, other };

EntryKind kind_of(int folder_fd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR: return EntryKind::folder;
        case DT_REG: return EntryKind::regular;
        case DT_UNKNOWN: break;
        default: return EntryKind::other;
    }
    struct stat st {};
    if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return S_ISREG(st.st_mode) ? EntryKind::regular : EntryKind::other;
}

bool regular_or_absent(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return errno == ENOENT || errno == ENOTDIR;
}

// A folder git cannot open either (gone, no access, a link now, a path too long): git
// reads nothing in it, so nothing there can make it wait.
bool git_cannot_enter_either(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == EXDEV ||
           error == ENAMETOOLONG;
}

constexpr std::size_t kEntriesBetweenDeadlineLooks = 4096;

}  // namespace

bool git_reads_only_plain_files(const fs::path& worktree, const fs::path& repository_root) {
    const fs::path info = repository_root / ".git" / "info";
    if (!regular_or_absent(info / "exclude") || !regular_or_absent(info / "attributes")) return false;
    base::UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return errno == ENOENT;
    const git::SharedGitDeadline deadline = git::current_git_deadline();
    std::deque<std::string> folders{std::string()};
    std::size_t entries = 0;
    while (!folders.empty()) {
        const std::string relative = std::move(folders.front());
        folders.pop_front();
        int fd = -1;
        if (relative.empty()) {
            fd = ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
        } else if (auto folder = detail::open_folder_beneath(root.get(), relative)) {
            fd = folder->release();
        }
        if (fd < 0) {
            if (git_cannot_enter_either(errno)) continue;
            return false;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            ::close(fd);
            return false;
        }
        ::rewinddir(dir.get());
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) return false;
                break;
            }
            const std::string_view name(entry->d_name);
            if (++entries % kEntriesBetweenDeadlineLooks == 0 && deadline &&
                (deadline->expired() || deadline->remaining() <= std::chrono::milliseconds::zero()))
                return false;
            // Git never looks into a ".git", at any depth.
            if (name == "." || name == ".." || name == ".git") continue;
            const EntryKind kind = kind_of(::dirfd(dir.get()), *entry);
            if (is_ignore_or_attribute_file(name) && kind != EntryKind::regular) return false;
            if (kind == EntryKind::folder)
                folders.push_back(relative.empty() ? std::string(name) : relative + "/" + std::string(name));
        }
    }
    return true;
}

std::vector<std::string> untracked_files(const fs::path& worktree) {
    return untracked_in(git::create_scratch_repository(worktree));
}

bool only_tests_changed(const fs::path& worktree, std::string_view base, const std::set<std::string>& test_paths) {
    if (!is_commit_id(base)) return false;
    return only_tests_changed_in(git::create_scratch_repository(worktree), base, test_paths);
}

RedReportProbe probe_red_report(const fs::path& worktree, std::string_view base,
                                const std::set<std::string>& test_paths) {
    auto scratch = git::create_scratch_repository(worktree);
    return {untracked_in(scratch), only_tests_changed_in(scratch, base, test_paths)};
}

}  // namespace zorva::defect_resolution
