#pragma once
// Projects the engine knows, one per repository root. Root paths are compared as exact
// texts: normalising them is the caller's business.
#include <optional>
#include <string_view>

#include "quenox/storage/db.hpp"

namespace quenox {

[[nodiscard]] StorageResult<std::optional<ProjectRow>> find_project_by_root(const Db& db, std::string_view root_path);
[[nodiscard]] StorageResult<std::optional<ProjectRow>> get_project(const Db& db, std::string_view id);

// A new row ranked after every project; Conflict("projects", "root_path") when the root
// (or, improbably, the random id) is taken.
[[nodiscard]] StorageResult<ProjectRow> create_project(const Db& db, std::string_view name, std::string_view root_path,
                                                       std::string_view default_branch);

// The stored project of the root (as it was before being marked opened now), or a new one.
// The stored name and default branch are kept.
[[nodiscard]] StorageResult<ProjectRow> open_or_create_project(const Db& db, std::string_view name,
                                                               std::string_view root_path,
                                                               std::string_view default_branch);

[[nodiscard]] StorageResult<void> touch_project(const Db& db, std::string_view id);

// Turns a uniqueness failure of an insert (primary key or UNIQUE) into Conflict; any other
// error is returned as it is.
[[nodiscard]] StorageError map_constraint_conflict(StorageError error, std::string_view table,
                                                   std::string_view constraint);

}  // namespace quenox
