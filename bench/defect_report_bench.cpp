// A red result report judged against the defect's tests with 500 untracked files in the
// worktree (their list, each one read and digested, and the tracked changes since the base)
// against the same work by hand: "git ls-files --others", "git diff --name-only" and
// sha256sum of the same files. Both run in one process; the ratio of their medians prints
// at the end.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>
#include <vector>

#include "bench_repository.hpp"
#include "ratio_reporter.hpp"
#include "zorva/defect_resolution/manifest.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/defect_resolution/reports.hpp"

namespace fs = std::filesystem;
namespace dr = zorva::defect_resolution;

namespace {

// The bench repository as a resolution's worktree: the red test and 499 other new files
// beside it, untracked, nothing tracked changed since the base.
struct World : bench::BenchRepository {
    std::vector<std::string> untracked;
    std::string base;
    dr::DefectResolutionRecordV1 record;
    dr::DefectTests tests = {{"tests/control.test", std::nullopt}, {"tests/red.test", std::nullopt}};

    World() : BenchRepository("zorva-defect-report-bench") {
        base = head(repo);
        untracked.push_back("tests/red.test");
        for (int i = 0; i < 499; ++i) untracked.push_back("tests/new/case" + std::to_string(i) + ".test");
        for (const std::string& path : untracked) write(repo / path, "assert something\n", 60);
        record.worktreePath = repo.native();
        record.baseCommit = base;
    }
};

World& world() {
    static World instance;
    return instance;
}

void BM_RedReportByHand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.run(w.repo, {"ls-files", "--others", "--exclude-standard", "-z"}));
        benchmark::DoNotOptimize(w.run(w.repo, {"diff", "--name-only", "--no-renames", w.base}));
        benchmark::DoNotOptimize(bench::sha256sum_by_hand(w.repo, w.untracked));
    }
}

void BM_JudgeRedReport(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto outcome = dr::judge_result_report(w.record, w.repo, w.tests, "d-1", dr::ResultToken::red_fails_on_base);
        const auto* pass = std::get_if<dr::RedCheckPass>(&outcome);
        if (!pass || !pass->record || pass->record->size() != 501) state.SkipWithError("the report was not accepted");
        benchmark::DoNotOptimize(outcome);
    }
}

BENCHMARK(BM_RedReportByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_JudgeRedReport)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    return run_printing_ratios(argc, argv,
                               {{"red report judgement / git ls-files, diff and sha256sum by hand", "BM_JudgeRedReport",
                                 "BM_RedReportByHand", "1.5"}});
}
