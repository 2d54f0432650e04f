#pragma once
// Creation of a plan worktree: the request is checked, the source repository must be a
// plain checkout we trust, the engine's catalog under the root knows the repository as a
// project, and the engine provisions one worktree for one workspace at the standard place
// under the worktrees base. A plan worktree is an exact checkout of its base commit: no
// setup script, no include files, no freshening of the default branch, and a folder
// already at the target is refused and never reclaimed.
//
//   auto made = co_await create_plan_worktree(root, request, &runtime);
//   if (!made) ... error_identifier(made.error()) ...   // "plan_worktree_git_failed", ...
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "zorva/plan_worktrees/catalog.hpp"

namespace base {
class Runtime;
}

namespace zorva::plan_worktrees {

inline constexpr std::string_view kCreateLogPrefix = "zorva_plan_worktree_create git_outcome=";

// RUNTIME (when given) is handed on to the engine for its file-system work.
[[nodiscard]] boost::asio::awaitable<CatalogResult<PlanWorktreeReservation>> create_plan_worktree(
    PlanWorktreeRoot root, PlanWorktreeCreateRequest request, base::Runtime* runtime = nullptr);

// Deletes BRANCH of CHECKOUT when this attempt created it (EXISTED_BEFORE false), no
// worktree holds it and it still points at EXPECTED_COMMIT; true when it was deleted.
[[nodiscard]] bool delete_branch_if_unused(const std::filesystem::path& checkout, std::string_view branch,
                                           std::string_view expected_commit, bool existed_before);

// The engine's failure text as one line: control characters, backslashes and bytes that
// are not UTF-8 as "\xNN" escapes.
[[nodiscard]] std::string escape_log_text(std::string_view text);

}  // namespace zorva::plan_worktrees
