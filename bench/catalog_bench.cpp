// The worktree catalog at a realistic size (1,000 projects, 10,000 workspaces):
// opening an already-migrated file (target: median under 5 ms), and find_workspace_by_path
// against the same query run by the sqlite3 shell on the same file, in the same run.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "quenox/storage/db.hpp"
#include "quenox/storage/workspaces.hpp"
#include "zorva/base/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Together with the next constant this gives 1,000 x 10 = 10,000 workspace rows. The ids pad the
// project number to four digits and the timestamps pad it to three, so more than 1,000 projects
// would give timestamps with a four-digit fraction.
constexpr int kProjects = 1000;
constexpr int kWorkspacesPerProject = 10;
// Must match a worktree_path that catalog() inserts: project 500 pads to p0500 and workspace 5
// gives w5, which is the row with id w0500-5. shell_seconds() looks for that id in the shell's
// output, so change the two together.
constexpr const char* kWantedPath = "/home/u/projects/p0500/worktrees/w5";

// Sorts its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: for 200 samples that is index 100, the 101st smallest. An empty
// list gives 0.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void exec_or_die(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), message ? message : "");
        std::abort();
    }
}

// A migrated catalog filled in one transaction (the rows are what the engine writes).
const fs::path& catalog() {
    // Built by the first call and shared by both benchmarks through the static. The process id in
    // the folder name keeps two runs at the same time apart.
    static const fs::path path = [] {
        fs::path dir = fs::temp_directory_path() / fmt::format("quenox-catalog-bench-{}", ::getpid());
        fs::create_directories(dir);
        fs::path file = dir / "quenox-workspaces.db";
        // Opening through the library first creates the tables that the raw inserts below rely on.
        if (!quenox::open_workspace_db(file.string())) std::abort();
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // Without one enclosing transaction each of the 11,000 inserts would commit on its own,
        // which is far slower.
        exec_or_die(db, "BEGIN");
        for (int p = 0; p < kProjects; ++p) {
            // For p = 7 this gives id p0007, a created_at ending in .007 and sort_order 8.
            exec_or_die(db, fmt::format("INSERT INTO projects (id, name, root_path, default_branch, created_at, "
                                        "sort_order) VALUES ('p{0:04}', 'Project {0}', '/home/u/src/p{0:04}', 'main', "
                                        "'2024-01-01T00:00:00.{0:03}+00:00', {1})",
                                        p, p + 1));
            for (int w = 0; w < kWorkspacesPerProject; ++w)
                exec_or_die(db, fmt::format("INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, "
                                            "status, created_at, sort_order) VALUES ('w{0:04}-{1}', 'p{0:04}', 'W {1}', "
                                            "'w{1}', 'team/w{1}', '/home/u/projects/p{0:04}/worktrees/w{1}', 'active', "
                                            "'2024-01-02T00:00:00.{1:03}+00:00', {2})",
                                            p, w, w + 1));
        }
        exec_or_die(db, "COMMIT");
        // In WAL mode this copies the log into the database file and cuts the log to zero length,
        // so the timed opens and queries do not start with a large log left by the fill.
        exec_or_die(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
        return file;
    }();
    return path;
}

void BM_OpenMigratedCatalog(benchmark::State& state) {
    // The catalog is built here, before the loop, so filling it is in no sample.
    const std::string path = catalog().string();
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = Clock::now();
        auto db = quenox::open_workspace_db(path);
        if (!db) std::abort();
        // The sample ends while the handle is still open. Closing it at the end of the iteration
        // counts in the library's own time but not in the printed median.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double median = median_of(ms);
    state.counters["median_ms"] = median;
    std::printf("open migrated catalog (1,000 projects, 10,000 workspaces): median %.3f ms over %zu opens "
                "(target < 5 ms)\n",
                median, ms.size());
}
BENCHMARK(BM_OpenMigratedCatalog)->Iterations(200)->Unit(benchmark::kMillisecond);

std::string shell_query() {
    return fmt::format(
        "SELECT id, project_id, name, slug, branch, worktree_path, status, created_at, archived_at, linked_issue, "
        "tint, sort_order, pinned, comment, phase, branch_minted FROM workspaces WHERE worktree_path = '{}' AND "
        "archived_at IS NULL ORDER BY created_at DESC LIMIT 1;\n",
        kWantedPath);
}

// One sqlite3 shell process on the file running the query N times; seconds it took.
double shell_seconds(const std::string& sqlite3_path, int queries) {
    base::ProcessSpec spec;
    spec.program = sqlite3_path;
    spec.args = {catalog().string()};
    std::string q = shell_query();
    // Each copy ends in a semicolon and a newline, so the shell runs them one after another. With
    // 0 queries the input is empty, and the time is that of starting and ending the shell.
    for (int i = 0; i < queries; ++i) spec.stdin_data += q;
    auto start = Clock::now();
    auto result = base::run_process(spec);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Looking for the row's id keeps a query that matches nothing from passing as a fast one. An
    // empty batch prints no row, so the check is left out for it.
    if (!result || !result->success() || (queries > 0 && result->out.find("w0500-5") == std::string::npos)) {
        std::fprintf(stderr, "sqlite3 shell failed: %s\n", result ? result->err.c_str() : result.error().message.c_str());
        std::abort();
    }
    return secs;
}

void BM_FindWorkspaceByPath(benchmark::State& state) {
    const char* env_path = std::getenv("PATH");
    auto sqlite3_path = base::find_executable("sqlite3", env_path ? env_path : "");
    if (!sqlite3_path) {
        state.SkipWithError("the sqlite3 shell is not installed (tools/install-deps adds it)");
        return;
    }
    auto db = quenox::open_workspace_db(catalog().string());
    if (!db) std::abort();
    constexpr int kQueries = 2000;
    double ours = 0, shell_batch = 0, shell_start = 0;
    int rounds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kQueries; ++i) {
            auto row = quenox::find_workspace_by_path(*db, kWantedPath);
            // The outer test catches a failed query and the inner one a query that found no row.
            // Either would make the timing meaningless.
            if (!row || !*row) std::abort();
            benchmark::DoNotOptimize(row);
        }
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        shell_batch += shell_seconds(sqlite3_path->string(), kQueries);
        // An empty batch is timed in every round next to the full one, so the start-up cost taken
        // off below comes from the same stretch of time.
        shell_start += shell_seconds(sqlite3_path->string(), 0);
        ++rounds;
    }
    // Seconds for all rounds become microseconds a call: 0.1 s over 5 rounds is 0.02 s a round,
    // and over 2,000 queries 10 us each.
    double ours_us = ours / rounds / kQueries * 1e6;
    // The shell's own start-up and open are taken out, leaving what one query costs it.
    double shell_us = (shell_batch - shell_start) / rounds / kQueries * 1e6;
    // What a caller pays who starts a shell for a single query: one query's share of a batch plus
    // a whole start-up. With 0.05 s a batch and 0.004 s a start that is 25 + 4,000 = 4,025 us.
    double shell_process_us = (shell_batch / rounds / kQueries + shell_start / rounds) * 1e6;
    state.counters["ours_us"] = ours_us;
    state.counters["shell_us"] = shell_us;
    state.counters["ratio"] = ours_us / shell_us;
    std::printf("find_workspace_by_path: %.1f us a call; sqlite3 shell %.1f us a query inside one process "
                "(ratio %.2f); one shell process for one query %.0f us (ratio %.4f)\n",
                ours_us, shell_us, ours_us / shell_us, shell_process_us, ours_us / shell_process_us);
}
BENCHMARK(BM_FindWorkspaceByPath)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // Removes the whole folder, so files SQLite leaves beside the database go too. The error code
    // overload reports a failed removal in ec instead of throwing.
    fs::remove_all(catalog().parent_path(), ec);
    return 0;
}
