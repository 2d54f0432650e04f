#pragma once
// The error of every catalog operation. It has a debug form only; callers turn it into
// their own error identifiers and look at the variant (and, for Conflict, its fields).
#include <cstdint>
#include <string>

#include "zorva/base/result.hpp"

namespace quenox {

// What SQLite said about a failed call, or a fault our own access found around the call
// (then both numbers are 0): a path that is not UTF-8, a missing row, a value of the
// wrong type.
struct SqliteError {
    int primary = 0;
    int extended = 0;
    std::string message;

    [[nodiscard]] bool is_fault() const { return primary == 0; }
    static SqliteError fault(std::string message) { return {0, 0, std::move(message)}; }
    bool operator==(const SqliteError&) const = default;
};

struct StorageError {
    enum class Kind { Open, Pragma, Migration, SchemaMigrationDowngrade, Query, Conflict };

    Kind kind = Kind::Query;
    SqliteError sqlite;         // Open, Pragma, Migration, Query
    uint32_t version = 0;       // Migration
    uint32_t db_version = 0;    // SchemaMigrationDowngrade
    uint32_t code_version = 0;  // SchemaMigrationDowngrade
    std::string table;          // Conflict
    std::string constraint;     // Conflict

    static StorageError open(SqliteError e) { return {Kind::Open, std::move(e)}; }
    static StorageError pragma(SqliteError e) { return {Kind::Pragma, std::move(e)}; }
    static StorageError query(SqliteError e) { return {Kind::Query, std::move(e)}; }
    static StorageError migration(uint32_t version, SqliteError e);
    static StorageError downgrade(uint32_t db_version, uint32_t code_version);
    static StorageError conflict(std::string table, std::string constraint);

    // Variant and field names, for logs and test failures.
    [[nodiscard]] std::string debug() const;
    bool operator==(const StorageError&) const = default;
};

template <class T>
using StorageResult = base::Result<T, StorageError>;

}  // namespace quenox
