// The plan-worktree git probes against the same git commands run by hand: change counts
// over a worktree with 400 changed files, and branch divergence between a plan branch
// and its target. Each pair runs in one process; the ratios of their medians print at
// the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ratio_reporter.hpp"
#include "bench_repository.hpp"
#include "zorva/base/process.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace fs = std::filesystem;

namespace {

// Times three library calls and the equivalent git runs on one real repository, then prints a
// ratio for each pair. The repository is built once, on the first call of fixture(), and shared by
// the benchmarks, which only read it, so the counts fixed here hold in each iteration. The order
// of the setup matters: the plan branch forks before the target commit, and the uncommitted edits
// come after the last commit. The probe benchmarks compare their results with those counts, so a
// wrong answer is reported as an error. main runs the benchmarks through one reporter and asks it
// for the ratios afterwards.
struct Fixture : bench::BenchRepository {
    fs::path worktree;
    std::string base_commit, plan_commit, target_commit;

    Fixture() : BenchRepository("zorva-plan-bench") {
        base_commit = head(repo);
        worktree = dir / "wt";
        run(repo, {"worktree", "add", "-q", "-b", "plan", worktree.string()});
        for (int i = 0; i < 20; ++i) write(worktree / "src" / ("file" + std::to_string(i) + ".txt"), "plan\n", 40);
        run(worktree, {"commit", "-q", "-am", "plan one"});
        // A new file is not picked up by commit -a, hence the add -A before the second commit. The
        // plan branch is then two commits past base_commit.
        write(worktree / "plan.txt", "plan\n", 1);
        run(worktree, {"add", "-A"});
        run(worktree, {"commit", "-q", "-m", "plan two"});
        plan_commit = head(worktree);
        // The plan commits touch file0 to file19 and plan.txt, so an edit to file399 makes the
        // branches diverge by one commit without a merge conflict.
        write(repo / "src" / "file399.txt", "target\n", 40);
        run(repo, {"commit", "-q", "-am", "target"});
        target_commit = head(repo);
        // The worktree's uncommitted work: 400 changed files.
        for (int i = 0; i < 390; ++i) write(worktree / "src" / ("file" + std::to_string(i) + ".txt"), "changed\n", 40);
        // Never added to the index, so these count as untracked: 390 modified and 10 untracked
        // make the 400. Committing after this point would absorb the edits and break the counts.
        for (int i = 0; i < 10; ++i) write(worktree / "new" / ("file" + std::to_string(i) + ".txt"), "new\n", 4);
    }
};

Fixture& fixture() {
    // Built during the first benchmark that asks for it, before its timing loop starts, so the
    // setup is not measured.
    static Fixture instance;
    return instance;
}

void BM_BareStatus(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.run(f.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
}

void BM_WorktreeChangeCounts(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto counts = zorva::plan_worktrees::worktree_change_counts(f.worktree);
        // An empty result fails first, so the counts are read only when present.
        if (!counts || counts->modified != 390 || counts->untracked != 10) state.SkipWithError("counting failed");
        benchmark::DoNotOptimize(counts);
    }
}

// The git commands of the divergence probe, run directly in the checkout.
void BM_DivergenceByHand(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.run(f.repo, {"status", "--porcelain"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--verify", "refs/heads/main^{commit}"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--verify", "refs/heads/plan^{commit}"}));
        // The left side is the target and the right side the plan, so the counts come out as 1 and
        // 2: behind, then ahead.
        benchmark::DoNotOptimize(
            f.run(f.repo, {"rev-list", "--left-right", "--count", f.target_commit + "..." + f.plan_commit}));
        benchmark::DoNotOptimize(f.run(f.repo, {"merge-base", f.target_commit, f.plan_commit}));
        // Merges in the object store without touching the index or the checkout; git exits with 1
        // when the merge conflicts.
        benchmark::DoNotOptimize(
            f.run(f.repo, {"merge-tree", "--write-tree", "--no-messages", f.target_commit, f.plan_commit}, true));
        benchmark::DoNotOptimize(f.run(f.repo, {"diff", "--cached", "--name-only", "-z"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"merge-base", "HEAD", f.plan_commit}));
        // Uses the stored fork point instead of parsing the merge-base output above, so the
        // hand-run side carries no parsing cost.
        benchmark::DoNotOptimize(f.run(f.repo, {"diff", "--name-only", "--no-renames", "-z", f.base_commit, f.plan_commit}));
        benchmark::DoNotOptimize(f.run(f.repo, {"diff", "--name-only", "--no-renames", "-z"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"ls-files", "-z"}));
    }
}

void BM_BranchDivergence(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto divergence = zorva::plan_worktrees::branch_divergence(f.repo, "main", "plan");
        // Ahead counts the two plan commits, behind the single target commit.
        if (!divergence || divergence->ahead != 2 || divergence->behind != 1 || divergence->conflict)
            state.SkipWithError("divergence failed");
        benchmark::DoNotOptimize(divergence);
    }
}

// What a status adds from the folder: the change counts and the branch. By hand, the
// status and the branch a careful script asks for.
void BM_StatusByHand(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.run(f.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
        // Prints plan here; on a detached HEAD it would fail without a message.
        benchmark::DoNotOptimize(f.run(f.worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"}));
    }
}

void BM_StatusFolderFacts(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // A fresh view for each iteration, so values left from an earlier one cannot satisfy the
        // check below.
        zorva::plan_worktrees::PlanWorktreeStatusView view;
        zorva::plan_worktrees::add_folder_facts(view, f.worktree);
        if (!view.changeCounts || view.changeCounts->modified != 390 || view.branch != "plan")
            state.SkipWithError("status failed");
        benchmark::DoNotOptimize(view);
    }
}

// Five repetitions of at least half a second each give the reporter five timings to take a median
// from.
BENCHMARK(BM_BareStatus)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_WorktreeChangeCounts)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_DivergenceByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_BranchDivergence)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_StatusByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_StatusFolderFacts)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The names must match the registered functions, measured side first and baseline second, as
    // in the label.
    reporter.print_median_ratio("worktree_change_counts / bare git status", "BM_WorktreeChangeCounts", "BM_BareStatus", "1.2");
    reporter.print_median_ratio("branch_divergence / its git commands by hand", "BM_BranchDivergence", "BM_DivergenceByHand", "1.2");
    reporter.print_median_ratio("plan-worktree status folder facts / git status and symbolic-ref by hand",
                                "BM_StatusFolderFacts", "BM_StatusByHand", "1.3");
    return 0;
}
