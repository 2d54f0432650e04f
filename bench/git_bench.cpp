// Hardened git runs against the same work done by hand: one query, and change collection
// over a worktree with 400 changed tracked files and over one with 400 new untracked files.
// Each pair runs in one process; the ratios print at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "bench_repository.hpp"
#include "zorva/base/process.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/worktree.hpp"

namespace fs = std::filesystem;

namespace {

// Measures three pairs of git work, each a library call against plain git commands, over one
// repository with two extra worktrees. Every benchmark fetches the shared fixture, times its own
// loop with a steady clock and stores the microseconds per iteration under a short name. Main
// divides those stored values after all the runs, so the ratios do not depend on the library's own
// report.
struct Fixture : bench::BenchRepository {
    fs::path worktree, fresh_worktree;
    std::string base;

    Fixture() : BenchRepository("zorva-git-bench") {
        // Read before the worktrees are added; both start from this commit, and it is the base
        // that changes are collected against.
        base = head(repo);
        worktree = dir / "wt";
        run(repo, {"worktree", "add", "-q", "-b", "agent", worktree.string()});
        // Left uncommitted, so both the status and the diff against the base have to find them.
        for (int i = 0; i < 400; ++i) write(worktree / "src" / ("file" + std::to_string(i) + ".txt"), "changed\n", 40);
        fresh_worktree = dir / "wt-new";
        run(repo, {"worktree", "add", "-q", "-b", "fresh", fresh_worktree.string()});
        // These go in a separate worktree and are never added here, so a plain git diff would not
        // show them.
        for (int i = 0; i < 400; ++i) write(fresh_worktree / "new" / ("file" + std::to_string(i) + ".txt"), "new\n", 40);
    }
};

// Built on the first call. Each benchmark calls it before starting its clock, so the setup is not
// counted.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

std::map<std::string, double> per_iteration;

// Call it after the loop, when the iteration count is final: 2,000,000 µs over 500 iterations
// stores 4,000. The library may run a benchmark several times while it looks for a long enough
// run; each run overwrites the entry, so the last one stays.
void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration total) {
    per_iteration[name] = std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
}

void BM_BareRevParse(benchmark::State& state) {
    auto& f = fixture();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "HEAD"}));
    record(state, "bare", std::chrono::steady_clock::now() - start);
}

// Asks the same question of the same repository as the bare run, so the difference is the cost of
// the hardened wrapper.
void BM_HardenedRevParse(benchmark::State& state) {
    auto& f = fixture();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto out = zorva::git::run_untrusted_git(f.repo, {"rev-parse", "HEAD"});
        if (!out) state.SkipWithError("hardened run failed");
        benchmark::DoNotOptimize(out);
    }
    record(state, "hardened", std::chrono::steady_clock::now() - start);
}

void BM_ByHandStatusAndDiff(benchmark::State& state) {
    auto& f = fixture();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Two git processes stand for the one collection call: the first lists what changed, the
        // second produces the text against the base.
        benchmark::DoNotOptimize(f.run(f.worktree, {"status", "--porcelain=v2"}));
        benchmark::DoNotOptimize(f.run(f.worktree, {"diff", f.base}));
    }
    record(state, "by_hand", std::chrono::steady_clock::now() - start);
}

void BM_CollectWorktreeChanges(benchmark::State& state) {
    auto& f = fixture();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto changes = zorva::git::collect_worktree_changes(f.worktree, f.base);
        // The fixture changed exactly 400 files, so a partial collection is reported as an error
        // too.
        if (!changes || changes->files.size() != 400) state.SkipWithError("collection failed");
        benchmark::DoNotOptimize(changes);
    }
    record(state, "collect", std::chrono::steady_clock::now() - start);
}

// By hand: mark the new files intended for addition, one diff; the reset that puts the
// index back for the next round is not timed.
void BM_ByHandIntentToAddAndDiff(benchmark::State& state) {
    auto& f = fixture();
    // The braces start the sum at zero; a plain declaration would leave the duration
    // uninitialized.
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Intent-to-add puts the paths in the index without their content, which makes the diff
        // show each file as wholly new.
        f.run(f.fresh_worktree, {"add", "-N", "."});
        benchmark::DoNotOptimize(f.run(f.fresh_worktree, {"diff", "--numstat", "--patch"}));
        total += std::chrono::steady_clock::now() - start;
        // Without this, the next round's add would find the files already marked and have less to
        // do. It also leaves them untracked for the collection benchmark that runs next.
        f.run(f.fresh_worktree, {"reset", "-q"});
    }
    record(state, "by_hand_new", total);
}

void BM_CollectNewUntrackedFiles(benchmark::State& state) {
    auto& f = fixture();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto changes = zorva::git::collect_worktree_changes(f.fresh_worktree, f.base);
        if (!changes || changes->files.size() != 400) state.SkipWithError("collection failed");
        benchmark::DoNotOptimize(changes);
    }
    record(state, "collect_new", std::chrono::steady_clock::now() - start);
}

// Benchmarks run in the order they are registered, so the two halves of a pair run back to back.
// The unit affects only the library's table.
BENCHMARK(BM_BareRevParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HardenedRevParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ByHandStatusAndDiff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CollectWorktreeChanges)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ByHandIntentToAddAndDiff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CollectNewUntrackedFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter that leaves out any benchmark leaves fewer than six entries, and then no ratio
    // prints. Otherwise operator[] would insert a zero for the missing name and the division would
    // be meaningless.
    if (per_iteration.size() == 6) {
        std::printf("hardened rev-parse / bare rev-parse: %.3f (target <= 1.1)\n",
                    per_iteration["hardened"] / per_iteration["bare"]);
        std::printf("collect_worktree_changes / status+diff by hand: %.3f (target <= 1.2)\n",
                    per_iteration["collect"] / per_iteration["by_hand"]);
        std::printf("collect_worktree_changes, 400 new files / add -N + diff by hand: %.3f (target <= 1.2)\n",
                    per_iteration["collect_new"] / per_iteration["by_hand_new"]);
    }
    return 0;
}
