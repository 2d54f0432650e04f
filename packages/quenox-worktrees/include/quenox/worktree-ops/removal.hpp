#pragma once
// Undoes what provisioning made: removes a linked worktree through git (forced) and, when
// provisioning created the branch, deletes it too. Both parts are always tried; everything
// that went wrong comes back as one text.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "quenox/git/queries.hpp"
#include "quenox/worktree-ops/options.hpp"
#include "zorva/base/result.hpp"

namespace quenox {

// The deadline of git's removal of the linked worktree at FOLDER, which deletes every file
// of it: FLAT grown with the entries of the worktree's own index, else (its ".git" gone or
// unreadable) of the index in the repository's git folder GIT_DIR.
[[nodiscard]] std::chrono::milliseconds worktree_removal_deadline(std::chrono::milliseconds flat,
                                                                  const std::filesystem::path& folder,
                                                                  const std::filesystem::path& git_dir);

[[nodiscard]] boost::asio::awaitable<base::Result<void, std::string>> remove_worktree(
    const WorktreeRepository& repo, std::filesystem::path folder, BranchSpec branch);

}  // namespace quenox
