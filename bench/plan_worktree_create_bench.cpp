// Plan-worktree creation and status against the git they stand on, measured alternately in
// one run: create_plan_worktree of a 20,000-file repository against a bare
// `git worktree add` of the same commit, and the status command's body (records under the
// lock, then change counts and current branch) against `git status` and
// `git symbolic-ref` run by hand in the same worktree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorva/base/process.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/creation.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorva::plan_worktrees;
constexpr int kFiles = 20000;

struct Fixture {
    fs::path root, repo;
    std::string git, commit;
    PlanWorktreeRoot plan_root;
    base::Runtime runtime;
    std::shared_ptr<storage::LocalStore> store;
    broker::SharedBrokerState state;
    fs::path status_worktree;

    Fixture() {
        char pattern[] = "/tmp/zorva-plan-create-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        repo = root / "repo";
        fs::create_directories(repo);
        fs::create_directories(root / "home");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
        for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.invalid", 1);
        git = base::find_executable("git", std::getenv("PATH")).value().string();
        run(repo, {"init", "-q", "-b", "main"});
        for (int d = 0; d < kFiles / 100; ++d) {
            const fs::path folder = repo / ("d" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "file " << d << "/" << f << "\n";
        }
        run(repo, {"add", "-A"});
        run(repo, {"commit", "-q", "-m", "many files"});
        commit = run(repo, {"rev-parse", "HEAD"});
        plan_root = {root / "state", root / "worktrees"};

        // One ready plan worktree for the status side, with a few changes in it.
        auto made = create("status");
        status_worktree = made.worktreePath;
        for (int i = 0; i < 20; ++i) std::ofstream(status_worktree / "d0" / ("f" + std::to_string(i) + ".txt")) << "x\n";
        std::ofstream(status_worktree / "new.txt") << "new\n";
        fs::create_directories(root / "secrets");
        store = storage::new_local_store("bench", root / "store", platform::make_file_secret_backend(root / "secrets"));
        state = broker::new_broker_state(
            {std::make_shared<broker::LocalRecordStore>(store), nullptr, plan_root.catalog_base, broker::system_grant_clock()});
        {
            auto guard = state->lock();
            (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
        }
        PlanWorktreeRecordV1 record;
        record.planWorktreeId = "pwt_0123456789abcdef0123456789abcdef";
        record.accountRef = "acct-1";
        record.deviceRef = "device-1";
        record.repositoryHandleId = "repo-1";
        record.planId = "plan-1";
        record.label = "Plan plan-1";
        record.lifecycle = PlanWorktreeLifecycleState::ready;
        record.acceptedSource.acceptedRevisionId = "rev-1";
        record.acceptedSource.planWorkspaceId = "pws-1";
        record.acceptedSource.snapshotReference = "snap-1";
        record.acceptedSource.baselineCommit = commit;
        record.acceptedSource.baselineTree = std::string(40, '0');
        record.acceptedSource.acceptedAt = "2025-01-01T00:00:00.000Z";
        record.physical = {made.worktreePath, made.branch, made.baseCommit, made.catalogWorkspaceId, made.repositoryRoot};
        record.sourcePublication = SourcePublicationV1{std::string(kPublicationContract), "snap-1", "world-1",
                                                       "2025-01-01T00:00:01.000Z"};
        record.createdAt = "2025-01-01T00:00:00.000Z";
        record.updatedAt = "2025-01-01T00:00:01.000Z";
        LocalStoreRecords records(*store);
        if (!save_plan_worktree_record(records, record)) std::abort();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    PlanWorktreeReservation create(const std::string& slug) {
        PlanWorktreeCreateRequest request{repo, "bench", "main", "Plan " + slug, "plan-" + slug, "vorlan/plan-" + slug,
                                          commit};
        auto made = runtime.block_on(create_plan_worktree(plan_root, request, &runtime));
        if (!made) {
            std::fprintf(stderr, "creation failed: %s\n", std::string(error_identifier(made.error())).c_str());
            std::abort();
        }
        return *made;
    }

    std::string run(const fs::path& dir, std::vector<std::string> args) const {
        base::ProcessSpec spec;
        spec.program = git;
        spec.argv0 = "git";
        spec.args = std::move(args);
        spec.cwd = dir;
        auto result = base::run_process(spec);
        if (!result || !result->success()) std::abort();
        std::string out = result->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class F>
double seconds_of(F body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> g_bare_add, g_create, g_by_hand, g_status;

void BM_CreateAgainstBareWorktreeAdd(benchmark::State& state) {
    auto& f = fixture();
    int round = 0;
    for (auto _ : state) {
        const std::string n = std::to_string(round);
        auto bare = [&] {
            const fs::path path = f.root / ("bare-" + n);
            g_bare_add.push_back(
                seconds_of([&] { f.run(f.repo, {"worktree", "add", "-q", "-b", "bare-" + n, path.string(), f.commit}); }));
            f.run(f.repo, {"worktree", "remove", "--force", path.string()});
        };
        auto ours = [&] {
            PlanWorktreeReservation made;
            g_create.push_back(seconds_of([&] { made = f.create("c" + n); }));
            f.run(f.repo, {"worktree", "remove", "--force", made.worktreePath});
        };
        // Alternated, and in turns first, so drift in load hits both sides alike.
        if (round % 2 == 0) {
            bare();
            ours();
        } else {
            ours();
            bare();
        }
        ++round;
    }
    state.counters["ratio"] = median(g_create) / median(g_bare_add);
}
BENCHMARK(BM_CreateAgainstBareWorktreeAdd)->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_StatusAgainstGitByHand(benchmark::State& state) {
    auto& f = fixture();
    int round = 0;
    for (auto _ : state) {
        auto by_hand = [&] {
            g_by_hand.push_back(seconds_of([&] {
                benchmark::DoNotOptimize(
                    f.run(f.status_worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
                benchmark::DoNotOptimize(f.run(f.status_worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"}));
            }));
        };
        auto ours = [&] {
            g_status.push_back(seconds_of([&] {
                auto reply = plan_worktree_status(*f.state, "plan-1");
                if (!reply || reply->json.find("\"modified\":20") == std::string::npos) std::abort();
                benchmark::DoNotOptimize(reply);
            }));
        };
        if (round % 2 == 0) {
            by_hand();
            ours();
        } else {
            ours();
            by_hand();
        }
        ++round;
    }
    state.counters["ratio"] = median(g_status) / median(g_by_hand);
}
BENCHMARK(BM_StatusAgainstGitByHand)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_create.empty())
        std::printf("create_plan_worktree of a %d-file repository: median %.1f ms, bare git worktree add %.1f ms, "
                    "ratio %.3f (target <= 1.3)\n",
                    kFiles, median(g_create) * 1e3, median(g_bare_add) * 1e3, median(g_create) / median(g_bare_add));
    if (!g_status.empty())
        std::printf("plan worktree status: median %.1f ms, git status + symbolic-ref by hand %.1f ms, ratio %.3f "
                    "(target <= 1.5)\n",
                    median(g_status) * 1e3, median(g_by_hand) * 1e3, median(g_status) / median(g_by_hand));
    return 0;
}
