/*
 * Works out where a project's worktrees live, tells an interrupted create from a finished
 * worktree, and clears the former away. The evidence sits in the git folder that the worktree's
 * `.git` file points to: the mark, HEAD, and the `locked` file, whose text is both built and
 * parsed here. The reclaim weighs that evidence, asks the catalog whether a row names the path,
 * picks the branch, lets git remove the worktree and deletes by hand what is left.
 */
#include "quenox/worktree-ops/locations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "quenox/git/ref_names.hpp"
#include "quenox/git/runner.hpp"
#include "quenox/log/log.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/removal.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/unique_fd.hpp"

namespace quenox {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "quenox_worktree_ops";
constexpr size_t kMaxDotGitBytes = 64 * 1024;
// These phrases end up in lock files on disk and are parsed back, so rewording one makes locks
// written earlier unrecognisable.
constexpr std::string_view kCreatedBranch = "created branch ";
constexpr std::string_view kCheckedOutBranch = "checked out branch ";
constexpr std::string_view kNullObjectId = "0000000000000000000000000000000000000000";

// The branch the worktree's HEAD names, read from its own git folder ("ref: refs/heads/B"),
// when it is one the ref-name rules accept.
std::optional<std::string> head_branch(const fs::path& worktree) {
    auto folder = worktree_git_folder(worktree);
    if (!folder) return std::nullopt;
    auto text = base::read_file_bounded(*folder / "HEAD", kMaxDotGitBytes, base::FollowLinks::No);
    if (!text) return std::nullopt;
    std::string_view head = base::trim_white_space(*text);
    if (!head.starts_with("ref: refs/heads/")) return std::nullopt;
    // 16 is the length of "ref: refs/heads/", so "ref: refs/heads/fix/a" leaves "fix/a".
    head.remove_prefix(16);
    if (!validate_ref_name(head)) return std::nullopt;
    return std::string(head);
}

// git's add writes HEAD as the null id first and points it at the branch a moment later.
bool head_not_yet_set(const fs::path& worktree) {
    auto folder = worktree_git_folder(worktree);
    if (!folder) return false;
    auto text = base::read_file_bounded(*folder / "HEAD", kMaxDotGitBytes, base::FollowLinks::No);
    return text && base::trim_white_space(*text) == kNullObjectId;
}

// What the reclaim may remove of an interrupted worktree's branch: the branch its lock says
// that provisioning created, while the worktree is still on it (or git had not yet pointed
// it anywhere). Every other branch, the user's own above all, is only checked out.
BranchSpec branch_of_interrupted(const fs::path& folder, const std::optional<ProvisioningLock>& lock) {
    const auto head = head_branch(folder);
    // With a lock for the created branch "fix-1", HEAD on "fix-1" or still at the null id gives a
    // new-branch spec; HEAD on "other" gives an existing-branch spec for "other".
    if (lock && lock->created_branch && validate_branch_name(lock->branch)) {
        // An absent head also covers a detached HEAD and a refused name, so the null id is checked
        // separately before the lock's word is taken.
        if (head == lock->branch || (!head && head_not_yet_set(folder)))
            return BranchSpec::new_branch(lock->branch);
    }
    return BranchSpec::existing(head.value_or(lock ? lock->branch : std::string()));
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return out;
}

bool is_link(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string os_error(int err) { return IoFailure::from_errno(err).message; }

// Empties the folder open on FD, never following a link: entries are opened relative to
// their folder with O_NOFOLLOW, and links are unlinked as names.
base::Result<void, int> clear_folder(int fd) {
    // closedir also closes the descriptor behind the listing, so a duplicate is used and FD stays
    // open for the relative calls below.
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return base::fail(errno);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const int err = errno;
        ::close(listing);
        return base::fail(err);
    }
    // Names are gathered before anything is deleted, so readdir does not run over a folder that is
    // changing under it, and the listing is closed before recursing.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return base::fail(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            // If the folder was swapped for a link after fstatat, O_NOFOLLOW makes the open fail
            // instead of leading outside the tree.
            base::UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return base::fail(errno);
            // AT_REMOVEDIR needs an empty folder, so the child's contents go first; a failure
            // below ends the whole walk with its errno.
            TRY(clear_folder(child.get()));
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::fail(errno);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return base::fail(errno);
        }
    }
    return {};
}

}  // namespace

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

fs::path workspace_worktree_path(const fs::path& data_dir, std::string_view project_id, std::string_view slug) {
    // Project "p1" and slug "fix" give data_dir/projects/p1/worktrees/fix. Both must be relative,
    // because operator/ discards the left side when the right side is absolute.
    return data_dir / "projects" / fs::path(std::string(project_id)) / "worktrees" / fs::path(std::string(slug));
}

bool WorktreeLocator::owns_path(const ProjectRow& project, std::string_view slug, const fs::path& folder) const {
    auto standard = worktree_path(project, slug);
    if (!standard) return false;
    // A link planted at the location would make everything below act on its target.
    if (is_link(folder) || is_link(*standard)) return false;
    // Resolving both sides lets different spellings of one folder match; if either does not exist,
    // the answer is no.
    const auto a = canonical_or_none(*standard);
    const auto b = canonical_or_none(folder);
    return a && b && *a == *b;
}

base::Result<fs::path, std::string> HostDerivedLocator::worktree_path(const ProjectRow& project,
                                                                      std::string_view slug) const {
    return workspace_worktree_path(data_dir, project.id, slug);
}

std::string HostDerivedLocator::debug() const {
    return fmt::format("HostDerivedLocator {{ data_dir: \"{}\" }}", path_text(data_dir));
}

std::optional<fs::path> worktree_git_folder(const fs::path& worktree) {
    auto text = base::read_file_bounded(worktree / ".git", kMaxDotGitBytes, base::FollowLinks::No);
    if (!text) return std::nullopt;
    const std::string lossy = base::utf8_lossy(*text);
    std::string_view trimmed = base::trim_white_space(lossy);
    if (trimmed.size() < 7 || !trimmed.starts_with("gitdir:")) return std::nullopt;
    const fs::path gitdir(std::string(base::trim_white_space(trimmed.substr(7))));
    // An absolute gitdir replaces the worktree prefix; a relative one is resolved against the
    // worktree.
    return worktree / gitdir;
}

// The mark lives in the git folder, outside the checkout, so it does not show up as an untracked
// file.
std::optional<fs::path> provisioning_mark_path(const fs::path& worktree) {
    auto folder = worktree_git_folder(worktree);
    if (!folder) return std::nullopt;
    return *folder / std::string(kProvisioningMarkName);
}

std::string provisioning_lock_reason(const BranchSpec& branch) {
    std::string reason(kProvisioningLockPrefix);
    reason.append(branch.is_new() ? kCreatedBranch : kCheckedOutBranch).append(branch.branch);
    return reason;
}

// Gives nothing for an unlocked worktree and for a lock with any other reason, so a user's own
// lock is not mistaken for ours.
std::optional<ProvisioningLock> provisioning_lock(const fs::path& worktree) {
    auto folder = worktree_git_folder(worktree);
    if (!folder) return std::nullopt;
    auto text = base::read_file_bounded(*folder / "locked", kMaxDotGitBytes, base::FollowLinks::No);
    if (!text) return std::nullopt;
    std::string_view reason = base::trim_white_space(*text);
    if (!reason.starts_with(kProvisioningLockPrefix)) return std::nullopt;
    reason.remove_prefix(kProvisioningLockPrefix.size());
    ProvisioningLock lock;
    if (reason.starts_with(kCreatedBranch)) {
        lock.created_branch = true;
        reason.remove_prefix(kCreatedBranch.size());
    } else if (reason.starts_with(kCheckedOutBranch)) {
        reason.remove_prefix(kCheckedOutBranch.size());
    } else {
        return std::nullopt;
    }
    lock.branch = std::string(reason);
    return lock;
}

boost::asio::awaitable<GitResult<void>> release_provisioning_lock(const WorktreeRepository& repo,
                                                                  const fs::path& folder) {
    if (!provisioning_lock(folder)) co_return GitResult<void>{};
    WorktreeGitCommand unlock(repo.root);
    unlock.arg("worktree").arg("unlock").arg("--end-of-options").arg(folder.native());
    if (auto done = co_await run_git_checked(std::move(unlock)); !done) co_return base::fail(done.error());
    co_return GitResult<void>{};
}

base::Result<void, std::string> remove_tree_no_follow(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return base::fail(os_error(errno));
    }
    // A link or plain file at the path is removed as a name; a link's target stays.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(os_error(errno));
        return {};
    }
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::fail(os_error(errno));
    if (auto cleared = clear_folder(fd.get()); !cleared) return base::fail(os_error(cleared.error()));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::fail(os_error(errno));
    return {};
}

// A refusal is logged and reported as success with the folder untouched; the one error is a path
// that could not be cleared. Callers therefore cannot take success to mean that the path is free.
boost::asio::awaitable<base::Result<void, std::string>> reclaim_occupied_path(const WorktreeRepository& repo,
                                                                              fs::path folder, BranchSpec branch,
                                                                              const Db& catalog) {
    using Outcome = base::Result<void, std::string>;
    if (!exists_no_follow(folder)) co_return Outcome{};
    const auto mark = provisioning_mark_path(folder);
    const auto lock = provisioning_lock(folder);
    // Either sign is enough: git's lock comes with the add itself, the mark is written a step
    // later, and a run may stop in between.
    if ((!mark || !exists_no_follow(*mark)) && !lock) {
        log::warn(kTarget,
                  "refusing to reclaim: the directory carries no provisioning mark, so it is a finished worktree or "
                  "someone's own directory, not an interrupted create",
                  {{"worktree", path_text(folder)}});
        co_return Outcome{};
    }
    auto row = find_workspace_by_path(catalog, path_text(folder));
    // Without an answer the path may still belong to a workspace, so it is left alone.
    if (!row) {
        log::warn(kTarget, "refusing to reclaim: workspace lookup failed", {{"err", row.error().debug()}});
        co_return Outcome{};
    }
    // A run stopped after the row was stored but before the mark was cleared leaves both; the row
    // wins and the worktree stays.
    if (*row) {
        log::warn(kTarget, "refusing to reclaim: a workspace row names this path",
                  {{"worktree", path_text(folder)}, {"workspace_id", (*row)->id}});
        co_return Outcome{};
    }
    (void)branch;
    // The branch comes from what is on disk, not from the request: the leftover may stem from a
    // create of a different branch.
    const BranchSpec interrupted = branch_of_interrupted(folder, lock);
    log::warn(kTarget, "worktree path occupied with no workspace row (interrupted create?); reclaiming",
              {{"worktree", path_text(folder)}, {"branch", interrupted.branch}});
    auto removed = co_await remove_worktree(repo, folder, interrupted);
    // git's removal can fail or leave files behind, hence the look at the path itself and not at
    // the result.
    if (exists_no_follow(folder)) {
        if (auto cleared = remove_tree_no_follow(folder); !cleared)
            co_return base::fail(fmt::format("worktree path {} is occupied and could not be cleared: {}",
                                             path_text(folder), cleared.error()));
    }
    if (!removed)
        log::info(kTarget, "orphan reclaim: git step complained but the path is clear", {{"err", removed.error()}});
    co_return Outcome{};
}

bool same_location(const fs::path& a, const fs::path& b) {
    const auto ca = canonical_or_none(a);
    const auto cb = canonical_or_none(b);
    if (ca && cb) return *ca == *cb;
    return a == b;
}

// Each side falls back to its own spelling here, while same_location compares both as written as
// soon as one cannot be resolved.
bool same_canonical_path(const fs::path& a, const fs::path& b) {
    return canonical_or_none(a).value_or(a) == canonical_or_none(b).value_or(b);
}

}  // namespace quenox
