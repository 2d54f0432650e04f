#pragma once
// The catalog handle: one SQLite connection behind one mutex, shared by every clone and
// closed when the last clone goes away. Each statement method holds the mutex for its one
// statement; operations of several statements take it again for each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenox/storage/error.hpp"
#include "quenox/storage/rows.hpp"

struct sqlite3;

namespace quenox {

namespace detail {
struct Connection;
}

class Db {
public:
    [[nodiscard]] StorageResult<double> max_project_sort_order() const;
    [[nodiscard]] StorageResult<std::optional<ProjectRow>> project_by_root(std::string_view root_path) const;
    [[nodiscard]] StorageResult<std::optional<ProjectRow>> project_by_id(std::string_view id) const;
    [[nodiscard]] StorageResult<int64_t> insert_project(const ProjectRow& row) const;
    [[nodiscard]] StorageResult<void> update_project_last_opened(std::string_view time_text,
                                                                 std::string_view id) const;

    [[nodiscard]] StorageResult<double> max_workspace_sort_order(std::string_view project_id) const;
    [[nodiscard]] StorageResult<std::optional<WorkspaceRow>> workspace_by_id(std::string_view id) const;
    [[nodiscard]] StorageResult<std::optional<WorkspaceRow>> workspace_by_path(std::string_view path) const;
    [[nodiscard]] StorageResult<int64_t> insert_workspace(const WorkspaceRow& row) const;
    [[nodiscard]] StorageResult<int64_t> update_workspace_linked_issue(const std::optional<std::string>& issue,
                                                                       std::string_view id) const;
    [[nodiscard]] StorageResult<void> delete_workspace_row(std::string_view id) const;

    // Rank rows whose sort_order is exactly 0.0, as opening the catalog does.
    [[nodiscard]] StorageResult<void> backfill_project_sort_order() const;
    [[nodiscard]] StorageResult<void> backfill_workspace_sort_order() const;

private:
    friend StorageResult<Db> open_workspace_db(std::string_view path);
    explicit Db(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<detail::Connection> connection_;
};

// Opens (creating if needed) the catalog file, sets up the connection, brings the schema up
// to date and ranks unranked rows. The only way to get a Db.
[[nodiscard]] StorageResult<Db> open_workspace_db(std::string_view path);

// Both sort-order backfills, projects first.
[[nodiscard]] StorageResult<void> backfill_sort_orders(const Db& db);

}  // namespace quenox
