#include "quenox/storage/migrations.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quenox/log/log.hpp"
#include "storage/sqlite_stmt.hpp"

namespace quenox {
namespace {

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS __quenox_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    applied_at TEXT NOT NULL\n"
    ")";

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

sqlite::Result<std::string> journal_mode_wal(sqlite3* db) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, "PRAGMA journal_mode = WAL"));
    if (!TRY(stmt.step())) return base::fail(SqliteError::fault("journal_mode returned no row"));
    if (stmt.type_at(0) != SQLITE_TEXT) return base::fail(SqliteError::fault("journal_mode is not text"));
    std::string mode = stmt.text_at(0);
    TRY(stmt.run());
    return mode;
}

sqlite::Result<std::vector<uint32_t>> applied_versions(sqlite3* db) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, "SELECT version FROM __quenox_migrations"));
    std::vector<uint32_t> versions;
    while (TRY(stmt.step())) {
        if (stmt.type_at(0) != SQLITE_INTEGER)
            return base::fail(SqliteError::fault("migration version is not an integer"));
        int64_t v = stmt.int64_at(0);
        // Checked before the cast, which would turn 4294967296 into 0.
        if (v < 0 || v > 4294967295LL) return base::fail(SqliteError::fault("migration version out of range"));
        versions.push_back(static_cast<uint32_t>(v));
    }
    return versions;
}

// A file whose applied versions do not form 1..k, or reach past what we know, belongs to
// another program (or is damaged); migrating it could destroy its data.
StorageResult<void> check_applied(std::vector<uint32_t> versions, std::span<const EmbeddedMigration> migrations) {
    // A database with no recorded migrations passes, even when the program has none to offer.
    if (versions.empty()) return {};
    uint32_t applied_max = *std::ranges::max_element(versions);
    if (migrations.empty()) return base::fail(StorageError::downgrade(applied_max, 0));
    uint32_t known_max = std::ranges::max(migrations, {}, &EmbeddedMigration::version).version;
    if (applied_max > known_max) return base::fail(StorageError::downgrade(applied_max, known_max));
    std::ranges::sort(versions);
    auto [first, last] = std::ranges::unique(versions);
    versions.erase(first, last);
    // With 1, 2 and 4 applied and 5 known, index 2 holds 4 instead of 3, so the error carries 4 as
    // the applied version and 2 as the end of the unbroken run.
    for (size_t i = 0; i < versions.size(); ++i)
        if (versions[i] != i + 1) return base::fail(StorageError::downgrade(applied_max, static_cast<uint32_t>(i)));
    return {};
}

sqlite::Result<int64_t> foreign_key_violations(sqlite3* db) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, "PRAGMA foreign_key_check"));
    int64_t count = 0;
    while (TRY(stmt.step())) ++count;
    return count;
}

sqlite::Result<bool> foreign_keys_enabled(sqlite3* db) {
    auto stmt = TRY(sqlite::Stmt::prepare(db, "PRAGMA foreign_keys"));
    if (!TRY(stmt.step())) return base::fail(SqliteError::fault("foreign_keys returned no row"));
    return stmt.int64_at(0) != 0;
}

sqlite::Result<void> insert_bookkeeping(sqlite3* db, const EmbeddedMigration& m, const base::Clock& clock) {
    auto stmt = TRY(sqlite::Stmt::prepare(
        db, "INSERT INTO __quenox_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)"));
    TRY(stmt.bind_int64(1, m.version));
    TRY(stmt.bind_text(2, m.name));
    // Seconds are stored as decimal text, and a clock before the epoch is recorded as "0".
    TRY(stmt.bind_text(3, std::to_string(std::max<int64_t>(0, clock.now_seconds()))));
    TRY(stmt.run());
    return {};
}

// The script and its bookkeeping row, checked so that the migration breaks no reference
// that was intact before it.
sqlite::Result<void> apply_body(sqlite3* db, const EmbeddedMigration& m, const base::Clock& clock,
                                int64_t& violations) {
    TRY(sqlite::exec(db, m.sql));
    int64_t now = TRY(foreign_key_violations(db));
    // Only an increase fails, so a database that already had violations can still migrate: going
    // from 3 to 5 fails and reports 2, while 3 to 3 or 3 to 2 passes.
    if (now > violations)
        return base::fail(SqliteError::fault(
            fmt::format("migration breaks {} foreign key reference(s)", now - violations)));
    // A lower count becomes the new limit: after 3 drops to 2, the next migration may not leave 3.
    violations = now;
    return insert_bookkeeping(db, m, clock);
}

// SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, so
// autocommit is asked first. The result is dropped because callers report the error that led here.
void rollback_if_open(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) (void)sqlite::exec(db, "ROLLBACK");
}

StorageResult<void> apply_one(sqlite3* db, const EmbeddedMigration& m, const base::Clock& clock,
                              int64_t& violations) {
    if (auto begun = sqlite::exec(db, "BEGIN DEFERRED"); !begun)
        return base::fail(StorageError::migration(m.version, begun.error()));
    if (auto body = apply_body(db, m, clock, violations); !body) {
        rollback_if_open(db);
        return base::fail(StorageError::migration(m.version, body.error()));
    }
    auto committed = sqlite::exec(db, "COMMIT");
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, which would make the next BEGIN fail. After a successful COMMIT this does nothing.
    rollback_if_open(db);
    if (!committed) return base::fail(StorageError::migration(m.version, committed.error()));
    log::info("quenox_storage::migrations", "applied migration",
              {{"version", std::to_string(m.version)}, {"name", std::string(m.name)}});
    return {};
}

// Needs a non-empty list, since a failed first count is reported under the first pending version;
// run_migrations returns early otherwise.
StorageResult<void> apply_pending(sqlite3* db, const std::vector<const EmbeddedMigration*>& pending,
                                  const base::Clock& clock) {
    // The baseline is counted before any script runs, so older violations are not blamed on the
    // first migration.
    int64_t violations = 0;
    if (auto counted = foreign_key_violations(db)) violations = *counted;
    else return base::fail(StorageError::migration(pending.front()->version, counted.error()));
    for (const auto* m : pending) TRY(apply_one(db, *m, clock, violations));
    return {};
}

}  // namespace

StorageResult<void> apply_db_pragmas(sqlite3* db, bool warn_when_not_wal) {
    auto mode = journal_mode_wal(db);
    if (!mode) return base::fail(StorageError::pragma(mode.error()));
    if (warn_when_not_wal && !ascii_iequals(*mode, "wal"))
        log::warn("quenox_storage::db", "journal_mode did not switch to WAL \u2014 possibly read-only fs",
                  {{"mode", *mode}});
    for (std::string_view pragma : {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000",
                                    "PRAGMA synchronous = NORMAL", "PRAGMA wal_autocheckpoint = 1000"}) {
        if (auto done = sqlite::exec(db, pragma); !done) return base::fail(StorageError::pragma(done.error()));
    }
    return {};
}

// Versions in the given list must run 1, 2, 3 without gaps: a list of 1 and 3 would be applied and
// recorded, then refused by check_applied on the next run.
StorageResult<void> run_migrations(sqlite3* db, std::span<const EmbeddedMigration> migrations,
                                   const base::Clock& clock) {
    if (auto created = sqlite::exec(db, kCreateBookkeeping); !created)
        return base::fail(StorageError::query(created.error()));
    auto versions = applied_versions(db);
    if (!versions) return base::fail(StorageError::query(versions.error()));
    TRY(check_applied(*versions, migrations));

    // Holds pointers into the caller's span, which must stay in place until the run ends.
    std::vector<const EmbeddedMigration*> pending;
    for (const auto& m : migrations)
        if (std::ranges::find(*versions, m.version) == versions->end()) pending.push_back(&m);
    std::ranges::stable_sort(pending, {}, [](const EmbeddedMigration* m) { return m->version; });
    if (pending.empty()) return {};

    // The switch only takes effect outside a transaction, so it wraps the whole run.
    auto fk_was_on = foreign_keys_enabled(db);
    if (!fk_was_on) return base::fail(StorageError::query(fk_was_on.error()));
    // With enforcement on, dropping a parent table to rebuild it would first delete its rows and
    // trigger the foreign key actions of its children.
    if (auto off = sqlite::exec(db, "PRAGMA foreign_keys = OFF"); !off)
        return base::fail(StorageError::query(off.error()));
    auto applied = apply_pending(db, pending, clock);
    // Enforcement comes back after a failed run too, but only if it was on before. A migration
    // error takes precedence over an error from switching it back.
    if (*fk_was_on) {
        auto on = sqlite::exec(db, "PRAGMA foreign_keys = ON");
        if (applied && !on) return base::fail(StorageError::query(on.error()));
    }
    return applied;
}

}  // namespace quenox
