/*
 * Checks what opening a catalog does to the file: migrating it from each earlier level, refusing
 * bookkeeping it cannot accept, undoing a failed migration, numbering rows that lack a sort order,
 * and sharing the file with other connections. The usual path is to prepare a file with RawDb or
 * migrate_to_level, close it, open it with open_workspace_db and read the result back through a
 * fresh RawDb. Captured log events tell which migrations ran. The newest level, 31, is written out
 * in several tests together with its neighbours 30 and 32, so a new migration means changing those
 * numbers and the golden schema.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "catalog_files.hpp"
#include "quenox/log/log.hpp"
#include "quenox/storage/db.hpp"
#include "quenox/storage/migrations.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_files::RawDb;
using quenox::StorageError;
namespace fs = std::filesystem;

// The directory is fixed at compile time. The fresh-file test also writes to this path when asked
// to update the golden schema.
const fs::path kGolden = fs::path(ZORVA_WORKTREES_TEST_DIR) / "catalog_schema.golden";

// A file that cannot be opened yields an empty string, so the comparison with a dump fails instead
// of throwing.
std::string golden_schema() {
    std::ifstream in(kGolden);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_bytes(const fs::path& p) { return support::read_file(p); }

// Brings a raw file to level k with the first k embedded migrations.
void migrate_to_level(const fs::path& path, size_t k) {
    // Runs the migrations directly rather than through open_workspace_db, which would go on to the
    // newest level. A second call with a higher k adds only the levels still to come, as the sort
    // order test does with 14 and then 15.
    RawDb raw(path);
    raw.exec("PRAGMA journal_mode = WAL");
    auto all = quenox::embedded_migrations();
    auto r = quenox::run_migrations(raw.get(), all.first(k));
    // A fatal assertion in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(r) << r.error().debug();
}

// Parents come before the tables that refer to them.
const std::vector<std::string> kFillOrder = {
    "projects",       "workspaces",    "agent_sessions",    "pane_sessions",     "settings",
    "pane_buffers",   "pane_relay_ids", "worktree_settings", "agent_last_params", "diff_review_notes",
    "remote_devices", "schedules",     "schedule_runs",     "team_runs",         "team_run_roles",
    "coord_state",    "workspace_adoptions", "project_prefs", "sim_device_approvals"};

// Remembers the columns from before the open, so that both snapshots read the same ones although
// later migrations may add more.
struct Filled {
    std::map<std::string, std::vector<std::string>> columns;  // table -> columns at that level
};

// Two rows in every table the file has, every column set, references pointing at real
// parent rows, so that nothing but a migration fault can lose or change them.
Filled fill_every_table(const RawDb& raw) {
    Filled filled;
    // Table, then row number, then column, giving the SQL literal that was inserted; references
    // look up their parent's value here.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> values;
    auto present = catalog_files::table_names(raw);
    for (const auto& t : kFillOrder) {
        // At a lower level some of the tables do not exist yet. A table absent from kFillOrder is
        // never filled, so a new one has to be added there.
        if (std::find(present.begin(), present.end(), t) == present.end()) continue;
        auto cols = raw.rows("SELECT name, type FROM pragma_table_info('" + t + "') ORDER BY cid");
        // The references have to name their parent column: for one that does not, "to" is NULL,
        // and the lookup below would throw on the column name "NULL".
        auto fks = raw.rows("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list('" + t + "')");
        for (int i = 0; i < 2; ++i) {
            std::map<std::string, std::string> row;
            std::string names, literals;
            for (auto& c : cols) {
                std::string literal;
                // Each value tells where it belongs: row 1 of projects gets 'projects.name.1' as
                // its name. Integers are 7 and 8, reals 2.5 and 3.5, blobs x'0a0b00' and
                // x'0a0b10'. The numbers are never 0, because opening replaces a sort order of 0
                // and the snapshots would then differ.
                if (c[1] == "TEXT") literal = "'" + t + "." + c[0] + "." + std::to_string(i) + "'";
                else if (c[1] == "INTEGER") literal = std::to_string(7 + i);
                else if (c[1] == "REAL") literal = std::to_string(2.5 + i);
                else literal = "x'0a0b" + std::to_string(i) + "0'";
                // Row i refers to row i of the parent, so row 1 of workspaces takes the id of
                // project row 1. at() throws if the parent has not been filled, which is why
                // kFillOrder matters.
                for (auto& fk : fks)
                    if (fk[0] == c[0]) literal = values.at(fk[1]).at(i).at(fk[2]);
                row[c[0]] = literal;
                names += (names.empty() ? "" : ", ") + c[0];
                literals += (literals.empty() ? "" : ", ") + literal;
            }
            raw.exec("INSERT INTO " + t + " (" + names + ") VALUES (" + literals + ")");
            values[t].push_back(row);
        }
        for (auto& c : cols) filled.columns[t].push_back(c[0]);
    }
    return filled;
}

std::map<std::string, std::vector<std::vector<std::string>>> snapshot(const RawDb& raw, const Filled& filled) {
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    for (const auto& [table, cols] : filled.columns) {
        // Naming the columns instead of using * hides those added later. Sorting by all of them
        // makes the result independent of storage order, which a table rebuild may change.
        std::string list = catalog_files::join(cols, ", ");
        out[table] = raw.rows("SELECT " + list + " FROM " + table + " ORDER BY " + list);
    }
    return out;
}

// Versions come back as text in the order they were logged, so a comparison with range_text checks
// the order of the migrations too.
std::vector<std::string> event_versions(const quenox::log::CapturingSink& sink) {
    std::vector<std::string> versions;
    for (auto& e : sink.events_with("quenox_storage::migrations", "applied migration"))
        versions.push_back(e.field("version"));
    return versions;
}

// Both ends are included: 31 to 31 gives one entry, and a start past the end gives none.
std::vector<std::string> range_text(int from, int to) {
    std::vector<std::string> out;
    for (int v = from; v <= to; ++v) out.push_back(std::to_string(v));
    return out;
}

TEST(Catalog, FreshFileGetsEveryMigrationAndTheGoldenSchema) {
    support::TempDir dir;
    auto path = dir / "quenox-workspaces.db";
    // Capturing has to begin before the open, since the migrations are logged while it runs.
    quenox::log::ScopedCapture capture;
    {
        auto db = quenox::open_workspace_db(path.string());
        ASSERT_TRUE(db) << db.error().debug();
    }
    auto events = capture.sink().events_with("quenox_storage::migrations", "applied migration");
    // Fatal, because front() and back() below need a list that is not empty.
    ASSERT_EQ(events.size(), 31u);
    EXPECT_EQ(event_versions(capture.sink()), range_text(1, 31));
    EXPECT_EQ(events.front().field("name"), "init");
    EXPECT_EQ(events.back().field("name"), "sim_device_approvals");
    EXPECT_EQ(events.front().level, quenox::log::Level::Info);

    RawDb raw(path);
    auto names = raw.rows("SELECT version, name FROM __quenox_migrations ORDER BY version");
    ASSERT_EQ(names.size(), 31u);
    for (size_t i = 0; i < names.size(); ++i) {
        // Versions start at 1 and have no gaps, so the row at index 0 must read "i:1".
        EXPECT_EQ(names[i][0], "i:" + std::to_string(i + 1));
        EXPECT_EQ(names[i][1], quenox::embedded_migrations()[i].name);
    }
    // WAL mode is stored in the file, so a connection that never asked for it sees it as well.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");

    std::string dump = catalog_files::schema_dump(raw);
    // Setting the variable to any value rewrites the golden file first. The temporary stream is
    // closed at the end of the statement, so the comparison below reads the new text and passes;
    // the changed file itself then has to be looked at.
    if (std::getenv("QUENOX_UPDATE_GOLDEN")) std::ofstream(kGolden) << dump;
    EXPECT_EQ(dump, golden_schema());
}

TEST(Catalog, TheFileAndItsWalArePrivateWhateverTheUmask) {
    support::TempDir dir;
    // With an empty mask the system takes no permission bits away, so the 0600 found below must
    // come from the open itself.
    const mode_t old_mask = ::umask(0);
    auto path = dir / "quenox-workspaces.db";
    {
        auto db = quenox::open_workspace_db(path.string());
        ASSERT_TRUE(db) << db.error().debug();
        // A write while the connection is open puts content in the -wal file. The checks stay
        // inside this block because closing the last connection normally removes that file.
        ASSERT_TRUE(db->insert_project({"p1", "n", "/r", "main", "t", std::nullopt, 1.0}));
        for (const auto& file : {path, fs::path(path.string() + "-wal")}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            // The mask drops the file type and keeps the permission bits along with setuid, setgid
            // and sticky.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }
    }
    // A catalog an earlier version left readable to others is narrowed when it is opened.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::umask(old_mask);
}

TEST(Catalog, ReopeningAppliesNothingAndKeepsBookkeeping) {
    support::TempDir dir;
    auto path = dir / "c.db";
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    std::vector<std::vector<std::string>> before;
    {
        RawDb raw(path);
        // A recognisable time: if the second open wrote the rows again, '5' would be replaced and
        // the comparison would fail.
        raw.exec("UPDATE __quenox_migrations SET applied_at = '5'");
        before = raw.rows("SELECT * FROM __quenox_migrations ORDER BY version");
    }
    // Starts after the first open, whose migration events would otherwise be counted. The check
    // below then demands no event of any kind.
    quenox::log::ScopedCapture capture;
    auto db = quenox::open_workspace_db(path.string());
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_TRUE(capture.sink().events().empty());
    RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT * FROM __quenox_migrations ORDER BY version"), before);
}

TEST(Catalog, EveryLevelMigratesToTheNewestAndKeepsEveryRow) {
    const std::string golden = golden_schema();
    // Level 31 would leave nothing to apply, and starting from nothing is the fresh-file test.
    for (size_t k = 1; k <= 30; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        support::TempDir dir;
        auto path = dir / "c.db";
        migrate_to_level(path, k);
        Filled filled;
        // Only names the map type that snapshot returns; nothing is called. The variable has to
        // outlive the block whose connection fills it.
        decltype(snapshot(std::declval<RawDb&>(), filled)) before;
        {
            RawDb raw(path);
            filled = fill_every_table(raw);
            before = snapshot(raw, filled);
        }
        quenox::log::ScopedCapture capture;
        {
            auto db = quenox::open_workspace_db(path.string());
            ASSERT_TRUE(db) << db.error().debug();
        }
        // From level 12, for example, exactly 13 to 31 must be logged, in that order.
        EXPECT_EQ(event_versions(capture.sink()), range_text(static_cast<int>(k) + 1, 31));
        RawDb raw(path);
        EXPECT_EQ(snapshot(raw, filled), before);
        // A file brought up step by step must end with the same schema as a fresh one.
        EXPECT_EQ(catalog_files::schema_dump(raw), golden);
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM __quenox_migrations"), "i:31");
        EXPECT_TRUE(raw.rows("PRAGMA foreign_key_check").empty());
    }
}

TEST(Catalog, RebuildOfAParentTableKeepsTheReferencesToIt) {
    // Dropping agent_sessions with foreign keys on would null every pane's agent session.
    support::TempDir dir;
    auto path = dir / "c.db";
    migrate_to_level(path, 12);
    {
        RawDb raw(path);
        // Without a column list the values must match the table as it stands at level 12, with six
        // columns; at level 14 the same table takes seven.
        raw.exec("INSERT INTO projects VALUES ('p', 'n', '/r', 'main', 't', NULL)");
        raw.exec("INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, created_at) "
                 "VALUES ('w', 'p', 'n', 's', 'b', '/w', 'active', 't')");
        raw.exec("INSERT INTO agent_sessions (id, workspace_id, adapter_id, status) VALUES ('a', 'w', 'x', 'done')");
        raw.exec("INSERT INTO pane_sessions VALUES ('ps', 'w', 'a', 'sh', '0,0', NULL, 't')");
    }
    auto db = quenox::open_workspace_db(path.string());
    ASSERT_TRUE(db) << db.error().debug();
    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT agent_session_id FROM pane_sessions"), "a");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM agent_sessions"), "i:1");
    // Foreign keys are enforced again afterwards on the catalog's connection.
    auto orphan = db->insert_workspace({.id = "x", .project_id = "missing", .name = "n", .slug = "s2",
                                        .branch = "b", .worktree_path = "/x", .status = "active",
                                        .created_at = "t"});
    ASSERT_FALSE(orphan);
    // The extended code is compared because the primary one, SQLITE_CONSTRAINT, also covers unique
    // and not-null failures.
    EXPECT_EQ(orphan.error().sqlite.extended, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(Catalog, FileFromANewerProgramIsRefusedAndLeftUnchanged) {
    support::TempDir dir;
    auto path = dir / "c.db";
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    {
        RawDb raw(path);
        // One above the newest version, as a program with one more migration would leave it.
        raw.exec("INSERT INTO __quenox_migrations VALUES (32, 'future', '1')");
        // Moves the new row from the WAL into the main file and empties the WAL, so the bytes read
        // next hold the complete catalog.
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::string before = file_bytes(path);
    quenox::log::ScopedCapture capture;
    auto db = quenox::open_workspace_db(path.string());
    ASSERT_FALSE(db);
    // The error carries the version found in the file first, then the newest one known here.
    EXPECT_EQ(db.error(), StorageError::downgrade(32, 31));
    EXPECT_TRUE(capture.sink().events().empty());
    EXPECT_EQ(file_bytes(path), before);
}

TEST(Catalog, AppliedVersionsWithGapsAreRefused) {
    struct Case {
        std::string versions;
        // What the refusal must report: the highest version in the file, and how far the versions
        // run unbroken from 1. For 1, 2, 4 that is 4 and 2; for 2, 3 it is 3 and 0, as 1 is
        // absent.
        uint32_t db_version, code_version;
    };
    for (const auto& c : std::vector<Case>{{"(1),(2),(4)", 4, 2}, {"(0)", 0, 0}, {"(2),(3)", 3, 0}}) {
        SCOPED_TRACE(c.versions);
        support::TempDir dir;
        auto path = dir / "c.db";
        {
            RawDb raw(path);
            raw.exec("CREATE TABLE __quenox_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                     "applied_at TEXT NOT NULL)");
            std::string values = c.versions;
            // Completes each tuple, turning (1) into (1, 'x', '0'). The inserted text is 10
            // characters long, so adding 11 steps past the parenthesis it pushed along; a smaller
            // step could find the same one again.
            for (size_t p = 0; (p = values.find(')', p)) != std::string::npos; p += 11) values.insert(p, ", 'x', '0'");
            raw.exec("INSERT INTO __quenox_migrations VALUES " + values);
        }
        auto db = quenox::open_workspace_db(path.string());
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), StorageError::downgrade(c.db_version, c.code_version));
        RawDb raw(path);
        // The refusal has to come before any migration has run, so the first tables must not
        // exist.
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'projects'"), "i:0");
    }
}

TEST(Catalog, RunnerRefusesUnreadableBookkeeping) {
    {
        support::TempDir dir;
        RawDb raw(dir / "c.db");
        raw.exec("CREATE TABLE __quenox_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
        raw.exec("INSERT INTO __quenox_migrations VALUES (3, 'x', '0')");
        // With no migrations at all, version 3 is still beyond what is known, so the known version
        // is reported as 0.
        auto none = quenox::run_migrations(raw.get(), {});
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), StorageError::downgrade(3, 0));
    }
    // Written by another program: the table exists already, so the runner keeps its form.
    for (std::string version : {"'three'", "-1", "4294967296", "1.5"}) {
        SCOPED_TRACE(version);
        support::TempDir dir;
        RawDb raw(dir / "c.db");
        // The version column has no type here, so SQLite keeps text and fractions as given; an
        // INTEGER PRIMARY KEY would reject them. The values tried are a word, a negative number,
        // 2^32, which is one more than 32 bits can hold, and a fraction.
        raw.exec("CREATE TABLE __quenox_migrations (version, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
        raw.exec("INSERT INTO __quenox_migrations VALUES (" + version + ", 'x', '0')");
        auto bad = quenox::run_migrations(raw.get(), quenox::embedded_migrations());
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, StorageError::Kind::Query) << bad.error().debug();
    }
}

TEST(Catalog, ExistingTablesWithoutBookkeepingFailAtTheFirstMigrationAndKeepData) {
    support::TempDir dir;
    auto path = dir / "c.db";
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)");
        raw.exec("INSERT INTO projects VALUES ('p1', 'kept')");
    }
    auto db = quenox::open_workspace_db(path.string());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, StorageError::Kind::Migration);
    EXPECT_EQ(db.error().version, 1u);
    // SQLite reports an already existing table with its general error code.
    EXPECT_EQ(db.error().sqlite.primary, SQLITE_ERROR);
    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT name FROM projects"), "kept");
    // The bookkeeping table itself remains after the failure, without a row, so no version counts
    // as applied.
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM __quenox_migrations"), "i:0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'workspaces'"), "i:0");
}

TEST(Catalog, FailingMigrationLeavesNothingOfItself) {
    // In the second migration two statements succeed before the third fails, because table a
    // already exists. Both must be undone, and the third migration must not be reached.
    const quenox::EmbeddedMigration list[] = {
        {1, "one", "CREATE TABLE a (x INTEGER);"},
        {2, "two", "CREATE TABLE b (x INTEGER); ALTER TABLE a ADD COLUMN y TEXT; CREATE TABLE a (z);"},
        {3, "three", "CREATE TABLE c (x INTEGER);"},
    };
    support::TempDir dir;
    RawDb raw(dir / "c.db");
    // 60,000 milliseconds, which the bookkeeping records in whole seconds as "60".
    base::ManualClock clock(60'000);
    auto r = quenox::run_migrations(raw.get(), list, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Migration);
    EXPECT_EQ(r.error().version, 2u);
    EXPECT_EQ(raw.rows("SELECT version, name, applied_at FROM __quenox_migrations"),
              (std::vector<std::vector<std::string>>{{"i:1", "one", "60"}}));
    EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM sqlite_master WHERE name IN ('a', 'b', 'c')"), "a");
    // Just x is left, so the added column y was rolled back along with table b.
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('a')"), "i:1");
    // Autocommit is on only outside a transaction, so this shows that the failed migration left
    // none open.
    EXPECT_TRUE(sqlite3_get_autocommit(raw.get()));

    // A clock before 1970 must be recorded as "0", not as a negative number.
    base::ManualClock before_epoch(-90'000);
    // Version 1 is already recorded, so this run applies just the corrected second migration and
    // shows that a failure does not block a later attempt.
    const quenox::EmbeddedMigration fixed[] = {list[0], {2, "two", "CREATE TABLE b (x);"}};
    ASSERT_TRUE(quenox::run_migrations(raw.get(), fixed, before_epoch));
    EXPECT_EQ(raw.scalar("SELECT applied_at FROM __quenox_migrations WHERE version = 2"), "0");
}

TEST(Catalog, MigrationThatBreaksReferencesIsRolledBack) {
    const quenox::EmbeddedMigration list[] = {
        {1, "one",
         "CREATE TABLE parent (id TEXT PRIMARY KEY); CREATE TABLE child (p TEXT REFERENCES parent(id));"
         "INSERT INTO parent VALUES ('a'); INSERT INTO child VALUES ('a');"},
        {2, "two", "DELETE FROM parent;"},
    };
    support::TempDir dir;
    RawDb raw(dir / "c.db");
    // Switched on beforehand so that the last check can tell whether the runner leaves the setting
    // as it found it.
    raw.exec("PRAGMA foreign_keys = ON");
    auto r = quenox::run_migrations(raw.get(), list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().version, 2u);
    EXPECT_TRUE(r.error().sqlite.is_fault());
    // The DELETE emptied the table inside the migration, so finding the row again proves the
    // rollback.
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM parent"), "i:1");
    EXPECT_EQ(raw.scalar("PRAGMA foreign_keys"), "i:1");
}

TEST(Catalog, SortOrderBackfill) {
    support::TempDir dir;
    auto path = dir / "c.db";
    migrate_to_level(path, 14);
    {
        RawDb raw(path);
        // The last value is the sort order, and 0 stands for none yet.
        raw.exec("INSERT INTO projects VALUES ('old', 'n', '/a', 'main', '2020-01-01T00:00:00+00:00', NULL, 0)");
        raw.exec("INSERT INTO projects VALUES ('new', 'n', '/b', 'main', '2021-01-01T00:00:00+00:00', NULL, 0)");
        raw.exec("INSERT INTO projects VALUES ('opened', 'n', '/c', 'main', '2019-01-01T00:00:00+00:00', "
                 "'2022-01-01T00:00:00+00:00', 0)");
    }
    migrate_to_level(path, 15);
    {
        RawDb raw(path);
        // Stored out of creation order, w2 before w1, so that numbering by storage order would be
        // noticed.
        for (auto [id, project, created] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"w2", "old", "2"}, {"w1", "old", "1"}, {"w3", "old", "3"}, {"v1", "new", "1"}})
            raw.exec("INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, created_at, "
                     "sort_order) VALUES ('" + id + "', '" + project + "', 'n', '" + id + "', 'b', '/w', 'active', '" +
                     created + "', 0)");
    }
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    {
        RawDb raw(path);
        // The project with an opening time comes first, then the other two with the newer one
        // ahead. Workspaces go the other way, oldest first, and start again at 1 in each project.
        EXPECT_EQ(raw.rows("SELECT id, sort_order FROM projects ORDER BY sort_order"),
                  (std::vector<std::vector<std::string>>{{"opened", "r:1.000000"}, {"new", "r:2.000000"}, {"old", "r:3.000000"}}));
        EXPECT_EQ(raw.rows("SELECT id, sort_order FROM workspaces ORDER BY project_id, sort_order"),
                  (std::vector<std::vector<std::string>>{
                      {"v1", "r:1.000000"}, {"w1", "r:1.000000"}, {"w2", "r:2.000000"}, {"w3", "r:3.000000"}}));
        raw.exec("INSERT INTO projects VALUES ('late', 'n', '/d', 'main', '2023', NULL, 0)");
    }
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    RawDb raw(path);
    // Numbering covers only the rows without an order and begins at 1, so the late project gets
    // the same number as the one that was already first, which keeps its own.
    EXPECT_EQ(raw.scalar("SELECT sort_order FROM projects WHERE id = 'late'"), "r:1.000000");
    EXPECT_EQ(raw.scalar("SELECT sort_order FROM projects WHERE id = 'opened'"), "r:1.000000");
}

TEST(Catalog, JournalModeWarningAndOpenFailures) {
    {
        quenox::log::ScopedCapture capture;
        // An in-memory database cannot use WAL and stays in mode "memory". The open still succeeds
        // and only warns.
        auto db = quenox::open_workspace_db(":memory:");
        ASSERT_TRUE(db) << db.error().debug();
        auto warnings = capture.sink().events_with("quenox_storage::db",
                                                   "journal_mode did not switch to WAL \u2014 possibly read-only fs");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].field("mode"), "memory");
        EXPECT_EQ(warnings[0].level, quenox::log::Level::Warn);
    }
    support::TempDir dir;
    {
        quenox::log::ScopedCapture capture;
        // The counterpart: an ordinary file switches to WAL, so the warning must be absent.
        ASSERT_TRUE(quenox::open_workspace_db((dir / "ok.db").string()));
        EXPECT_TRUE(capture.sink().events_with("quenox_storage::db",
                                               "journal_mode did not switch to WAL \u2014 possibly read-only fs")
                        .empty());
    }
    // A NUL inside the name, with the length given so that the string does not end there; a byte
    // that never occurs in UTF-8; and a directory that does not exist. Each must be reported as a
    // failure to open.
    for (std::string bad : {std::string("a\0b", 3), std::string("/tmp/\xff.db"), (dir / "missing" / "c.db").string()}) {
        auto db = quenox::open_workspace_db(bad);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind, StorageError::Kind::Open) << db.error().debug();
    }
}

TEST(Catalog, WriterHoldingTheLockDoesNotFailAnotherConnection) {
    support::TempDir dir;
    auto path = dir / "c.db";
    auto db = quenox::open_workspace_db(path.string());
    ASSERT_TRUE(db);
    RawDb writer(path);
    // IMMEDIATE takes the write lock at once instead of at the first write.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO projects (id, name, root_path, default_branch, created_at) VALUES ('h', 'n', '/h', 'm', 't')");
    // From here until the join only this thread uses the writer connection.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        writer.exec("COMMIT");
    });
    auto start = std::chrono::steady_clock::now();
    auto created = quenox::create_project(*db, "p", "/p", "main");
    auto waited = std::chrono::steady_clock::now() - start;
    // Joined before any fatal assertion, since leaving the test with a joinable thread would
    // terminate the program.
    release.join();
    ASSERT_TRUE(created) << created.error().debug();
    // The clock starts after the thread does, so the wait may measure a little under the full
    // second; 900 ms allows for that and still proves that the insert waited for the lock.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
}

TEST(Catalog, EightConnectionsInsertingConcurrentlyLoseNothing) {
    support::TempDir dir;
    auto path = dir / "c.db";
    std::string project_id;
    {
        auto db = quenox::open_workspace_db(path.string());
        ASSERT_TRUE(db);
        project_id = quenox::create_project(*db, "p", "/p", "main")->id;
    }
    // The threads only count their failures; the main thread checks the total after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value because it changes while the threads run; what is
        // captured by reference lives until they are joined.
        threads.emplace_back([&, t] {
            auto db = quenox::open_workspace_db(path.string());
            if (!db) {
                ++failures;
                return;
            }
            for (int i = 0; i < 1000; ++i) {
                // Thread number and counter together, as in "t3-17", make each of the 8 x 1000
                // slugs unique.
                auto slug = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (!quenox::create_workspace(*db, project_id, slug, slug, slug, "/w/" + slug, true)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM workspaces"), "i:8000");
    EXPECT_EQ(raw.scalar("SELECT COUNT(DISTINCT slug) FROM workspaces"), "i:8000");
}

}  // namespace

namespace {

// Rows without a sort order (written before the column existed) get one at the next open:
// per project, 1, 2, ... in creation order, whatever order the rows were stored in; a
// row with its own order keeps it.
TEST(Catalog, AnOpenNumbersTheWorkspacesWithoutASortOrderByCreationWithinEachProject) {
    support::TempDir dir;
    auto path = dir / "c.db";
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    {
        RawDb raw(path);
        raw.exec("INSERT INTO projects (id, name, root_path, default_branch, created_at, sort_order) VALUES "
                 "('pb', 'b', '/b', 'main', 't', 1), ('pa', 'a', '/a', 'main', 't', 2)");
        // In pb the rows without an order run w3, w5, w1 by creation and get 1, 2, 3. w4 keeps its
        // 7 and takes no place in the count, and w2, alone in pa, gets 1.
        raw.exec("INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, created_at, "
                 "sort_order) VALUES "
                 "('w1', 'pb', 'n', 's1', 'b1', '/w1', 'active', '2024-03', 0),"
                 "('w2', 'pa', 'n', 's2', 'b2', '/w2', 'active', '2024-02', 0),"
                 "('w3', 'pb', 'n', 's3', 'b3', '/w3', 'active', '2024-01', 0),"
                 "('w4', 'pb', 'n', 's4', 'b4', '/w4', 'active', '2024-02', 7),"
                 "('w5', 'pb', 'n', 's5', 'b5', '/w5', 'active', '2024-02', 0)");
    }
    ASSERT_TRUE(quenox::open_workspace_db(path.string()));
    RawDb raw(path);
    // The cast to an integer makes the orders render as "i:3" rather than as reals.
    EXPECT_EQ(raw.rows("SELECT id, CAST(sort_order AS INTEGER) FROM workspaces ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"w1", "i:3"}, {"w2", "i:1"}, {"w3", "i:1"}, {"w4", "i:7"}, {"w5", "i:2"}}));
}

}  // namespace
