#pragma once
// Workspaces: one row per git worktree the engine made for a project.
#include <optional>
#include <string>
#include <string_view>

#include "quenox/storage/db.hpp"

namespace quenox {

// A new "active" row ranked after the project's other workspaces;
// Conflict("workspaces", "project_id_slug") when the slug is taken in the project.
[[nodiscard]] StorageResult<WorkspaceRow> create_workspace(const Db& db, std::string_view project_id,
                                                           std::string_view name, std::string_view slug,
                                                           std::string_view branch, std::string_view worktree_path,
                                                           bool branch_minted);

[[nodiscard]] StorageResult<std::optional<WorkspaceRow>> get_workspace(const Db& db, std::string_view id);

// The newest row with that worktree path that is not archived.
[[nodiscard]] StorageResult<std::optional<WorkspaceRow>> find_workspace_by_path(const Db& db,
                                                                                std::string_view worktree_path);

// Deleting an id without a row succeeds.
[[nodiscard]] StorageResult<void> delete_workspace(const Db& db, std::string_view id);

// An absent issue clears the link; an id without a row succeeds with a warning event.
[[nodiscard]] StorageResult<void> set_linked_issue(const Db& db, std::string_view id,
                                                   const std::optional<std::string>& linked_issue);

}  // namespace quenox
