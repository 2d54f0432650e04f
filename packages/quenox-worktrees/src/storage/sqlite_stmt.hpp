#pragma once
// A thin owner of one prepared statement. No statement cache: every statement is prepared
// from its text, bound, stepped and finalised each time it runs.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenox/storage/error.hpp"

namespace quenox::sqlite {

template <class T>
using Result = base::Result<T, SqliteError>;

// The connection's last error, with the result number a call returned.
[[nodiscard]] SqliteError last_error(sqlite3* db, int rc);

// Runs a script of one or more statements.
[[nodiscard]] Result<void> exec(sqlite3* db, std::string_view sql);

class Stmt {
public:
    [[nodiscard]] static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();

    [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
    [[nodiscard]] Result<void> bind_optional_text(int index, const std::optional<std::string>& value);
    [[nodiscard]] Result<void> bind_double(int index, double value);
    [[nodiscard]] Result<void> bind_int64(int index, int64_t value);

    // True while a row is available; false once the statement is done.
    [[nodiscard]] Result<bool> step();
    // Steps to completion and gives the changed-row count.
    [[nodiscard]] Result<int64_t> run();

    // Column readers by name, with the type checks the catalog's rows need.
    [[nodiscard]] Result<std::string> text(std::string_view column) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view column) const;
    [[nodiscard]] Result<double> real(std::string_view column) const;  // REAL or INTEGER
    [[nodiscard]] Result<bool> boolean(std::string_view column) const;  // INTEGER only
    [[nodiscard]] Result<int> index_of(std::string_view column) const;

    // By position, for results without stable names.
    [[nodiscard]] int type_at(int index) const { return sqlite3_column_type(stmt_, index); }
    [[nodiscard]] int64_t int64_at(int index) const { return sqlite3_column_int64(stmt_, index); }
    [[nodiscard]] double double_at(int index) const { return sqlite3_column_double(stmt_, index); }
    [[nodiscard]] std::string text_at(int index) const;

private:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    [[nodiscard]] Result<void> check_bind(int rc) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

}  // namespace quenox::sqlite
