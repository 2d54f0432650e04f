/*
 * Turns SQLite's C calls into Result values, so that callers can chain them with TRY. Scripts go
 * through exec, while a single statement is prepared, bound, stepped and read through a Stmt,
 * which finalises it at the end. Column readers make sense only after step has returned true;
 * those by name find the position, check the stored type, then read by position. Errors made with
 * fault mark misuse or unexpected data.
 */
#include "storage/sqlite_stmt.hpp"

#include <fmt/format.h>

namespace quenox::sqlite {

SqliteError last_error(sqlite3* db, int rc) {
    int extended = db ? sqlite3_extended_errcode(db) : rc;
    // The connection may have no error recorded for the failed call, in which case the returned
    // code stands in.
    if (extended == SQLITE_OK) extended = rc;
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte of an extended code is its primary code: 2067, a unique violation, gives 19,
    // SQLITE_CONSTRAINT.
    return {extended & 0xFF, extended, message ? message : ""};
}

Result<void> exec(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    SqliteError error = last_error(db, rc);
    if (message) {
        error.message = message;
        // The message is allocated by SQLite and must go back to it, after the copy above.
        sqlite3_free(message);
    }
    return base::fail(std::move(error));
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; scripts belong in exec.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return base::fail(last_error(db, rc));
    }
    // Empty or comment-only text prepares without error but yields no statement.
    if (!stmt) return base::fail(SqliteError::fault("statement text holds no statement"));
    return Stmt(db, stmt);
}

Stmt::~Stmt() {
    // Null after a move, so the handle is finalised once.
    if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Stmt::check_bind(int rc) const {
    if (rc == SQLITE_OK) return {};
    if (rc == SQLITE_RANGE) return base::fail(SqliteError::fault("wrong number of bound parameters"));
    return base::fail(last_error(db_, rc));
}

Result<void> Stmt::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Stmt::bind_optional_text(int index, const std::optional<std::string>& value) {
    if (!value) return check_bind(sqlite3_bind_null(stmt_, index));
    return bind_text(index, *value);
}

Result<void> Stmt::bind_double(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Result<void> Stmt::bind_int64(int index, int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Result<bool> Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::fail(last_error(db_, rc));
}

Result<int64_t> Stmt::run() {
    while (TRY(step())) {
    }
    return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<int> Stmt::index_of(std::string_view column) const {
    int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name && column == name) return i;
    }
    return base::fail(SqliteError::fault(fmt::format("no column named {}", column)));
}

std::string Stmt::text_at(int index) const {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // Asked after the text call, which may convert the value and so change its size.
    int size = sqlite3_column_bytes(stmt_, index);
    return data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Result<std::string> Stmt::text(std::string_view column) const {
    int i = TRY(index_of(column));
    if (type_at(i) != SQLITE_TEXT)
        return base::fail(SqliteError::fault(fmt::format("column {} does not hold text", column)));
    return text_at(i);
}

Result<std::optional<std::string>> Stmt::optional_text(std::string_view column) const {
    int i = TRY(index_of(column));
    if (type_at(i) == SQLITE_NULL) return std::optional<std::string>();
    if (type_at(i) != SQLITE_TEXT)
        return base::fail(SqliteError::fault(fmt::format("column {} does not hold text", column)));
    return std::optional<std::string>(text_at(i));
}

Result<double> Stmt::real(std::string_view column) const {
    int i = TRY(index_of(column));
    int type = type_at(i);
    if (type == SQLITE_FLOAT) return double_at(i);
    // Whole numbers can be stored as integers, so 3 is read as 3.0.
    if (type == SQLITE_INTEGER) return static_cast<double>(int64_at(i));
    return base::fail(SqliteError::fault(fmt::format("column {} does not hold a number", column)));
}

Result<bool> Stmt::boolean(std::string_view column) const {
    int i = TRY(index_of(column));
    if (type_at(i) != SQLITE_INTEGER)
        return base::fail(SqliteError::fault(fmt::format("column {} does not hold an integer", column)));
    // Any non-zero integer counts as true, while NULL was refused above.
    return int64_at(i) != 0;
}

}  // namespace quenox::sqlite
