#pragma once
// The user's decisions about an agent's linked worktree: keep its work as one commit on
// its branch, look at its changes, or remove it once nothing would be lost. Keeping and
// collecting work in private git folders, so the worktree's own index lock is never taken.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"

namespace zorva::git {

inline constexpr size_t kMaxChangedFiles = 400;
inline constexpr size_t kMaxPatchBytes = 262'144;
// How many bytes of new files git may read in one collection. Each new file is measured on
// its own descriptor first; one that would take the total past this is listed with no
// counts and no patch, as a file git does not count by lines, and git never opens it.
inline constexpr uint64_t kMaxNewFileBytes = uint64_t{64} << 20;

struct WorktreeChanges {
    std::vector<WorktreeFileChange> files;  // tracked changes first, then new files; at most 400
    std::string patch;                      // at most 262,144 bytes, cut at a character boundary
    bool truncated = false;
};

// Commits everything the worktree holds (not ignored, links leading outside left out) on
// BRANCH with the user's identity. True: committed and the branch moved; false: nothing
// to commit.
[[nodiscard]] GitResult<bool> keep_worktree_commit(const std::filesystem::path& worktree,
                                                   const std::filesystem::path& repository_root,
                                                   std::string_view branch, std::string_view message);

[[nodiscard]] GitResult<WorktreeChanges> collect_worktree_changes(const std::filesystem::path& worktree,
                                                                  std::string_view base);

// What the removal check reads of a resolution's record.
struct ResolutionWorktree {
    std::filesystem::path worktree_path;
    std::filesystem::path repository_root;
    std::string branch;  // without "refs/heads/"
    std::string catalog_workspace_id;
};

enum class RemovalVerdict : uint8_t {
    unkept_changes = 0,
    not_brought_in = 1,
    worktree_moved = 2,
    worktree_busy = 3,
    removed = 4,
};

// The worktree catalog's removal (owned by the plan-worktree catalog): checks the
// catalog's records, the worktree's status unless discarding, removes the worktree and
// its record. preserved_partial and catalog_mismatch are refusals; other kinds errors.
using RemoveCataloguedWorktree = std::function<GitResult<void>(
    const std::filesystem::path& catalog_location, const std::filesystem::path& worktree,
    const std::filesystem::path& repository_root, std::string_view workspace_id, bool discard)>;

// Whether the folder at WORKTREE, no longer a worktree on BRANCH, is what a removal cut
// short left: no ".git", and git's entry for it still there, prunable, on BRANCH (owned by
// the plan-worktree catalog). Such a folder is no moved worktree: the removal finishes it.
using IsUnfinishedRemoval = std::function<GitResult<bool>(
    const std::filesystem::path& worktree, const std::filesystem::path& repository_root, std::string_view branch)>;

[[nodiscard]] GitResult<RemovalVerdict> check_removal_safe(const std::filesystem::path& catalog_location,
                                                           const ResolutionWorktree& resolution, bool discard,
                                                           const RemoveCataloguedWorktree& remove_catalogued,
                                                           const IsUnfinishedRemoval& unfinished_removal = {});

// The worktree path when it is a folder whose HEAD is the resolution's branch.
[[nodiscard]] std::optional<std::filesystem::path> resolution_worktree_on_branch(const ResolutionWorktree& resolution);

// The keep's tree: the worktree's files staged into a private index (a copy of the
// worktree's own when REUSE and it is usable, else the parent's tree), links that lead
// outside put back to the parent.
struct KeepContext {
    std::filesystem::path private_index;
    std::filesystem::path admin_dir;
    GitCommandBuilder identity_runner;
    std::string parent;
};
[[nodiscard]] GitResult<std::string> build_worktree_tree(const KeepContext& context, bool reuse);
[[nodiscard]] GitResult<std::string> run_git_with_identity(const GitCommandBuilder& identity_runner,
                                                           const GitArgs& args);

// A "\\?\" prefix in front of a drive letter is dropped; nothing else changes.
[[nodiscard]] std::filesystem::path strip_verbatim_drive_prefix(const std::filesystem::path& path);

}  // namespace zorva::git
