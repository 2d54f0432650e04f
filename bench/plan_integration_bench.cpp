// Integration of a plan worktree against the git it stands on: the integrate preflight
// against its git commands run by hand, and the whole integration (preparation, checks,
// merge step with its records) against a bare "git merge --no-ff" of the same branch.
// Each pair runs in one process; the ratios of their medians print at the end.
#include <benchmark/benchmark.h>

#include "plan_integration_fixture.hpp"
#include "ratio_reporter.hpp"

namespace fs = std::filesystem;
namespace pw = zorva::plan_worktrees;

namespace {

using Fixture = bench::IntegrationFixture;

// Built on the first call and shared by all four rows. Each row calls it before its loop, so the
// set-up is not timed, and a row that moves "main" has to put it back for the next one.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The git commands the integrate preflight runs, by hand, in the checkout and the worktree.
void BM_PreflightByHand(benchmark::State& state) {
    auto& f = fixture();
    const std::string plan = f.head(f.worktree);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.run(f.repo, {"status", "--porcelain"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--verify", "refs/heads/main^{commit}"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--verify", "refs/heads/plan^{commit}"}));
        // Counts the commits on each side only: with the fixture's one target commit on "main" and
        // two commits on "plan" that is 1 and 2.
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-list", "--left-right", "--count", f.before + "..." + plan}));
        benchmark::DoNotOptimize(f.run(f.repo, {"merge-base", f.before, plan}));
        // Merges the two commits into a tree without touching the index or the checkout. The
        // target commit changes file399.txt and the plan file0.txt to file19.txt and plan.txt, so
        // nothing conflicts.
        benchmark::DoNotOptimize(f.run(f.repo, {"merge-tree", "--write-tree", "--no-messages", f.before, plan}, true));
        benchmark::DoNotOptimize(f.run(f.repo, {"diff", "--cached", "--name-only", "-z"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"merge-base", "HEAD", plan}));
        benchmark::DoNotOptimize(f.run(f.repo, {"diff", "--name-only", "--no-renames", "-z", f.before, plan}));
        benchmark::DoNotOptimize(f.run(f.repo, {"diff", "--name-only", "--no-renames", "-z"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"ls-files", "-z"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "--verify", "refs/heads/plan^{commit}"}));
        benchmark::DoNotOptimize(f.run(f.repo, {"rev-parse", "HEAD"}));
        benchmark::DoNotOptimize(f.run(f.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
    }
}

void BM_IntegratePreflight(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        pw::PlanWorktreePreflight shown = f.preflight();
        // A preflight without a digest marks the row as failed, since its time would not stand for
        // one that an integration can follow.
        if (!shown.available || !shown.preflightDigest) state.SkipWithError("preflight not available");
        benchmark::DoNotOptimize(shown);
    }
}

void BM_BareMerge(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Without the reset only the first round would merge: afterwards "main" already contains
        // "plan" and git has nothing left to do.
        f.reset_checkout();
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.run(f.repo, {"merge", "-q", "--no-ff", "--no-edit", "plan"}));
    }
    f.reset_checkout();
}

void BM_Integrate(benchmark::State& state) {
    auto& f = fixture();
    broker::SharedBrokerState shared = f.state;
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_checkout();
        // Taken anew after each reset and outside the timing, so the row measures the integration
        // alone and hands it a digest of the checkout as it now stands.
        std::string digest = f.preflight().preflightDigest.value_or("");
        state.ResumeTiming();
        // Made in each round because the call below moves it away; the lambda holds its own copy
        // of the shared state.
        broker::BrokerStateSource source = [shared] { return shared; };
        auto reply = f.runtime.block_on(pw::integrate_plan_worktree(
            f.runtime, std::move(source), {"plan-1", f.record.planWorktreeId, "main", digest, true}));
        // Looks for the exact text, without spaces, so a reply with another status fails the row
        // even though the call itself returned a value.
        if (!reply || reply->find(R"("status":"applied")") == std::string::npos) state.SkipWithError("not merged");
    }
    f.reset_checkout();
}

// Without UseRealTime the minimum of 0.5 s is counted in the benchmark thread's CPU time, which
// leaves out the git child processes, so a row can last much longer by the clock.
BENCHMARK(BM_PreflightByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_IntegratePreflight)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_BareMerge)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Integrate)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The reporter has its medians only after the run above. The strings are the names of the
    // benchmark functions, so renaming one means changing it here too.
    reporter.print_median_ratio("integrate preflight / its git commands by hand", "BM_IntegratePreflight", "BM_PreflightByHand", "1.2");
    reporter.print_median_ratio("integrate / bare git merge --no-ff", "BM_Integrate", "BM_BareMerge");
    return 0;
}
