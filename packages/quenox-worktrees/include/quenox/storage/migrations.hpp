#pragma once
// The catalog's schema is a file format: 31 embedded migrations bring any file whose
// applied versions are 1..k up to the newest, and a file from a newer program is refused.
#include <cstdint>
#include <span>
#include <string_view>

#include "quenox/storage/error.hpp"
#include "zorva/base/clock.hpp"

struct sqlite3;

namespace quenox {

struct EmbeddedMigration {
    uint32_t version;
    std::string_view name;
    std::string_view sql;
};

// The migrations the program carries, versions 1 to 31 in order.
[[nodiscard]] std::span<const EmbeddedMigration> embedded_migrations();

// journal_mode=WAL (warning when it does not stick and the flag is set), foreign_keys=ON,
// busy_timeout=5000, synchronous=NORMAL, wal_autocheckpoint=1000.
[[nodiscard]] StorageResult<void> apply_db_pragmas(sqlite3* connection, bool warn_when_not_wal);

// Applies every migration whose version the file has not recorded, each in a transaction
// of its own together with its bookkeeping row. Foreign keys are switched off around the
// run so that table rebuilds keep their rows (dropping a parent table would otherwise
// cascade), and a migration that leaves more broken references than there were before is
// rolled back.
[[nodiscard]] StorageResult<void> run_migrations(sqlite3* connection,
                                                 std::span<const EmbeddedMigration> migrations,
                                                 const base::Clock& clock = base::SystemClock::instance());

}  // namespace quenox
