#pragma once
// The engine's questions to git, and its one structural step (adding a worktree).
// Everything runs through the engine's git runner with the default deadline.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenox/git/error.hpp"

namespace quenox {

struct WorktreeRepository {
    std::filesystem::path root;     // as git prints --show-toplevel, not canonicalized
    std::filesystem::path git_dir;  // a linked worktree's own administrative folder
};

struct WorktreeListEntry {
    std::filesystem::path path;
    std::string head;
    std::optional<std::string> branch;  // without "refs/heads/"; none when detached or bare
    bool is_main = false;
    bool locked = false;
    bool operator==(const WorktreeListEntry&) const = default;
};

enum class GitOperation { Rebase, Merge, CherryPick, Revert, Bisect };

template <class T>
using GitTask = boost::asio::awaitable<GitResult<T>>;

[[nodiscard]] GitTask<WorktreeRepository> discover_repository(std::filesystem::path folder);
[[nodiscard]] GitTask<bool> is_ancestor(const WorktreeRepository& repo, std::string ancestor, std::string descendant);
// Branch names read from the repository or its remote are checked with the ref-name rules
// before anyone can put them on a command line: a name git would take for an option (or
// for a revision expression) is InvalidInput with the rule it broke.
[[nodiscard]] GitTask<std::optional<std::string>> current_branch(const WorktreeRepository& repo);
[[nodiscard]] GitTask<std::optional<std::string>> default_branch(const WorktreeRepository& repo);
[[nodiscard]] GitTask<std::optional<std::string>> ref_exists(const WorktreeRepository& repo, std::string revision);
[[nodiscard]] GitTask<std::string> head_commit(const WorktreeRepository& repo);

// Reads the git folder only; never runs git and never fails.
[[nodiscard]] std::optional<GitOperation> operation_in_progress(const WorktreeRepository& repo);

// A new worktree at PATH on a new BRANCH started at BASE; the listing's entry for it. No
// rollback: if confirming fails after git made it, the worktree and branch stay. With
// LOCK_REASON git writes the worktree locked with that reason, in the same step that
// creates it, so an interrupted add is recognisable from its first moment.
[[nodiscard]] GitTask<WorktreeListEntry> add_worktree(const WorktreeRepository& repo, std::string branch,
                                                      std::filesystem::path path, std::string base,
                                                      std::optional<std::string> lock_reason = std::nullopt);
[[nodiscard]] GitTask<WorktreeListEntry> find_listed_worktree(const WorktreeRepository& repo,
                                                              std::filesystem::path path);

// The porcelain listing ("worktree list --porcelain"), in order; never fails.
[[nodiscard]] std::vector<WorktreeListEntry> parse_worktree_list(std::string_view text);

}  // namespace quenox
