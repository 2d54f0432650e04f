#pragma once
// Where the engine puts worktrees, how it recognises a folder a provisioning left half-made,
// and how it compares folder paths.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenox/git/queries.hpp"
#include "quenox/storage/db.hpp"
#include "quenox/worktree-ops/options.hpp"
#include "zorva/base/result.hpp"

namespace quenox {

inline constexpr std::string_view kProvisioningMarkName = "quenox-provisioning";

// DATA_DIR/projects/PROJECT_ID/worktrees/SLUG. The parts are taken as given: callers pass
// validated single folder names.
[[nodiscard]] std::filesystem::path workspace_worktree_path(const std::filesystem::path& data_dir,
                                                            std::string_view project_id, std::string_view slug);

class WorktreeLocator {
public:
    virtual ~WorktreeLocator() = default;
    [[nodiscard]] virtual base::Result<std::filesystem::path, std::string> worktree_path(const ProjectRow& project,
                                                                                       std::string_view slug) const = 0;
    // True when FOLDER is the folder worktree_path gives (both resolved through links). A
    // folder that is itself a symbolic link is never owned, nor is a missing one.
    [[nodiscard]] bool owns_path(const ProjectRow& project, std::string_view slug,
                                 const std::filesystem::path& folder) const;
};

// The program's locator: the standard location under DATA_DIR.
class HostDerivedLocator final : public WorktreeLocator {
public:
    explicit HostDerivedLocator(std::filesystem::path data_dir) : data_dir(std::move(data_dir)) {}
    [[nodiscard]] base::Result<std::filesystem::path, std::string> worktree_path(const ProjectRow& project,
                                                                               std::string_view slug) const override;
    // "HostDerivedLocator { data_dir: \"...\" }"
    [[nodiscard]] std::string debug() const;

    std::filesystem::path data_dir;
};

// A linked worktree's own git folder, from its ".git" file; nothing for a main worktree or
// an unreadable ".git".
[[nodiscard]] std::optional<std::filesystem::path> worktree_git_folder(const std::filesystem::path& worktree);

// Where a linked worktree's provisioning mark lives (in its own git folder); nothing when
// worktree_git_folder has nothing.
[[nodiscard]] std::optional<std::filesystem::path> provisioning_mark_path(const std::filesystem::path& worktree);

// Provisioning has git create every worktree locked with this reason, so that the
// worktree carries our mark from the moment it exists (also when the process dies inside
// git's add, before the mark file can be written). The reason says whether this
// provisioning created the branch.
inline constexpr std::string_view kProvisioningLockPrefix = "quenox-provisioning: ";
[[nodiscard]] std::string provisioning_lock_reason(const BranchSpec& branch);

// The lock our provisioning left on the worktree at WORKTREE, when it carries one.
struct ProvisioningLock {
    bool created_branch = false;
    std::string branch;
};
[[nodiscard]] std::optional<ProvisioningLock> provisioning_lock(const std::filesystem::path& worktree);

// Takes our own provisioning lock off the worktree at FOLDER (a lock of anyone else's
// stays). Nothing to do is success.
[[nodiscard]] boost::asio::awaitable<GitResult<void>> release_provisioning_lock(const WorktreeRepository& repo,
                                                                              const std::filesystem::path& folder);

// Clears FOLDER when it is an interrupted provisioning: it carries the mark (the file or
// our lock) and no catalog row names it. The branch removed with it is read from the
// interrupted worktree itself, and only when its lock says that provisioning created the
// branch; BRANCH (the new request's) is never deleted. Refusals are warnings; only a folder
// that cannot be cleared fails.
[[nodiscard]] boost::asio::awaitable<base::Result<void, std::string>> reclaim_occupied_path(
    const WorktreeRepository& repo, std::filesystem::path folder, BranchSpec branch, const Db& catalog);

// Both canonical when both can be; otherwise both exactly as given.
[[nodiscard]] bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);
// Each canonical when it can be, else as given, then compared.
[[nodiscard]] bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes PATH and everything below it without following any symbolic link: a link is
// removed itself, never what it points at.
[[nodiscard]] base::Result<void, std::string> remove_tree_no_follow(const std::filesystem::path& path);

// The path as text, with sequences that are not UTF-8 replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace quenox
