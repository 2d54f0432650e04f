/*
 * Gives tests a direct SQLite connection and turns what they read through it into text, so that
 * rows and whole schemas compare with ==. Reads go through rows(), which renders value by value;
 * scalar(), table_names() and schema_dump() build on it. SQL that fails to run or compile is
 * reported as a non-fatal test failure, after which the test carries on, with an empty row list
 * where a query could not be compiled.
 */
#pragma once
// Helpers for tests that look inside catalog files with a connection of their own.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace catalog_files {

// A raw connection, closed on destruction.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        // A lock held by another connection is waited for up to 5 seconds before a statement fails
        // as busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    // A copy would close the same handle a second time.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    sqlite3* get() const { return db_; }

    void exec(const std::string& sql) const {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message ? message : "");
            // SQLite allocates the message, so it has to be released with sqlite3_free.
            sqlite3_free(message);
        }
    }

    // Every row of a query, each value rendered as text ("NULL" for NULL, "x'..'" for blobs,
    // a type prefix for numbers so 1 and '1' differ).
    std::vector<std::vector<std::string>> rows(const std::string& sql) const {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        // Only the first statement of the string is compiled, unlike exec(), which runs them in
        // turn until one fails.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(render(stmt, i));
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string scalar(const std::string& sql) const {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
    }

private:
    static std::string render(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_NULL: return "NULL";
            case SQLITE_INTEGER: return "i:" + std::to_string(sqlite3_column_int64(stmt, i));
            // std::to_string writes six decimals, so 1.0 becomes "r:1.000000".
            case SQLITE_FLOAT: return "r:" + std::to_string(sqlite3_column_double(stmt, i));
            case SQLITE_BLOB: {
                std::string hex = "x'";
                auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
                // An empty blob never enters the loop and gives "x''"; the byte 0xab adds "ab",
                // high half first.
                for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) {
                    static const char* digits = "0123456789abcdef";
                    hex += digits[p[k] >> 4];
                    hex += digits[p[k] & 15];
                }
                return hex + "'";
            }
            // Text goes out without a prefix. The pointer is valid only until the statement moves
            // on, so it is copied into the returned string here.
            default: return reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        }
    }
    sqlite3* db_ = nullptr;
};

inline std::string join(const std::vector<std::string>& row, const char* sep = " ") {
    std::string out;
    for (size_t i = 0; i < row.size(); ++i) out += (i ? sep : "") + row[i];
    return out;
}

inline std::vector<std::string> table_names(const RawDb& db) {
    std::vector<std::string> names;
    for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name"))
        names.push_back(r[0]);
    return names;
}

// Columns, references and indexes of every table, in a stable text form.
inline std::string schema_dump(const RawDb& db) {
    // Tables and indexes are sorted by name, so the order in which migrations created them does
    // not show. Columns keep their cid, so a column in another position does.
    std::string out;
    for (const auto& t : table_names(db)) {
        out += "table " + t + "\n";
        for (auto& c : db.rows("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t + "')"))
            out += "  column " + join(c) + "\n";
        for (auto& f : db.rows("SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete "
                               "FROM pragma_foreign_key_list('" + t + "') ORDER BY id, seq"))
            out += "  reference " + join(f) + "\n";
        for (auto& ix : db.rows("SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + t + "') "
                                "ORDER BY name")) {
            out += "  index " + join(ix) + "\n";
            // index_xinfo also lists columns that SQLite appends to the index, such as the rowid;
            // key = 1 keeps only the indexed ones.
            for (auto& k : db.rows("SELECT seqno, name, \"desc\" FROM pragma_index_xinfo('" + ix[0] + "') "
                                   "WHERE key = 1 ORDER BY seqno"))
                out += "    key " + join(k) + "\n";
        }
    }
    for (auto& other : db.rows("SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') ORDER BY name"))
        out += join(other) + "\n";
    // The CREATE statement is taken word for word, so even a change of spacing in it alters the
    // dump.
    out += "bookkeeping " + db.scalar("SELECT sql FROM sqlite_master WHERE name = '__quenox_migrations'") + "\n";
    return out;
}

}  // namespace catalog_files
