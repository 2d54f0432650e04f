#pragma once
// The worktrees git lists for a repository, read NUL-separated where git can, else by lines.
#include <filesystem>
#include <string>
#include <vector>

#include "zorva/plan_worktrees/errors.hpp"

namespace zorva::plan_worktrees {

struct WorktreeList {
    std::vector<std::string> paths;  // the text after "worktree " of each record
    std::vector<bool> prunable;      // per path: git offers to prune it (its folder is gone)
    std::vector<bool> provisioning;  // per path: locked by our provisioning
    std::vector<std::string> branch; // per path: the branch checked out there, without "refs/heads/"; empty if none
    bool by_lines = false;           // read from the line form, where a path cannot hold a line feed
};

[[nodiscard]] CatalogResult<WorktreeList> list_worktree_paths(const std::filesystem::path& repository_root);

}  // namespace zorva::plan_worktrees
