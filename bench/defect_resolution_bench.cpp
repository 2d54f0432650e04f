// Defect resolution against git run by hand: the checkout changes of 201 paths in a
// checkout of 10,000 files (a scratch repository, status and diff) against a bare
// "git status --porcelain -z" and "git diff HEAD" on the same pathspecs in the checkout;
// and one resolution's fix status against its git commands run by hand; in a worktree of
// 400,000 files, the walk over the ignore and attribute files git may read against one git
// status. Each pair runs in one process; the ratios of their medians print at the end.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "ratio_reporter.hpp"
#include "zorva/defect_resolution/checkout.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/defect_resolution/status.hpp"

namespace fs = std::filesystem;
namespace dr = zorva::defect_resolution;

namespace {

// The bench repository grown to 10,000 files, 201 of them requested: 150 changed, and new
// files beside some; a resolution worktree on its fix branch with two commits.
struct World : bench::BenchRepository {
    std::vector<std::string> paths;
    fs::path worktree;
    dr::DefectResolutionRecordV1 record;

    World() : BenchRepository("zorva-defects-bench") {
        for (int d = 0; d < 96; ++d)
            for (int f = 0; f < 100; ++f)
                write(repo / ("pkg" + std::to_string(d)) / ("f" + std::to_string(f) + ".c"), "line\n", 20);
        run(repo, {"add", "-A"});
        run(repo, {"commit", "-q", "-m", "ten thousand"});
        const std::string base = head(repo);
        for (int i = 0; i < 201; ++i) paths.push_back("pkg" + std::to_string(i % 96) + "/f" + std::to_string(i / 96) + ".c");
        for (int i = 0; i < 150; ++i) write(repo / paths[i], "changed\n", 20);
        for (int i = 0; i < 10; ++i) write(repo / ("pkg" + std::to_string(i)) / "new.c", "new\n", 10);

        worktree = dir / "fix";
        const std::string branch = "vorlan/fix-a276ec289908";
        run(repo, {"worktree", "add", "-q", "-b", branch, worktree.native(), base});
        write(worktree / "pkg0/f0.c", "fixed\n", 20);
        run(worktree, {"commit", "-q", "-am", "fix"});
        write(worktree / "pkg1/f0.c", "fixed\n", 20);
        run(worktree, {"commit", "-q", "-am", "fix more"});
        record.resolutionId = "dres_a276ec2899083873ff6c7623a1dfa2bb";
        record.groupId = "grp_" + std::string(32, '0');
        record.branch = branch;
        record.baseCommit = base;
        record.worktreePath = worktree.native();
        record.repositoryRoot = repo.native();
    }
};

World& world() {
    static World instance;
    return instance;
}

std::vector<std::string> literal(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(":(literal)" + p);
    return out;
}

void BM_CheckoutChangesByHand(benchmark::State& state) {
    World& w = world();
    std::vector<std::string> status = {"status", "--porcelain", "-z", "--untracked-files=all", "--"};
    std::vector<std::string> diff = {"diff", "--no-color", "HEAD", "--"};
    for (const auto& p : literal(w.paths)) {
        status.push_back(p);
        diff.push_back(p);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.run(w.repo, status));
        benchmark::DoNotOptimize(w.run(w.repo, diff));
    }
}

void BM_CollectCheckoutChanges(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto changes = dr::collect_checkout_changes(w.repo, w.paths);
        if (!changes || !*changes) state.SkipWithError("no changes read");
        benchmark::DoNotOptimize(changes);
    }
}

void BM_FixStatusByHand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) bench::defect_status_by_hand(w, w.worktree, w.record.branch);
}

void BM_ResolutionFixStatus(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto status = dr::apply_status(w.record);
        if (!status || !*status) state.SkipWithError("no status");
        benchmark::DoNotOptimize(status);
    }
}

// The same walk in the 10,000-file worktree, the share of its status it takes.
void BM_IgnoreFileWalk(benchmark::State& state) {
    World& w = world();
    for (auto _ : state)
        if (!dr::git_reads_only_plain_files(w.worktree, w.repo)) state.SkipWithError("the walk refused the worktree");
}

// The 400,000-file checkout: the walk that looks at every ignore and attribute file git may
// read there before a command runs git, against the one "git status" that the status, the
// diff and the removal each make. A worktree of it walks alike; the checkout serves.
struct LargeWorld : bench::BenchRepository {
    LargeWorld() : BenchRepository("zorva-defects-large-bench") { bench::fill_large_checkout(git, repo); }
};

LargeWorld& large_world() {
    static LargeWorld instance;
    return instance;
}

void BM_LargeStatusByHand(benchmark::State& state) {
    LargeWorld& w = large_world();
    for (auto _ : state) benchmark::DoNotOptimize(w.run(w.repo, {"status", "--porcelain", "-z", "--untracked-files=all"}));
}

void BM_LargeIgnoreFileWalk(benchmark::State& state) {
    LargeWorld& w = large_world();
    for (auto _ : state)
        if (!dr::git_reads_only_plain_files(w.repo, w.repo)) state.SkipWithError("the walk refused the checkout");
}

BENCHMARK(BM_CheckoutChangesByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_CollectCheckoutChanges)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FixStatusByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ResolutionFixStatus)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_IgnoreFileWalk)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LargeStatusByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_LargeIgnoreFileWalk)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    return run_printing_ratios(
        argc, argv,
        {{"checkout_changes / git status and diff by hand", "BM_CollectCheckoutChanges", "BM_CheckoutChangesByHand", "1.5"},
         {"resolution_fix_status / its git commands by hand", "BM_ResolutionFixStatus", "BM_FixStatusByHand", "1.3"},
         {"ignore-file walk / resolution_fix_status, 10,000 files", "BM_IgnoreFileWalk", "BM_ResolutionFixStatus"},
         {"ignore-file walk / one git status, 400,000 files", "BM_LargeIgnoreFileWalk", "BM_LargeStatusByHand", "0.5"}});
}
