/*
 * Tests how projects and workspaces are stored, using a fresh SQLite file for each fixture test.
 * Rows are written through the repository functions and often read or altered through a second raw
 * connection, which can check stored values directly or put in states the functions would not
 * write. Beyond the round trips, the tests fix which failures count as conflicts, how rows are
 * ranked, and which calls succeed although they match no row.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <regex>

#include "catalog_files.hpp"
#include "quenox/log/log.hpp"
#include "quenox/storage/ids.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_files::RawDb;
using quenox::StorageError;

// Each test gets its own directory and database file, so ranks and uniqueness checks start from an
// empty catalog.
class Repositories : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = quenox::open_workspace_db(path().string());
        ASSERT_TRUE(opened) << opened.error().debug();
        // The optional is filled only after opening succeeded; db() dereferences it without a
        // check.
        db_.emplace(std::move(*opened));
    }
    // RawDb opens this same path, which is how the tests get behind the repository functions.
    std::filesystem::path path() const { return dir_ / "quenox-workspaces.db"; }
    const quenox::Db& db() const { return *db_; }

    // Declared before db_, and members are destroyed in reverse order, so the connection closes
    // before the directory object goes.
    support::TempDir dir_;
    std::optional<quenox::Db> db_;
};

// Accepts only version 4 ids: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The fraction has zero, three, six or nine digits, and UTC is written as +00:00 and not as Z.
const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The text uses the shortest of zero, three, six or nine digits that loses nothing. So 120 ms
// gives .120, while 123456700 ns does not fit in six digits and gets all nine, trailing zeros
// included.
TEST(EngineTimeText, FractionDigits) {
    using namespace std::chrono;
    sys_days day = 2024y / 2 / 29;
    auto at = [&](nanoseconds ns) { return quenox::engine_time_text(system_clock::time_point(day + 13h + 4min + 5s + ns)); };
    EXPECT_EQ(at(0ns), "2024-02-29T13:04:05+00:00");
    EXPECT_EQ(at(120ms), "2024-02-29T13:04:05.120+00:00");
    EXPECT_EQ(at(123456us), "2024-02-29T13:04:05.123456+00:00");
    EXPECT_EQ(at(123456700ns), "2024-02-29T13:04:05.123456700+00:00");
    EXPECT_EQ(quenox::engine_time_text(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

// A new project gets the highest sort_order plus one, not the number of rows plus one: with 1 and
// 7.5 stored, the third gets 8.5.
TEST_F(Repositories, ProjectsAreRankedAfterTheHighest) {
    auto first = quenox::create_project(db(), "a", "/a", "main");
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->sort_order, 1.0);
    EXPECT_TRUE(std::regex_match(first->id, kUuid)) << first->id;
    EXPECT_TRUE(std::regex_match(first->created_at, kTime)) << first->created_at;
    EXPECT_FALSE(first->last_opened_at);
    EXPECT_EQ(quenox::get_project(db(), first->id).value(), first.value());
    EXPECT_EQ(quenox::create_project(db(), "b", "/b", "main")->sort_order, 2.0);
    // Written through the raw connection to create a gap and a fractional rank.
    RawDb(path()).exec("UPDATE projects SET sort_order = 7.5 WHERE root_path = '/b'");
    EXPECT_EQ(quenox::create_project(db(), "c", "/c", "main")->sort_order, 8.5);
}

TEST_F(Repositories, SameRootIsAConflictAndChangesNothing) {
    ASSERT_TRUE(quenox::create_project(db(), "a", "/a", "main"));
    // Everything but the root path differs, so the conflict can come only from root_path.
    auto again = quenox::create_project(db(), "other", "/a", "dev");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), StorageError::conflict("projects", "root_path"));
    RawDb raw(path());
    // The row keeps its first name and branch, so the refused call did not act as an update.
    EXPECT_EQ(raw.rows("SELECT name, default_branch FROM projects"),
              (std::vector<std::vector<std::string>>{{"a", "main"}}));
    // Exact text comparison: case and separators make a different project.
    EXPECT_TRUE(quenox::create_project(db(), "a", "/A", "main"));
    EXPECT_TRUE(quenox::create_project(db(), "a", "/a/", "main"));
}

TEST_F(Repositories, OpenOrCreateReturnsTheStoredRowAndTouchesIt) {
    auto created = quenox::open_or_create_project(db(), "a", "/a", "main");
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->last_opened_at);
    auto found = quenox::open_or_create_project(db(), "renamed", "/a", "dev");
    ASSERT_TRUE(found) << found.error().debug();
    // The caller gets the row as read before the touch, so it can still see when the project was
    // last opened, or that it never was.
    EXPECT_EQ(*found, *created);  // as it was before the touch
    auto stored = quenox::find_project_by_root(db(), "/a").value().value();
    ASSERT_TRUE(stored.last_opened_at);
    EXPECT_TRUE(std::regex_match(*stored.last_opened_at, kTime));
    // The name and branch passed for an existing root are ignored.
    EXPECT_EQ(stored.name, "a");
    EXPECT_EQ(stored.default_branch, "main");
    auto third = quenox::open_or_create_project(db(), "a", "/a", "main");
    // Returns the time stored by the second call and not its own touch, by the same rule.
    EXPECT_EQ(third->last_opened_at, stored.last_opened_at);
    EXPECT_FALSE(quenox::find_project_by_root(db(), "/nope").value());
    EXPECT_FALSE(quenox::get_project(db(), "nope").value());
    // Touching an id that does not exist matches no row and still counts as success.
    EXPECT_TRUE(quenox::touch_project(db(), "nope"));
}

TEST_F(Repositories, WorkspacesRoundTripAndAreRankedPerProject) {
    auto p = quenox::create_project(db(), "a", "/a", "main").value();
    auto q = quenox::create_project(db(), "b", "/b", "main").value();
    auto w = quenox::create_workspace(db(), p.id, "Fix login", "fix-login", "team/fix-login", "/wt/1", false);
    ASSERT_TRUE(w) << w.error().debug();
    EXPECT_EQ(w->sort_order, 1.0);
    EXPECT_EQ(w->status, "active");
    EXPECT_FALSE(w->pinned);
    EXPECT_FALSE(w->branch_minted);
    EXPECT_TRUE(std::regex_match(w->id, kUuid));
    EXPECT_EQ(quenox::get_workspace(db(), w->id).value(), w.value());
    // Ranks count up within one project, so this second workspace of p gets 2.
    EXPECT_EQ(quenox::create_workspace(db(), p.id, "n", "two", "b", "/wt/2", true)->sort_order, 2.0);
    // A slug must be unique only within its project, and ranking starts at 1 again for q.
    auto other = quenox::create_workspace(db(), q.id, "n", "fix-login", "b", "/wt/3", true);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->sort_order, 1.0);
    EXPECT_TRUE(quenox::get_workspace(db(), other->id).value()->branch_minted);

    auto dup = quenox::create_workspace(db(), p.id, "n", "fix-login", "b", "/wt/4", true);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), StorageError::conflict("workspaces", "project_id_slug"));
    // A missing parent project is not a conflict: it stays a query error that carries SQLite's
    // extended foreign key code.
    auto orphan = quenox::create_workspace(db(), "no-such-project", "n", "s", "b", "/wt/5", true);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind, StorageError::Kind::Query);
    EXPECT_EQ(orphan.error().sqlite.extended, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(Repositories, FindByPathTakesTheNewestUnarchivedRow) {
    auto p = quenox::create_project(db(), "a", "/a", "main").value();
    RawDb raw(path());
    // The archived argument goes in as raw SQL, so callers pass NULL bare or a time inside quotes.
    // The id doubles as the slug, which keeps the three rows of one project unique.
    auto insert = [&](std::string id, std::string created, std::string archived) {
        raw.exec("INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, created_at, "
                 "archived_at, sort_order) VALUES ('" + id + "', '" + p.id + "', 'n', '" + id + "', 'b', '/same', "
                 "'active', '" + created + "', " + archived + ", 1)");
    };
    insert("older", "2024-01-01T00:00:00+00:00", "NULL");
    insert("newer", "2024-01-02T00:00:00+00:00", "NULL");
    // Newest by creation time but archived, so the lookup has to pass it over and return "newer".
    insert("archived", "2024-01-03T00:00:00+00:00", "'2024-01-04T00:00:00+00:00'");
    EXPECT_EQ(quenox::find_workspace_by_path(db(), "/same").value()->id, "newer");
    EXPECT_FALSE(quenox::find_workspace_by_path(db(), "/SAME").value());
    ASSERT_TRUE(quenox::delete_workspace(db(), "newer"));
    // Once "newer" is deleted the next unarchived row for the path shows up, and still not the
    // archived one.
    EXPECT_EQ(quenox::find_workspace_by_path(db(), "/same").value()->id, "older");
    // Deleting a row that is already gone succeeds.
    EXPECT_TRUE(quenox::delete_workspace(db(), "newer"));
}

TEST_F(Repositories, DeletingAWorkspaceCascadesToItsAdoptionAndPanes) {
    auto p = quenox::create_project(db(), "a", "/a", "main").value();
    auto w = quenox::create_workspace(db(), p.id, "n", "s", "b", "/w", true).value();
    RawDb raw(path());
    // The dependent rows are added through the raw connection; deleting the workspace then has to
    // remove them without a call of their own.
    raw.exec("INSERT INTO workspace_adoptions (workspace_id, adopted_at) VALUES ('" + w.id + "', 't')");
    raw.exec("INSERT INTO pane_sessions VALUES ('ps', '" + w.id + "', NULL, 'sh', '0', NULL, 't')");
    ASSERT_TRUE(quenox::delete_workspace(db(), w.id));
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM workspace_adoptions"), "i:0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pane_sessions"), "i:0");
}

TEST_F(Repositories, LinkedIssue) {
    auto p = quenox::create_project(db(), "a", "/a", "main").value();
    auto w = quenox::create_workspace(db(), p.id, "n", "s", "b", "/w", true).value();
    // Created after the inserts, so it sees only what set_linked_issue logs.
    quenox::log::ScopedCapture capture;
    ASSERT_TRUE(quenox::set_linked_issue(db(), w.id, std::string("#42")));
    EXPECT_EQ(quenox::get_workspace(db(), w.id).value()->linked_issue, "#42");
    ASSERT_TRUE(quenox::set_linked_issue(db(), w.id, std::nullopt));
    // Clearing stores a real NULL and not an empty string.
    EXPECT_EQ(RawDb(path()).scalar("SELECT linked_issue FROM workspaces"), "NULL");
    EXPECT_TRUE(capture.sink().events().empty());

    // No row matches, yet the call succeeds and only a warning with the id tells of it.
    ASSERT_TRUE(quenox::set_linked_issue(db(), "ghost", std::string("#1")));
    auto warnings = capture.sink().events_with("quenox_storage::repositories::workspace",
                                               "set_linked_issue matched no workspace row");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields, (std::vector<quenox::log::Field>{{"workspace_id", "ghost"}}));
    EXPECT_EQ(warnings[0].level, quenox::log::Level::Warn);
}

TEST_F(Repositories, RowsWrittenByAnotherProgramAreTypeChecked) {
    auto p = quenox::create_project(db(), "a", "/a", "main").value();
    auto w = quenox::create_workspace(db(), p.id, "n", "s", "b", "/w", true).value();
    RawDb raw(path());
    // SQLite's column types are not strict here, so text can end up in a flag column, and the
    // reader has to refuse it and not convert it.
    raw.exec("UPDATE workspaces SET pinned = 'yes'");
    auto bad = quenox::get_workspace(db(), w.id);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StorageError::Kind::Query);
    EXPECT_TRUE(bad.error().sqlite.is_fault());
    // Repairs pinned and breaks branch_minted, so the second failure belongs to the other column.
    raw.exec("UPDATE workspaces SET pinned = 1, branch_minted = 'no'");
    EXPECT_FALSE(quenox::get_workspace(db(), w.id));
    // The name becomes a blob holding the byte for "n". Even with the right bytes, a blob is not
    // accepted as text.
    raw.exec("UPDATE workspaces SET branch_minted = 5, name = x'6e'");
    EXPECT_FALSE(quenox::get_workspace(db(), w.id));
    raw.exec("UPDATE workspaces SET name = 'n'");
    // With only the name repaired the row reads again while branch_minted is still 5, so a flag is
    // true for a nonzero integer and not just for 1.
    auto good = quenox::get_workspace(db(), w.id).value().value();
    EXPECT_TRUE(good.pinned);
    EXPECT_TRUE(good.branch_minted);
    raw.exec("UPDATE projects SET sort_order = 'high'");
    EXPECT_FALSE(quenox::get_project(db(), p.id));
}

TEST(ConflictMapping, OnlyUniquenessBecomesConflict) {
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
    auto sqlite_error = [](int extended) { return StorageError::query({extended & 0xFF, extended, "m"}); };
    EXPECT_EQ(quenox::map_constraint_conflict(sqlite_error(SQLITE_CONSTRAINT_UNIQUE), "t", "c"),
              StorageError::conflict("t", "c"));
    EXPECT_EQ(quenox::map_constraint_conflict(sqlite_error(SQLITE_CONSTRAINT_PRIMARYKEY), "t", "c"),
              StorageError::conflict("t", "c"));
    // Other constraint failures and a busy database must come back unchanged, so callers still see
    // the original codes.
    for (int other : {SQLITE_CONSTRAINT_FOREIGNKEY, SQLITE_CONSTRAINT_NOTNULL, SQLITE_BUSY})
        EXPECT_EQ(quenox::map_constraint_conflict(sqlite_error(other), "t", "c"), sqlite_error(other));
    // Carries the uniqueness code but is an open error and not a query error, so the mapping must
    // leave it alone.
    auto open = StorageError::open({SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, "m"});
    EXPECT_EQ(quenox::map_constraint_conflict(open, "t", "c"), open);
}

}  // namespace
