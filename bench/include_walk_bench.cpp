// The include walk over a checkout of 100,000 entries: a root-level glob that matches
// nothing walks everything until the line's budget stops it. Reports the median of the
// whole copy_included_files call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quenox/worktree-ops/include_copy.hpp"

namespace {

namespace fs = std::filesystem;
// Builds a tree of empty .txt files with an include list whose one pattern, *.pem, matches none of
// them, and times the copy call over it. The tree is a static of the benchmark, so it is built
// once and removed when the process exits. Each iteration appends its own time to g_times, from
// which both the benchmark's counter and main() take a median.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // with the folders: 100,000 entries

struct Tree {
    fs::path root;
    Tree() {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zorva-walk-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "src");
        fs::create_directories(root / "wt");
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = root / "src" / ("d" + std::to_string(d));
            fs::create_directories(folder);
            // Each temporary stream creates an empty file and closes it at once, so open
            // descriptors do not pile up.
            for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".txt"));
        }
        std::ofstream(root / "src" / ".quenoxinclude") << "*.pem\n";
    }
    ~Tree() { fs::remove_all(root); }
};

std::vector<double> g_times;

void BM_IncludeWalk100k(benchmark::State& state) {
    static Tree tree;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto report = quenox::copy_included_files(tree.root / "src", tree.root / "wt");
        g_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(report);
        // Exactly one skipped entry is expected, for the line that the budget stopped. Any other
        // count means that a different case was timed, so the bench ends.
        if (report.skipped.size() != 1) std::abort();
    }
    std::vector<double> sorted = g_times;
    std::sort(sorted.begin(), sorted.end());
    // With nine samples the index is 4, the fifth smallest; the factor turns seconds into
    // milliseconds.
    state.counters["median_ms"] = sorted[sorted.size() / 2] * 1e3;
}
BENCHMARK(BM_IncludeWalk100k)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_times.empty()) {
        std::sort(g_times.begin(), g_times.end());
        std::printf("include walk over %d entries: median %.1f ms\n", kFolders * (kFilesPerFolder + 1),
                    g_times[g_times.size() / 2] * 1e3);
    }
    return 0;
}
