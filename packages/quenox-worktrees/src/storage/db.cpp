#include "quenox/storage/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "quenox/storage/migrations.hpp"
#include "storage/sqlite_stmt.hpp"
#include "text/utf8.hpp"

namespace quenox {

namespace detail {

// The connection is opened without SQLite's own mutex; this mutex is the only thing that
// keeps two threads off it. A thread that unwinds while holding it poisons it: the
// connection may be mid-statement, so nobody may use it afterwards.
struct Connection {
    explicit Connection(sqlite3* handle) : db(handle) {}
    ~Connection() { sqlite3_close_v2(db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db;
    std::mutex mutex;
    bool poisoned = false;
};

}  // namespace detail

namespace {

// Holds the connection for one Db call. An early return with an error leaves the connection
// usable; only an exception passing through poisons it, and the next caller then aborts the
// process.
class ConnectionLock {
public:
    // Remembers how many exceptions were already in flight. A lock taken in a destructor during
    // unwinding starts at 1 and ends at 1, which is no failure; one that starts at 0 and ends at 1
    // is.
    explicit ConnectionLock(detail::Connection& c) : c_(c), lock_(c.mutex), exceptions_(std::uncaught_exceptions()) {
        if (c_.poisoned) {
            std::fputs("Db mutex poisoned: a thread failed while holding the catalog connection\n", stderr);
            std::abort();
        }
    }
    ~ConnectionLock() {
        // This body runs before lock_ is destroyed, so the flag is set before another thread can
        // get in.
        if (std::uncaught_exceptions() > exceptions_) c_.poisoned = true;
    }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    detail::Connection& c_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

template <class T>
StorageResult<T> as_query(sqlite::Result<T> result) {
    if (!result) return base::fail(StorageError::query(std::move(result).error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(result).value();
}

// The trailing space matters: callers append their WHERE clause straight to this text.
// read_project asks for these columns by name.
constexpr std::string_view kProjectColumns =
    "SELECT id, name, root_path, default_branch, created_at, last_opened_at, sort_order FROM projects ";
constexpr std::string_view kWorkspaceColumns =
    "SELECT id, project_id, name, slug, branch, worktree_path, status, created_at, archived_at, linked_issue, "
    "tint, sort_order, pinned, comment, phase, branch_minted FROM workspaces ";

sqlite::Result<ProjectRow> read_project(const sqlite::Stmt& s) {
    ProjectRow row;
    row.id = TRY(s.text("id"));
    row.name = TRY(s.text("name"));
    row.root_path = TRY(s.text("root_path"));
    row.default_branch = TRY(s.text("default_branch"));
    row.created_at = TRY(s.text("created_at"));
    row.last_opened_at = TRY(s.optional_text("last_opened_at"));
    row.sort_order = TRY(s.real("sort_order"));
    return row;
}

sqlite::Result<WorkspaceRow> read_workspace(const sqlite::Stmt& s) {
    WorkspaceRow row;
    row.id = TRY(s.text("id"));
    row.project_id = TRY(s.text("project_id"));
    row.name = TRY(s.text("name"));
    row.slug = TRY(s.text("slug"));
    row.branch = TRY(s.text("branch"));
    row.worktree_path = TRY(s.text("worktree_path"));
    row.status = TRY(s.text("status"));
    row.created_at = TRY(s.text("created_at"));
    row.archived_at = TRY(s.optional_text("archived_at"));
    row.linked_issue = TRY(s.optional_text("linked_issue"));
    row.tint = TRY(s.optional_text("tint"));
    row.sort_order = TRY(s.real("sort_order"));
    row.pinned = TRY(s.boolean("pinned"));
    row.comment = TRY(s.text("comment"));
    row.phase = TRY(s.text("phase"));
    row.branch_minted = TRY(s.boolean("branch_minted"));
    return row;
}

// No match is a success holding an empty optional, not an error. Only the first row is read, so
// the query must match on a unique column or limit itself to one row.
template <class Row>
sqlite::Result<std::optional<Row>> one_row(sqlite3* db, std::string sql, std::string_view key,
                                           sqlite::Result<Row> (*read)(const sqlite::Stmt&)) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, sql));
    TRY(stmt.bind_text(1, key));
    if (!TRY(stmt.step())) return std::optional<Row>();
    auto row = TRY(read(stmt));
    return std::optional<Row>(std::move(row));
}

// For aggregate queries, which give exactly one row even on an empty table; no row at all is thus
// a fault. Pass a key only if the SQL has a ?1.
sqlite::Result<double> single_real(sqlite3* db, std::string_view sql, std::optional<std::string_view> key) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, sql));
    if (key) TRY(stmt.bind_text(1, *key));
    if (!TRY(stmt.step())) return base::fail(SqliteError::fault("statement returned no row"));
    // Checked before reading, since SQLite would quietly turn text such as 'abc' or a NULL into
    // 0.0.
    int type = stmt.type_at(0);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return base::fail(SqliteError::fault("maximum is not a number"));
    double value = type == SQLITE_FLOAT ? stmt.double_at(0) : static_cast<double>(stmt.int64_at(0));
    TRY(stmt.run());
    return value;
}

// Gathers all rows before returning, so the backfills do not update a table while a SELECT over it
// is still stepping. columns must match the number the SQL selects.
sqlite::Result<std::vector<std::vector<std::string>>> text_rows(sqlite3* db, std::string_view sql, int columns) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, sql));
    std::vector<std::vector<std::string>> rows;
    while (TRY(stmt.step())) {
        std::vector<std::string> row;
        for (int i = 0; i < columns; ++i) {
            if (stmt.type_at(i) != SQLITE_TEXT) return base::fail(SqliteError::fault("id is not text"));
            row.push_back(stmt.text_at(i));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

sqlite::Result<void> set_sort_order(sqlite3* db, std::string_view sql, double order, std::string_view id) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, sql));
    TRY(stmt.bind_double(1, order));
    TRY(stmt.bind_text(2, id));
    TRY(stmt.run());
    return {};
}

// The error is read before the close because its text belongs to the handle. sqlite3_open_v2 can
// leave a handle behind even when it fails. Not for use once a Connection owns the handle, which
// would close it twice.
SqliteError open_failure(sqlite3* db, int rc) {
    SqliteError error = sqlite::last_error(db, rc);
    sqlite3_close_v2(db);
    return error;
}

}  // namespace

StorageError StorageError::migration(uint32_t version, SqliteError e) {
    StorageError error{Kind::Migration, std::move(e)};
    error.version = version;
    return error;
}

StorageError StorageError::downgrade(uint32_t db_version, uint32_t code_version) {
    StorageError error{Kind::SchemaMigrationDowngrade};
    error.db_version = db_version;
    error.code_version = code_version;
    return error;
}

StorageError StorageError::conflict(std::string table, std::string constraint) {
    StorageError error{Kind::Conflict};
    error.table = std::move(table);
    error.constraint = std::move(constraint);
    return error;
}

std::string StorageError::debug() const {
    auto sqlite_text = [this] {
        if (sqlite.is_fault()) return fmt::format("Fault({:?})", sqlite.message);
        return fmt::format("Sqlite {{ primary: {}, extended: {}, message: {:?} }}", sqlite.primary, sqlite.extended,
                           sqlite.message);
    };
    switch (kind) {
        case Kind::Open: return "Open(" + sqlite_text() + ")";
        case Kind::Pragma: return "Pragma(" + sqlite_text() + ")";
        case Kind::Migration: return fmt::format("Migration {{ version: {}, source: {} }}", version, sqlite_text());
        case Kind::SchemaMigrationDowngrade:
            return fmt::format("SchemaMigrationDowngrade {{ db_version: {}, code_version: {} }}", db_version,
                               code_version);
        case Kind::Query: return "Query(" + sqlite_text() + ")";
        case Kind::Conflict: return fmt::format("Conflict {{ table: {:?}, constraint: {:?} }}", table, constraint);
    }
    return "StorageError";
}

namespace {

// The catalog names the folders a removal deletes and the projects' roots: the file is
// ours alone (0600 whatever the umask; SQLite gives its journal and WAL the same mode).
// A file left more open by an earlier version is narrowed. Anything that cannot be opened
// here is left to SQLite's own open, which reports it.
void make_catalog_file_private(const std::string& path) {
    // An empty name is a temporary database to SQLite, :memory: lives in memory and file: may
    // start a URI. Opening the last two here would create a stray file of that name.
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
    // Creating the file before SQLite does fixes its mode from the start. Without O_TRUNC an
    // existing catalog keeps its content, and O_NOFOLLOW makes a link as the last component fail.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // 07077 picks the special, group and other bits: 0644 & 07077 is 044, so the mode becomes
    // 0600, while 0600 gives 0 and stays. Another user's file is left as it is.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07077) != 0)
        (void)::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace

StorageResult<Db> open_workspace_db(std::string_view path) {
    // text.c_str() below ends at the first NUL, so a path of "a", NUL, "b" would open "a" instead.
    if (path.find('\0') != std::string_view::npos)
        return base::fail(StorageError::open(SqliteError::fault("catalog path holds a NUL character")));
    if (utf8::first_invalid(path))
        return base::fail(StorageError::open(SqliteError::fault("catalog path is not valid UTF-8")));
    const std::string text(path);
    make_catalog_file_private(text);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(text.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return base::fail(StorageError::open(open_failure(raw, rc)));
    // Extended codes tell apart, say, a unique from a foreign key violation. The timeout waits up
    // to 5 seconds for another connection's lock before reporting busy.
    if ((rc = sqlite3_extended_result_codes(raw, 1)) != SQLITE_OK || (rc = sqlite3_busy_timeout(raw, 5000)) != SQLITE_OK)
        return base::fail(StorageError::open(open_failure(raw, rc)));
    // From here the Connection closes the handle, also when a TRY below returns early, so
    // open_failure must no longer be used.
    auto connection = std::make_shared<detail::Connection>(raw);
    TRY(apply_db_pragmas(raw, true));
    TRY(run_migrations(raw, embedded_migrations()));
    Db db(std::move(connection));
    // Needs the sort_order columns, which migrations 14 and 15 add.
    TRY(backfill_sort_orders(db));
    return db;
}

StorageResult<void> backfill_sort_orders(const Db& db) {
    TRY(db.backfill_project_sort_order());
    return db.backfill_workspace_sort_order();
}

// MAX over no rows is NULL, hence 0.0 for an empty table. The backfill takes 0.0 as not yet set,
// so a new row must be stored with another value to keep its place.
StorageResult<double> Db::max_project_sort_order() const {
    ConnectionLock lock(*connection_);
    return as_query(single_real(connection_->db, "SELECT COALESCE(MAX(sort_order), 0.0) FROM projects", std::nullopt));
}

StorageResult<std::optional<ProjectRow>> Db::project_by_root(std::string_view root_path) const {
    ConnectionLock lock(*connection_);
    return as_query(one_row<ProjectRow>(connection_->db, std::string(kProjectColumns) + "WHERE root_path = ?1",
                                        root_path, read_project));
}

StorageResult<std::optional<ProjectRow>> Db::project_by_id(std::string_view id) const {
    ConnectionLock lock(*connection_);
    return as_query(
        one_row<ProjectRow>(connection_->db, std::string(kProjectColumns) + "WHERE id = ?1", id, read_project));
}

// row.last_opened_at is ignored: a new project starts with NULL. A repeated id or root_path comes
// back as a Query error from the constraint.
StorageResult<int64_t> Db::insert_project(const ProjectRow& row) const {
    ConnectionLock lock(*connection_);
    // TRY returns from the function around it; inside the lambda that leaves only the lambda, so
    // as_query still gets to convert the error.
    return as_query([&]() -> sqlite::Result<int64_t> {
        auto stmt = TRY(sqlite::Stmt::prepare(
            connection_->db,
            "INSERT INTO projects (id, name, root_path, default_branch, created_at, last_opened_at, sort_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)"));
        TRY(stmt.bind_text(1, row.id));
        TRY(stmt.bind_text(2, row.name));
        TRY(stmt.bind_text(3, row.root_path));
        TRY(stmt.bind_text(4, row.default_branch));
        TRY(stmt.bind_text(5, row.created_at));
        TRY(stmt.bind_double(6, row.sort_order));
        return stmt.run();
    }());
}

StorageResult<void> Db::update_project_last_opened(std::string_view time_text, std::string_view id) const {
    ConnectionLock lock(*connection_);
    return as_query([&]() -> sqlite::Result<void> {
        auto stmt = TRY(sqlite::Stmt::prepare(connection_->db, "UPDATE projects SET last_opened_at = ?1 WHERE id = ?2"));
        TRY(stmt.bind_text(1, time_text));
        TRY(stmt.bind_text(2, id));
        TRY(stmt.run());
        return {};
    }());
}

StorageResult<double> Db::max_workspace_sort_order(std::string_view project_id) const {
    ConnectionLock lock(*connection_);
    return as_query(single_real(connection_->db,
                                "SELECT COALESCE(MAX(sort_order), 0.0) FROM workspaces WHERE project_id = ?1",
                                project_id));
}

StorageResult<std::optional<WorkspaceRow>> Db::workspace_by_id(std::string_view id) const {
    ConnectionLock lock(*connection_);
    return as_query(one_row<WorkspaceRow>(connection_->db, std::string(kWorkspaceColumns) + "WHERE id = ?1", id,
                                          read_workspace));
}

// worktree_path is not unique in the table: archived rows are skipped, and of the rest the latest
// created_at wins, compared as text.
StorageResult<std::optional<WorkspaceRow>> Db::workspace_by_path(std::string_view path) const {
    ConnectionLock lock(*connection_);
    return as_query(one_row<WorkspaceRow>(
        connection_->db,
        std::string(kWorkspaceColumns) +
            "WHERE worktree_path = ?1 AND archived_at IS NULL ORDER BY created_at DESC LIMIT 1",
        path, read_workspace));
}

// Columns not listed take their schema defaults, whatever row holds: linked_issue and tint NULL,
// pinned 0, comment and phase empty. archived_at is written as NULL. A slug already used in the
// project fails, even if an archived row has it.
StorageResult<int64_t> Db::insert_workspace(const WorkspaceRow& row) const {
    ConnectionLock lock(*connection_);
    return as_query([&]() -> sqlite::Result<int64_t> {
        auto stmt = TRY(sqlite::Stmt::prepare(
            connection_->db,
            "INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, created_at, "
            "archived_at, sort_order, branch_minted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?10)"));
        TRY(stmt.bind_text(1, row.id));
        TRY(stmt.bind_text(2, row.project_id));
        TRY(stmt.bind_text(3, row.name));
        TRY(stmt.bind_text(4, row.slug));
        TRY(stmt.bind_text(5, row.branch));
        TRY(stmt.bind_text(6, row.worktree_path));
        TRY(stmt.bind_text(7, row.status));
        TRY(stmt.bind_text(8, row.created_at));
        TRY(stmt.bind_double(9, row.sort_order));
        // Written even when false, because the column's default is 1.
        TRY(stmt.bind_int64(10, row.branch_minted ? 1 : 0));
        return stmt.run();
    }());
}

StorageResult<int64_t> Db::update_workspace_linked_issue(const std::optional<std::string>& issue,
                                                         std::string_view id) const {
    ConnectionLock lock(*connection_);
    return as_query([&]() -> sqlite::Result<int64_t> {
        auto stmt = TRY(sqlite::Stmt::prepare(connection_->db, "UPDATE workspaces SET linked_issue = ?1 WHERE id = ?2"));
        TRY(stmt.bind_optional_text(1, issue));
        TRY(stmt.bind_text(2, id));
        return stmt.run();
    }());
}

// With foreign keys enforced, pane_sessions and workspace_adoptions rows go along with it;
// agent_sessions and worktree_settings rows stay, as migrations 13 and 7 took away their
// references.
StorageResult<void> Db::delete_workspace_row(std::string_view id) const {
    ConnectionLock lock(*connection_);
    return as_query([&]() -> sqlite::Result<void> {
        auto stmt = TRY(sqlite::Stmt::prepare(connection_->db, "DELETE FROM workspaces WHERE id = ?1"));
        TRY(stmt.bind_text(1, id));
        TRY(stmt.run());
        return {};
    }());
}

// Gives a place to projects still at 0.0. The IS NULL term sorts 0 before 1, so opened projects
// come first, latest first, then never-opened ones by newest creation. Opened in March, opened in
// January and never opened get 1, 2 and 3.
StorageResult<void> Db::backfill_project_sort_order() const {
    ConnectionLock lock(*connection_);
    return as_query([&]() -> sqlite::Result<void> {
        auto ids = TRY(text_rows(connection_->db,
                                 "SELECT id FROM projects WHERE sort_order = 0.0 "
                                 "ORDER BY last_opened_at IS NULL, last_opened_at DESC, created_at DESC",
                                 1));
        // Starts at 1, since a row left at 0.0 would be picked up again at the next open.
        for (size_t n = 0; n < ids.size(); ++n)
            TRY(set_sort_order(connection_->db, "UPDATE projects SET sort_order = ?1 WHERE id = ?2",
                               static_cast<double>(n + 1), ids[n][0]));
        return {};
    }());
}

StorageResult<void> Db::backfill_workspace_sort_order() const {
    ConnectionLock lock(*connection_);
    return as_query([&]() -> sqlite::Result<void> {
        // Run at every open, and almost always finding nothing: one pass over the table.
        // Through the project index for the ORDER BY, it looked up every row of the table
        // by id to read its sort order, most of an open's time on a large catalog.
        auto pairs = TRY(text_rows(connection_->db,
                                   "SELECT id, project_id FROM workspaces NOT INDEXED WHERE sort_order = 0.0 "
                                   "ORDER BY project_id ASC, created_at ASC",
                                   2));
        double counter = 0.0;
        // Points into pairs, which does not change during the loop; iterating by value would leave
        // it dangling.
        const std::string* previous = nullptr;
        for (const auto& pair : pairs) {
            // The sort by project_id keeps a project's rows together, so a change of id restarts
            // the count: projects a, a, b get 1, 2, 1.
            counter = previous && *previous == pair[1] ? counter + 1.0 : 1.0;
            previous = &pair[1];
            TRY(set_sort_order(connection_->db, "UPDATE workspaces SET sort_order = ?1 WHERE id = ?2", counter,
                               pair[0]));
        }
        return {};
    }());
}

}  // namespace quenox
