#include "zorva/defect_resolution/probes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "beneath.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"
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

// The untracked files git lists, read as bytes: a name that is not UTF-8 (which the
// record cannot hold) is left out, not taken for a failed listing. None when git fails.
std::optional<std::vector<std::string>> untracked_in(const git::GitResult<git::ScratchRepository>& scratch) {
    if (!scratch) return std::nullopt;
    auto listed = git::run_git_command_bytes(
        git::git_command_in_scratch(*scratch).append({"ls-files", "--others", "--exclude-standard", "-z"}));
    if (!listed) return std::nullopt;
    std::vector<std::string> out;
    for (std::string_view name : git::split_nul_pieces(*listed)) {
        if (out.size() == kMaxUntrackedFiles) break;
        if (base::is_valid_utf8(name)) out.emplace_back(name);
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

// A ".git" file or a "commondir" holds one path; git reads no ".git" file past this.
constexpr std::size_t kMaxGitLinkFileBytes = std::size_t{1} << 20;

// The files git opens by name in every folder it looks at, without first looking at what
// they are: a FIFO there makes git wait for a writer that never comes, and git reads a
// regular one whole into memory.
bool is_ignore_or_attribute_file(std::string_view name) { return name == ".gitignore" || name == ".gitattributes"; }

// A name git opens, following links, and reads whole: absent (or unreachable for git as
// for us), or a regular file within the bound.
bool followed_plain_or_absent(int folder_fd, const char* name) {
    struct stat st {};
    if (::fstatat(folder_fd, name, &st, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxGitReadFileBytes;
}

bool followed_plain_or_absent(const fs::path& path) { return followed_plain_or_absent(AT_FDCWD, path.c_str()); }

// Git 2.32 and later open the worktree's ignore and attribute files without following a
// link (a link there reads as absent); older releases follow it. Asked once of the git we
// run (again only if another executable is put in its place).
bool git_reads_in_tree_links_as_absent() {
    static std::mutex mutex;
    static std::optional<std::pair<fs::path, bool>> known;
    const auto program = git::git_executable();
    if (!program) return false;
    std::lock_guard lock(mutex);
    if (known && known->first == *program) return known->second;
    auto printed = git::run_git_command_bytes(git::hardened_git_command("/").append({"--version"}));
    // Unknown reads as older: the link's target is then checked too.
    if (!printed) return false;
    int major = 0, minor = 0;
    const bool absent = std::sscanf(printed->c_str(), "git version %d.%d", &major, &minor) == 2 &&
                        (major > 2 || (major == 2 && minor >= 32));
    known.emplace(*program, absent);
    return absent;
}

// A small file of a git folder (a ".git" file, "commondir"), trimmed of its line end.
std::optional<std::string> small_git_file(const fs::path& path) {
    auto text = base::read_file_bounded(path, kMaxGitLinkFileBytes, base::FollowLinks::Yes);
    if (!text) return std::nullopt;
    std::string_view line = *text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

fs::path joined_to(const fs::path& folder, std::string_view named) {
    fs::path path(named);
    return path.is_absolute() ? path : folder / path;
}

// The git folder that a ".git" at FOLDER_FD/DOT_GIT (a folder, or a file naming one) leads
// to, as git resolves it; "" when there is none; nothing when git could stall reading it.
std::optional<fs::path> git_folder_of(const fs::path& folder, int folder_fd, const char* dot_git) {
    struct stat st {};
    if (::fstatat(folder_fd, dot_git, &st, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES ? std::optional<fs::path>(fs::path())
                                                                                      : std::nullopt;
    if (S_ISDIR(st.st_mode)) return folder / dot_git;
    // Git takes only a regular file of at most 1 MiB for a ".git" file; anything else it
    // never opens.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxGitLinkFileBytes) return fs::path();
    auto text = small_git_file(folder / dot_git);
    if (!text) return std::nullopt;
    if (!text->starts_with("gitdir: ")) return fs::path();
    return joined_to(folder, std::string_view(*text).substr(8));
}

// What git reads to tell a git folder: its HEAD and its "commondir".
bool git_folder_files_plain(const fs::path& git_folder) {
    return git_folder.empty() ||
           (followed_plain_or_absent(git_folder / "HEAD") && followed_plain_or_absent(git_folder / "commondir"));
}

// The "info/exclude" and "info/attributes" that git reads for the checkout at ROOT: those of
// the common folder that its ".git" (a folder or a file) and that folder's "commondir" lead to.
bool common_info_plain(const fs::path& root) {
    base::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno == ENOENT;
    auto git_folder = git_folder_of(root, folder.get(), ".git");
    if (!git_folder) return false;
    if (git_folder->empty()) return true;
    fs::path common = *git_folder;
    const fs::path named = *git_folder / "commondir";
    if (!followed_plain_or_absent(named)) return false;
    struct stat st {};
    if (::stat(named.c_str(), &st) == 0) {
        auto text = small_git_file(named);
        if (!text) return false;
        common = joined_to(*git_folder, *text);
    }
    return followed_plain_or_absent(common / "info" / "exclude") && followed_plain_or_absent(common / "info" / "attributes");
}

constexpr std::size_t kEntriesBetweenDeadlineLooks = 4096;

// One walk of the folders below a root: what git reads by name in each folder, in the
// nested repositories it tells apart, and in the folders it can enter but not list.
class PlainFileWalk {
public:
    PlainFileWalk(const fs::path& root_path, int root_fd)
        : root_path_(root_path), root_(root_fd), deadline_(git::current_git_deadline()),
          links_absent_(git_reads_in_tree_links_as_absent()) {}

    // The ignore and attribute files of FOLDER alone, looked up by name.
    bool names_plain(int folder_fd, const std::string& relative) {
        for (const char* name : {".gitignore", ".gitattributes"})
            if (!in_tree_file_plain(folder_fd, relative, name)) return false;
        return true;
    }

    // FOLDER and every folder below it.
    bool walk_below(std::string first) {
        std::deque<std::string> folders{std::move(first)};
        while (!folders.empty()) {
            const std::string relative = std::move(folders.front());
            folders.pop_front();
            if (spent()) return false;
            int fd = -1;
            if (relative.empty()) {
                fd = ::fcntl(root_, F_DUPFD_CLOEXEC, 0);
            } else if (auto folder = detail::open_folder_beneath(root_, relative)) {
                fd = folder->release();
            }
            if (fd < 0) {
                if (errno == EACCES) {
                    if (!unlisted_plain(relative)) return false;
                    continue;
                }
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
                if (++entries_ % kEntriesBetweenDeadlineLooks == 0 && spent()) return false;
                if (name == "." || name == "..") continue;
                const int folder_fd = ::dirfd(dir.get());
                if (is_ignore_or_attribute_file(name)) {
                    if (!in_tree_file_plain(folder_fd, relative, entry->d_name)) return false;
                    continue;
                }
                if (name == ".git") {
                    // The worktree's own is read by every git run before this one; git
                    // never walks into any.
                    if (!relative.empty() && !nested_repository_plain(folder_fd, relative)) return false;
                    continue;
                }
                if (kind_of(folder_fd, *entry) == EntryKind::folder)
                    folders.push_back(relative.empty() ? std::string(name) : relative + "/" + std::string(name));
            }
        }
        return true;
    }

private:
    enum class EntryKind { folder, other };

    static EntryKind kind_of(int folder_fd, const dirent& entry) {
        if (entry.d_type == DT_DIR) return EntryKind::folder;
        if (entry.d_type != DT_UNKNOWN) return EntryKind::other;
        struct stat st {};
        if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
        return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::other;
    }

    // A folder git cannot open either (gone, a link now, a path too long): git reads
    // nothing in it, so nothing there can make it wait.
    static bool git_cannot_enter_either(int error) {
        return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV || error == ENAMETOOLONG;
    }

    bool spent() const {
        return deadline_ && (deadline_->expired() || deadline_->remaining() <= std::chrono::milliseconds::zero());
    }

    bool in_tree_file_plain(int folder_fd, const std::string& relative, const char* name) {
        struct stat st {};
        if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || errno == EACCES;
        if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size) <= kMaxGitReadFileBytes;
        if (!S_ISLNK(st.st_mode)) return false;
        if (links_absent_) return true;
        // An older git follows the link: its target must lie below the root and be plain.
        auto target = detail::open_regular_beneath(root_, relative.empty() ? name : relative + "/" + name, true);
        struct stat target_st {};
        return target && ::fstat(target->get(), &target_st) == 0 &&
               static_cast<std::uint64_t>(target_st.st_size) <= kMaxGitReadFileBytes;
    }

    // A ".git" below the top: git reads the HEAD and "commondir" of the git folder it
    // is, or that it names, to tell a nested repository from a plain folder.
    bool nested_repository_plain(int folder_fd, const std::string& relative) {
        auto git_folder = git_folder_of(root_path_ / relative, folder_fd, ".git");
        return git_folder && git_folder_files_plain(*git_folder);
    }

    // A folder we may enter but not list: git looks up the ignore and attribute files by
    // name there and in each folder below it that the index names.
    bool unlisted_plain(const std::string& relative) {
        auto folder = detail::open_folder_beneath(root_, relative, false);
        if (!folder) return git_cannot_enter_either(errno) || errno == EACCES;
        if (!names_plain(folder->get(), relative)) return false;
        if (!indexed_) {
            auto listed = git::run_git_bytes(git::plain_git_command_builder(root_path_), {"ls-files", "--cached", "-z"});
            if (!listed) return false;
            indexed_.emplace();
            for (std::string_view path : git::split_nul_pieces(*listed))
                for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
                    indexed_->emplace(path.substr(0, slash));
        }
        const std::string prefix = relative + "/";
        for (auto it = indexed_->lower_bound(prefix); it != indexed_->end() && it->starts_with(prefix); ++it) {
            auto below = detail::open_folder_beneath(root_, *it, false);
            if (!below) {
                if (git_cannot_enter_either(errno) || errno == EACCES) continue;
                return false;
            }
            if (!names_plain(below->get(), *it)) return false;
        }
        return true;
    }

    const fs::path& root_path_;
    int root_;
    git::SharedGitDeadline deadline_;
    bool links_absent_;
    std::size_t entries_ = 0;
    std::optional<std::set<std::string>> indexed_;
};

}  // namespace

bool git_reads_only_plain_files(const fs::path& worktree, const fs::path& repository_root) {
    if (!common_info_plain(worktree) || !common_info_plain(repository_root)) return false;
    base::UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return errno == ENOENT;
    // Git reads the top ".gitmodules" once the index holds a submodule.
    if (!followed_plain_or_absent(root.get(), ".gitmodules")) return false;
    return PlainFileWalk(worktree, root.get()).walk_below(std::string());
}

bool git_reads_only_plain_files_in(const fs::path& checkout, const std::vector<std::string>& folders) {
    if (!common_info_plain(checkout)) return false;
    base::UniqueFd root(::open(checkout.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return false;
    if (!followed_plain_or_absent(root.get(), ".gitmodules")) return false;
    PlainFileWalk walk(checkout, root.get());
    for (const std::string& folder : folders) {
        // The folders on the way, whose rules apply below them, then the folder's own tree.
        if (!walk.names_plain(root.get(), std::string())) return false;
        for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
            const std::string above = folder.substr(0, slash);
            auto fd = detail::open_folder_beneath(root.get(), above, false);
            if (!fd) {
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) break;
                return false;
            }
            if (!walk.names_plain(fd->get(), above)) return false;
        }
        if (!walk.walk_below(folder)) return false;
    }
    return true;
}

std::vector<std::string> untracked_files(const fs::path& worktree) {
    return untracked_in(git::create_scratch_repository(worktree)).value_or(std::vector<std::string>());
}

bool only_tests_changed(const fs::path& worktree, std::string_view base, const std::set<std::string>& test_paths) {
    if (!is_commit_id(base)) return false;
    return only_tests_changed_in(git::create_scratch_repository(worktree), base, test_paths);
}

RedReportProbe probe_red_report(const fs::path& worktree, std::string_view base,
                                const std::set<std::string>& test_paths) {
    auto scratch = git::create_scratch_repository(worktree);
    // Helpers left unrecorded would let later edits of them pass a green report: a listing
    // that failed tells nothing, as a failed diff does.
    auto untracked = untracked_in(scratch);
    if (!untracked) return {};
    return {std::move(*untracked), only_tests_changed_in(scratch, base, test_paths)};
}

}  // namespace zorva::defect_resolution
