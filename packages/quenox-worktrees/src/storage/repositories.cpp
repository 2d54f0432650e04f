/*
 * Creates, finds, updates and deletes project and workspace rows through the queries of Db. The
 * create functions fill in the id, creation time and sort order themselves, then insert, and turn
 * a uniqueness failure into a Conflict naming a table and constraint. open_or_create_project
 * depends on exactly that Conflict to switch from inserting to looking up, so the names must match
 * in both places.
 */
#include <sqlite3.h>

#include "quenox/log/log.hpp"
#include "quenox/storage/ids.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"

namespace quenox {

// The table and constraint names come from the caller, not from SQLite, so a primary key clash is
// reported under the same name as a unique one. Every other error passes through unchanged.
StorageError map_constraint_conflict(StorageError error, std::string_view table, std::string_view constraint) {
    bool uniqueness = error.kind == StorageError::Kind::Query && error.sqlite.primary == SQLITE_CONSTRAINT &&
                      (error.sqlite.extended == SQLITE_CONSTRAINT_UNIQUE ||
                       error.sqlite.extended == SQLITE_CONSTRAINT_PRIMARYKEY);
    if (!uniqueness) return error;
    return StorageError::conflict(std::string(table), std::string(constraint));
}

StorageResult<std::optional<ProjectRow>> find_project_by_root(const Db& db, std::string_view root_path) {
    return db.project_by_root(root_path);
}

StorageResult<std::optional<ProjectRow>> get_project(const Db& db, std::string_view id) { return db.project_by_id(id); }

StorageResult<ProjectRow> create_project(const Db& db, std::string_view name, std::string_view root_path,
                                         std::string_view default_branch) {
    ProjectRow row;
    row.id = new_uuid_v4();
    row.name = name;
    row.root_path = root_path;
    row.default_branch = default_branch;
    row.created_at = engine_time_text();
    // One above the current maximum puts the new row last: 4.0 gives 5.0.
    row.sort_order = TRY(db.max_project_sort_order()) + 1.0;
    if (auto inserted = db.insert_project(row); !inserted)
        return base::fail(map_constraint_conflict(std::move(inserted).error(), "projects", "root_path"));
    return row;
}

// Inserting first lets the database decide whether the root is taken, which leaves no gap between
// a check and the insert for another writer to use.
StorageResult<ProjectRow> open_or_create_project(const Db& db, std::string_view name, std::string_view root_path,
                                                 std::string_view default_branch) {
    auto created = create_project(db, name, root_path, default_branch);
    if (created) return created;
    const StorageError& e = created.error();
    bool root_taken = e.kind == StorageError::Kind::Conflict && e.table == "projects" && e.constraint == "root_path";
    // Any other failure goes back to the caller as it is.
    if (!root_taken) return created;
    // The existing row wins: the name and default branch passed in are not written to it.
    auto found = TRY(find_project_by_root(db, root_path));
    // Another writer removed it between our insert and the lookup.
    if (!found) return base::fail(StorageError::conflict("projects", "root_path"));
    // The row was read before this update and is not read again, so the caller gets it as it stood
    // earlier. A failed update fails the whole call.
    TRY(touch_project(db, found->id));
    return *found;
}

StorageResult<void> touch_project(const Db& db, std::string_view id) {
    return db.update_project_last_opened(engine_time_text(), id);
}

StorageResult<WorkspaceRow> create_workspace(const Db& db, std::string_view project_id, std::string_view name,
                                             std::string_view slug, std::string_view branch,
                                             std::string_view worktree_path, bool branch_minted) {
    WorkspaceRow row;
    row.id = new_uuid_v4();
    row.project_id = project_id;
    row.name = name;
    row.slug = slug;
    row.branch = branch;
    row.worktree_path = worktree_path;
    row.status = "active";
    row.created_at = engine_time_text();
    // The maximum is asked for within this project, so each project has its own ordering.
    row.sort_order = TRY(db.max_workspace_sort_order(project_id)) + 1.0;
    row.pinned = false;
    row.branch_minted = branch_minted;
    // The conflict is reported as the pair of project and slug, which callers can tell apart from
    // a taken project root by table and constraint.
    if (auto inserted = db.insert_workspace(row); !inserted)
        return base::fail(map_constraint_conflict(std::move(inserted).error(), "workspaces", "project_id_slug"));
    return row;
}

StorageResult<std::optional<WorkspaceRow>> get_workspace(const Db& db, std::string_view id) {
    return db.workspace_by_id(id);
}

StorageResult<std::optional<WorkspaceRow>> find_workspace_by_path(const Db& db, std::string_view worktree_path) {
    return db.workspace_by_path(worktree_path);
}

StorageResult<void> delete_workspace(const Db& db, std::string_view id) { return db.delete_workspace_row(id); }

StorageResult<void> set_linked_issue(const Db& db, std::string_view id, const std::optional<std::string>& linked_issue) {
    auto changed = TRY(db.update_workspace_linked_issue(linked_issue, id));
    // An unknown id still returns success, so the log entry is the only sign that nothing was
    // written.
    if (changed == 0)
        log::warn("quenox_storage::repositories::workspace", "set_linked_issue matched no workspace row",
                  {{"workspace_id", std::string(id)}});
    return {};
}

}  // namespace quenox
