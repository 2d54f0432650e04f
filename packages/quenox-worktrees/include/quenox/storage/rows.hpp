/*
 * Plain values that carry a project or workspace between the catalog's statements and their
 * callers; a workspace refers to its project through project_id.
 */
#pragma once
// The two catalog rows the program reads and writes.
#include <optional>
#include <string>

namespace quenox {

struct ProjectRow {
    std::string id;
    std::string name;
    std::string root_path;
    std::string default_branch;
    std::string created_at;
    std::optional<std::string> last_opened_at;
    // Exactly 0.0 counts as unranked, so a row stored with this default is given a rank when the
    // catalog is next opened.
    double sort_order = 0.0;
    bool operator==(const ProjectRow&) const = default;
};

struct WorkspaceRow {
    std::string id;
    std::string project_id;
    std::string name;
    std::string slug;
    std::string branch;
    std::string worktree_path;
    std::string status;
    std::string created_at;
    // Once set, find_workspace_by_path passes over the row.
    std::optional<std::string> archived_at;
    std::optional<std::string> linked_issue;
    std::optional<std::string> tint;
    double sort_order = 0.0;
    bool pinned = false;
    std::string comment;
    std::string phase;
    bool branch_minted = true;
    bool operator==(const WorkspaceRow&) const = default;
};

}  // namespace quenox
