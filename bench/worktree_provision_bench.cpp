// Provisioning a worktree of a 20,000-file repository with the options plan worktrees use
// (no freshening, no include copy, no setup, owner reconciliation), against a bare
// `git worktree add` of the same commit, measured alternately in one run. The ratio is what
// discovery, the default-branch query, the listing check, the mark and the catalog row cost
// on top of git's own checkout. The same row on the 400,000-file checkout is timed in
// plan_worktree_create_bench.cpp, beside plan-worktree creation and their shared bare adds.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include "quenox/storage/projects.hpp"
#include "quenox/worktree-ops/provision.hpp"
#include "zorva/base/process.hpp"

namespace {

namespace fs = std::filesystem;
// Must stay a multiple of 100, because the constructor writes kFiles / 100 folders of 100 files
// and the summary prints this number as the file count.
constexpr int kFiles = 20000;

// Repository, data folder and home sit under one temporary root, so the destructor clears them
// with a single remove_all.
struct Fixture {
    fs::path root, repo, data;
    std::string git, commit;
    std::optional<quenox::Db> db;
    quenox::ProjectRow project;

    Fixture() {
        char pattern[] = "/tmp/zorva-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        repo = root / "repo";
        data = root / "data";
        fs::create_directories(repo);
        fs::create_directories(data);
        // With an empty home and system configuration off, the machine's own git settings stay out
        // of the measurement; this is set up before any git command runs.
        fs::create_directories(root / "home");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        // The empty home holds no user.name or user.email, so the commit below takes its identity
        // from these variables.
        for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
        for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.invalid", 1);
        git = base::find_executable("git", std::getenv("PATH")).value().string();
        run(repo, {"init", "-q", "-b", "main"});
        // 20000 / 100 gives 200 folders, from d0/f0.txt to d199/f99.txt. Each text names its
        // folder and file ("file 3/7"), so git stores a separate blob for each.
        for (int d = 0; d < kFiles / 100; ++d) {
            const fs::path folder = repo / ("d" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "file " << d << "/" << f << "\n";
        }
        run(repo, {"add", "-A"});
        run(repo, {"commit", "-q", "-m", "many files"});
        // run strips the trailing newline, so this is the bare hash that both sides later pass as
        // their start point.
        commit = run(repo, {"rev-parse", "HEAD"});
        db.emplace(quenox::open_workspace_db((data / "quenox-workspaces.db").string()).value());
        project = quenox::create_project(*db, "bench", repo.string(), "main").value();
    }
    ~Fixture() { fs::remove_all(root); }

    // Aborts on any failure, so a git command that failed never yields a time. Returns standard
    // output without its trailing newlines.
    std::string run(const fs::path& dir, std::vector<std::string> args) const {
        base::ProcessSpec spec;
        spec.program = git;
        spec.argv0 = "git";
        spec.args = std::move(args);
        spec.cwd = dir;
        auto result = base::run_process(spec);
        if (!result || !result->success()) {
            std::fprintf(stderr, "git failed: %s\n", result ? result->err.c_str() : result.error().message.c_str());
            std::abort();
        }
        std::string out = result->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

// Built on the first call and shared by all rounds.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Times only the add. The removal leaves branch bare-<i> behind, so a repeated i would make the
// next add fail.
double bare_add(int i) {
    auto& f = fixture();
    const fs::path path = f.root / ("bare-" + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    f.run(f.repo, {"worktree", "add", "-q", "-b", "bare-" + std::to_string(i), path.string(), f.commit});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.run(f.repo, {"worktree", "remove", "--force", path.string()});
    return seconds;
}

// Like bare_add, it needs a fresh i per call: removing the worktree does not delete branch
// plan-w<i>.
double provision(int i) {
    auto& f = fixture();
    const std::string slug = "w" + std::to_string(i);
    const quenox::HostDerivedLocator locator(f.data);
    const fs::path path = quenox::workspace_worktree_path(f.data, f.project.id, slug);
    quenox::ProvisionRequest request{slug, slug, path, locator, std::nullopt};
    quenox::ProvisionOptions options;
    options.setup = quenox::SetupPolicy::Never;
    options.skip_include_copy = true;
    options.owner_reconciliation = true;
    boost::asio::io_context io;
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    // Only queued here; the coroutine runs inside io.run(), which returns once no work is left, so
    // the locals captured by reference outlive it.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto row = co_await quenox::provision_worktree(*f.db, f.project, request,
                                                           quenox::BranchSpec::new_branch("plan-" + slug, f.commit),
                                                           std::move(options));
            ok = row.has_value();
        },
        boost::asio::detached);
    io.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An exception is dropped by detached and leaves ok false, so it ends here just like a
    // returned error.
    if (!ok) std::abort();
    f.run(f.repo, {"worktree", "remove", "--force", path.string()});
    return seconds;
}

// Takes a copy, so the caller's round order survives the sort. Needs at least one value; for an
// even count it gives the upper middle one, v[8] of 16.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> g_bare, g_ours;
// Never reset, so names stay unique even if the benchmark function is entered again.
int g_round = 0;

void BM_ProvisionAgainstBareWorktreeAdd(benchmark::State& state) {
    // Builds the repository before the loop, outside the measured iterations.
    fixture();
    for (auto _ : state) {
        // Alternated, and in turns first, so that drift in machine load and the write-back
        // of the previous removal hit both sides alike.
        if (g_round % 2 == 0) {
            g_bare.push_back(bare_add(g_round));
            g_ours.push_back(provision(g_round));
        } else {
            g_ours.push_back(provision(g_round));
            g_bare.push_back(bare_add(g_round));
        }
        ++g_round;
    }
    state.counters["bare_ms"] = median(g_bare) * 1e3;
    state.counters["provision_ms"] = median(g_ours) * 1e3;
    // A ratio of the two medians, not a median of per-round ratios.
    state.counters["ratio"] = median(g_ours) / median(g_bare);
}
// Sixteen rounds put each side first eight times. The library's own time also covers the removals,
// so the counters carry the result.
BENCHMARK(BM_ProvisionAgainstBareWorktreeAdd)->Iterations(16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A command-line filter can leave the benchmark unrun, and median must not get an empty list.
    if (!g_bare.empty())
        std::printf("provision of a %d-file worktree: median %.1f ms, bare git worktree add %.1f ms, ratio %.3f "
                    "(target <= 1.3)\n",
                    kFiles, median(g_ours) * 1e3, median(g_bare) * 1e3, median(g_ours) / median(g_bare));
    return 0;
}
