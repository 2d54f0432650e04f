// The defect-resolution commands against the git they run, done by hand: the status of 50
// resolutions through the status command (its broker step and its git step) against each
// resolution's git commands run by hand, with the broker lock's hold time (the record reads,
// no git) reported; and the diff command against a bare "git diff --numstat" and "git diff"
// from the base commit. Each pair runs in one process; the ratios of their medians print
// at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "ratio_reporter.hpp"
#include "storage/storage_support.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/defect_resolution/frame.hpp"
#include "zorva/defect_resolution/store.hpp"
#include "zorva/defect_resolution/user_commands.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/repositories/repository.hpp"

namespace fs = std::filesystem;
namespace dr = zorva::defect_resolution;

namespace {

constexpr int kResolutions = 50;

std::string group(int n) {
    std::string hex = std::to_string(n);
    return "grp_" + std::string(32 - hex.size(), '0') + hex;
}

// The bench repository with 50 resolution worktrees, each on its fix branch with a commit,
// their records and the checkout's mapping in a record store behind a broker state; one
// more worktree holds 200 changed files for the diff.
struct World : bench::BenchRepository {
    base::Runtime runtime;
    std::shared_ptr<storage::LocalStore> local;
    broker::SharedBrokerState state;
    std::string handle;
    std::vector<dr::DefectResolutionRecordV1> records;
    std::vector<std::string> groups;
    dr::DefectResolutionRecordV1 diffed;

    World() : BenchRepository("zorva-defect-commands-bench") {
        local = storage::new_local_store("install-1", dir / "records", std::make_shared<storage_test::MemorySecretBackend>());
        state = broker::new_broker_state(
            {std::make_shared<broker::LocalRecordStore>(local), nullptr, dir / "state", broker::system_grant_clock()});
        (*state->lock())->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "device-1"};
        handle = repositories::save_repository_mapping(*local, {"acct-1", "device-1"}, repo)->repositoryHandleId;
        const std::string base = head(repo);
        local_execution::LocalStoreRecords store(*local);
        for (int i = 0; i <= kResolutions; ++i) {
            dr::DefectResolutionRecordV1 r;
            r.accountRef = "acct-1";
            r.deviceRef = "device-1";
            r.repositoryHandleId = handle;
            r.projectRef = "proj-1";
            r.groupId = group(i);
            r.resolutionId = dr::defect_resolution_id(r.accountRef, r.deviceRef, handle, r.projectRef, r.groupId);
            r.repositoryFullName = "vorlan/widget";
            r.defectIds = {"d-1"};
            r.branch = dr::resolution_branch(r.resolutionId);
            r.baseCommit = base;
            r.worktreePath = (dir / dr::resolution_slug(r.resolutionId)).native();
            r.catalogWorkspaceId = "ws-" + std::to_string(i);
            r.repositoryRoot = fs::canonical(repo).native();
            r.createdAt = r.updatedAt = "2026-12-01T10:00:00.000Z";
            run(repo, {"worktree", "add", "-q", "-b", r.branch, r.worktreePath, base});
            if (!dr::save_defect_resolution(store, r)) throw std::runtime_error("record not saved");
            if (i == kResolutions) {
                for (int f = 0; f < 200; ++f)
                    write(fs::path(r.worktreePath) / "src" / ("file" + std::to_string(f) + ".txt"), "fixed\n", 40);
                diffed = r;
                continue;
            }
            write(fs::path(r.worktreePath) / "src" / ("file" + std::to_string(i) + ".txt"), "fixed\n", 40);
            run(r.worktreePath, {"commit", "-q", "-am", "fix"});
            records.push_back(r);
            groups.push_back(r.groupId);
        }
    }

    dr::CommandContext context() {
        local_execution::ExecutionControlPlane plane;
        plane.session = []() -> boost::asio::awaitable<std::optional<local_execution::SessionView>> {
            co_return local_execution::SessionView{base::SecureString("tok-1"), "device-1", "acct-1", "https://cp"};
        };
        return {runtime, [s = state] { return s; }, std::move(plane)};
    }
};

World& world() {
    static World instance;
    return instance;
}

void BM_StatusOf50ByHand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state)
        for (const auto& r : w.records) bench::defect_status_by_hand(w, r.worktreePath, r.branch);
}

void BM_StatusOf50Command(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto reply = w.runtime.block_on(dr::defect_resolution_status(w.context(), "proj-1", w.handle, w.groups));
        if (!reply || reply->find("\"ahead\":1") == std::string::npos) state.SkipWithError("no status");
        benchmark::DoNotOptimize(reply);
    }
}

// What the status command's broker step does under the lock: the context, the mapping
// and the 50 record reads.
void BM_StatusLockHold(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto guard = broker::lock_broker_state(*w.state);
        auto scope = dr::defect_resolution_scope(**guard, w.handle);
        local_execution::LocalStoreRecords store(*broker::record_store(**guard));
        auto found = dr::list_defect_resolutions(store, scope->accountRef, scope->deviceRef, w.handle, "proj-1", w.groups);
        if (!found || found->size() != w.records.size()) state.SkipWithError("records not read");
        benchmark::DoNotOptimize(found);
    }
}

void BM_DiffByHand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) bench::defect_diff_by_hand(w, w.diffed.worktreePath, w.diffed.baseCommit);
}

void BM_DiffCommand(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto reply = w.runtime.block_on(dr::diff_defect_resolution(w.context(), w.diffed.resolutionId));
        if (!reply) state.SkipWithError("no diff");
        benchmark::DoNotOptimize(reply);
    }
}

BENCHMARK(BM_StatusOf50ByHand)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_StatusOf50Command)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_StatusLockHold)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_DiffByHand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_DiffCommand)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_median_ratio("status of 50 resolutions / their git commands by hand", "BM_StatusOf50Command",
                                "BM_StatusOf50ByHand", "1.3");
    if (reporter.medians.contains("BM_StatusLockHold") && reporter.medians.contains("BM_StatusOf50Command"))
        std::printf("status lock hold: %.3f ms of the command's %.1f ms (git runs outside the lock)\n",
                    reporter.medians["BM_StatusLockHold"], reporter.medians["BM_StatusOf50Command"]);
    reporter.print_median_ratio("diff / git diff --numstat and git diff by hand", "BM_DiffCommand", "BM_DiffByHand",
                                "1.5");
    return 0;
}
