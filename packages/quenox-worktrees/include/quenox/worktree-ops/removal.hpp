#pragma once
// Undoes what provisioning made: removes a linked worktree through git (forced) and, when
// provisioning created the branch, deletes it too. Both parts are always tried; everything
// that went wrong comes back as one text.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "quenox/git/queries.hpp"
#include "quenox/worktree-ops/options.hpp"
#include "zorva/base/result.hpp"

namespace quenox {

[[nodiscard]] boost::asio::awaitable<base::Result<void, std::string>> remove_worktree(
    const WorktreeRepository& repo, std::filesystem::path folder, BranchSpec branch);

}  // namespace quenox
