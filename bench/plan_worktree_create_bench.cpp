// Plan-worktree creation and status against the git they stand on, measured alternately in
// one run: create_plan_worktree of a 20,000-file and of a 400,000-file repository against a
// bare `git worktree add` of the same commit, the status command's body (records under the
// lock, then change counts and current branch) against `git status` and
// `git symbolic-ref` run by hand in the same worktree, and on the large checkout
// worktree_change_counts against the bare `git status` it reads, and the removal of a plan
// worktree (clean check, git's removal, catalog row) against a bare
// `git worktree remove --force`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_repository.hpp"
#include "large_checkout_rounds.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/git/command.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "quenox/worktree-ops/provision.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/creation.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorva::plan_worktrees;
constexpr int kFiles = 20000;

// The benchmark repository's 400 files and FOLDERS folders of 100 more: 196 make the
// 20,000-file repository, the shared large checkout's 4,000 the 400,400-file one. SPLIT: the
// repository keeps a split index (core.splitIndex), so its index file counts only what
// changed since its shared part was written.
struct Fixture : bench::BenchRepository {
    fs::path root;
    std::string commit;
    PlanWorktreeRoot plan_root;
    base::Runtime runtime;
    std::shared_ptr<storage::LocalStore> store;
    broker::SharedBrokerState state;
    fs::path status_worktree;

    unsigned long files = 0;

    Fixture(const std::string& tag, int folders, bool split = false) : BenchRepository(tag) {
        root = dir;
        bench::fill_large_checkout(git, repo, folders);
        if (split) {
            run(repo, {"config", "core.splitIndex", "true"});
            run(repo, {"update-index", "--split-index"});
        }
        commit = head(repo);
        files = bench::index_entries(repo);
        // A split index counted by its own entries alone would leave the large rows the flat
        // deadline: the whole checkout is counted.
        if (split && files < static_cast<unsigned long>(folders) * bench::kLargeCheckoutFilesPerFolder) {
            std::fprintf(stderr, "the split index counts %lu entries\n", files);
            std::abort();
        }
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
        // The moved-aside checkouts go in parallel: the file system deletes one file at a time.
        std::vector<std::thread> removers;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "trash", ec))
            removers.emplace_back([path = entry.path()] {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            });
        for (auto& remover : removers) remover.join();
    }

    // Provisioning by the engine alone, with the options plan worktrees use, in a catalog
    // of its own.
    std::string provision(const std::string& slug) {
        if (!engine_db) {
            fs::create_directories(root / "engine");
            engine_db.emplace(quenox::open_workspace_db((root / "engine" / "quenox-workspaces.db").string()).value());
            project = quenox::create_project(*engine_db, "bench", repo.string(), "main").value();
        }
        const quenox::HostDerivedLocator locator(root / "engine");
        const fs::path path = quenox::workspace_worktree_path(root / "engine", project.id, slug);
        quenox::ProvisionRequest request{slug, slug, path, locator, std::nullopt};
        quenox::ProvisionOptions options;
        options.setup = quenox::SetupPolicy::Never;
        options.freshen = false;
        options.skip_include_copy = true;
        options.owner_reconciliation = true;
        auto row = runtime.block_on(quenox::provision_worktree(
            *engine_db, project, request, quenox::BranchSpec::new_branch("prov-" + slug, commit), std::move(options),
            &runtime));
        if (!row) {
            std::fprintf(stderr, "provisioning failed: %s\n", row.error().debug().c_str());
            std::abort();
        }
        return row->worktree_path;
    }
    std::optional<quenox::Db> engine_db;
    quenox::ProjectRow project;

    // The folder git keeps for the worktree at PATH, as its ".git" file names it.
    static fs::path git_folder_of(const fs::path& path) {
        std::ifstream in(path / ".git");
        std::string line;
        if (!std::getline(in, line) || !line.starts_with("gitdir: ")) {
            std::fprintf(stderr, "%s has no .git file\n", path.c_str());
            std::abort();
        }
        const fs::path named = line.substr(8);
        return named.is_absolute() ? named : path / named;
    }

    PlanWorktreeReservation create(const std::string& slug) {
        PlanWorktreeCreateRequest request{repo, "bench", "main", "Plan " + slug, "plan-" + slug, "vorlan/plan-" + slug,
                                          commit};
        auto made = runtime.block_on(create_plan_worktree(plan_root, request, &runtime));
        if (!made) {
            std::fprintf(stderr, "creation failed: %s\n", std::string(error_identifier(made.error())).c_str());
            std::abort();
        }
        // A made worktree is an ordinary one: no lock of the provisioning is left on it.
        if (fs::exists(git_folder_of(made->worktreePath) / "locked")) {
            std::fprintf(stderr, "creation left %s locked\n", made->worktreePath.c_str());
            std::abort();
        }
        return *made;
    }

};

Fixture& fixture() {
    static Fixture f("zorva-plan-create-bench", (kFiles - 400) / 100);
    return f;
}
Fixture& large_fixture() {
    static Fixture f("zorva-plan-create-large-bench", bench::kLargeCheckoutFolders);
    return f;
}
Fixture& split_fixture() {
    static Fixture f("zorva-plan-create-split-bench", bench::kLargeCheckoutFolders, true);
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

// The two sides of round ROUND, in turns first, so that drift in load hits both alike.
template <class A, class B>
void in_turns(int round, A&& a, B&& b) {
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// The figures of one checkout's rows.
struct Figures {
    std::vector<double> bare_add, provision, create, by_hand, status, bare_status, counts, bare_remove, removal;
};
Figures g_small, g_large, g_split;

// Drops a large worktree between rounds: moved aside, since deleting 400,000 files takes the
// file system minutes.
void drop_worktree(Fixture& f, const fs::path& path) { bench::discard_worktree(f.git, f.repo, path, f.root / "trash"); }

// The bare side of the creation rows: git's own add of a worktree on a new branch BRANCH at
// PATH, timed into FIGURES.
void time_bare_add(Fixture& f, Figures& g, const std::string& branch, const fs::path& path) {
    g.bare_add.push_back(
        seconds_of([&] { f.run(f.repo, {"worktree", "add", "-q", "-b", branch, path.string(), f.commit}); }));
}

// The status git gives of the measured worktree, as the status rows' bare sides ask it.
void git_status_by_hand(Fixture& f) {
    benchmark::DoNotOptimize(f.run(f.status_worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
}

void create_rounds(benchmark::State& state, Fixture& f, Figures& g) {
    int round = 0;
    for (auto _ : state) {
        const std::string n = std::to_string(round);
        auto bare = [&] {
            const fs::path path = f.root / ("bare-" + n);
            time_bare_add(f, g, "bare-" + n, path);
            f.run(f.repo, {"worktree", "remove", "--force", path.string()});
        };
        auto ours = [&] {
            PlanWorktreeReservation made;
            g.create.push_back(seconds_of([&] { made = f.create("c" + n); }));
            f.run(f.repo, {"worktree", "remove", "--force", made.worktreePath});
        };
        in_turns(round++, bare, ours);
    }
    state.counters["ratio"] = median(g.create) / median(g.bare_add);
}

void status_rounds(benchmark::State& state, Fixture& f, Figures& g) {
    int round = 0;
    for (auto _ : state) {
        auto by_hand = [&] {
            g.by_hand.push_back(seconds_of([&] {
                git_status_by_hand(f);
                benchmark::DoNotOptimize(f.run(f.status_worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"}));
            }));
        };
        auto ours = [&] {
            g.status.push_back(seconds_of([&] {
                auto reply = plan_worktree_status(*f.state, "plan-1");
                if (!reply || reply->json.find("\"modified\":20") == std::string::npos) std::abort();
                benchmark::DoNotOptimize(reply);
            }));
        };
        in_turns(round++, by_hand, ours);
    }
    state.counters["ratio"] = median(g.status) / median(g.by_hand);
}

void BM_CreateAgainstBareWorktreeAdd(benchmark::State& state) { create_rounds(state, fixture(), g_small); }
BENCHMARK(BM_CreateAgainstBareWorktreeAdd)->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_StatusAgainstGitByHand(benchmark::State& state) { status_rounds(state, fixture(), g_small); }
BENCHMARK(BM_StatusAgainstGitByHand)->Iterations(30)->Unit(benchmark::kMillisecond);

// The large checkout: a round takes minutes, so fewer rounds, and each times the bare add,
// the engine's provisioning and the plan-worktree creation, in turns first.
void large_create_rounds(benchmark::State& state, Fixture& f, Figures& g) {
    int round = 0;
    for (auto _ : state) {
        const std::string n = std::to_string(round);
        std::vector<std::function<void()>> sides = {
            [&] {
                const fs::path path = f.root / ("bare-" + n);
                time_bare_add(f, g, "bare-" + n, path);
                drop_worktree(f, path);
            },
            [&] {
                std::string path;
                g.provision.push_back(seconds_of([&] { path = f.provision("p" + n); }));
                drop_worktree(f, path);
            },
            [&] {
                PlanWorktreeReservation made;
                g.create.push_back(seconds_of([&] { made = f.create("c" + n); }));
                drop_worktree(f, made.worktreePath);
            },
        };
        std::rotate(sides.begin(), sides.begin() + round % 3, sides.end());
        for (auto& side : sides) side();
        ++round;
    }
    state.counters["provision_ratio"] = median(g.provision) / median(g.bare_add);
    state.counters["create_ratio"] = median(g.create) / median(g.bare_add);
}

void BM_LargeProvisionAndCreateAgainstBareWorktreeAdd(benchmark::State& state) {
    large_create_rounds(state, large_fixture(), g_large);
}
BENCHMARK(BM_LargeProvisionAndCreateAgainstBareWorktreeAdd)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same checkout with a split index: the deadlines grow with the entries of the shared
// index, as with a plain one.
void BM_LargeSplitIndexProvisionAndCreateAgainstBareWorktreeAdd(benchmark::State& state) {
    large_create_rounds(state, split_fixture(), g_split);
}
BENCHMARK(BM_LargeSplitIndexProvisionAndCreateAgainstBareWorktreeAdd)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LargeStatusAgainstGitByHand(benchmark::State& state) { status_rounds(state, large_fixture(), g_large); }
BENCHMARK(BM_LargeStatusAgainstGitByHand)->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_LargeChangeCountsAgainstBareStatus(benchmark::State& state) {
    auto& f = large_fixture();
    int round = 0;
    for (auto _ : state) {
        auto bare = [&] {
            g_large.bare_status.push_back(seconds_of([&] { git_status_by_hand(f); }));
        };
        auto ours = [&] {
            g_large.counts.push_back(seconds_of([&] {
                auto counts = worktree_change_counts(f.status_worktree);
                if (!counts || counts->modified != 20 || counts->untracked != 1) std::abort();
                benchmark::DoNotOptimize(counts);
            }));
        };
        in_turns(round++, bare, ours);
    }
    state.counters["ratio"] = median(g_large.counts) / median(g_large.bare_status);
}
BENCHMARK(BM_LargeChangeCountsAgainstBareStatus)->Iterations(7)->Unit(benchmark::kMillisecond);

// The files a checkout just wrote are flushed before its removal is timed: deleting 400,000
// files whose data is still being written back took 13 s in one round and 75 s in the next,
// whichever side it was, so each removal starts from the same state of the disk.
void settle_writes() { ::sync(); }

// Each round makes one worktree through the plan-worktree creation and one with a bare add,
// then times the removal of each: 400,000 files take the file system minutes to delete.
void BM_LargeRemovalAgainstBareWorktreeRemove(benchmark::State& state) {
    auto& f = large_fixture();
    int round = 0;
    for (auto _ : state) {
        const std::string n = std::to_string(round);
        auto bare = [&] {
            const fs::path path = f.root / ("bare-remove-" + n);
            f.run(f.repo, {"worktree", "add", "-q", "-b", "bare-remove-" + n, path.string(), f.commit});
            settle_writes();
            g_large.bare_remove.push_back(
                seconds_of([&] { f.run(f.repo, {"worktree", "remove", "--force", path.string()}); }));
        };
        auto ours = [&] {
            PlanWorktreeReservation made = f.create("r" + n);
            settle_writes();
            g_large.removal.push_back(seconds_of([&] {
                auto removed = remove_catalogued_worktree(f.plan_root, made.worktreePath, f.repo,
                                                          made.catalogWorkspaceId, RemovalMode::require_clean);
                if (!removed || fs::exists(made.worktreePath)) std::abort();
            }));
        };
        in_turns(round++, bare, ours);
    }
    state.counters["ratio"] = median(g_large.removal) / median(g_large.bare_remove);
}
BENCHMARK(BM_LargeRemovalAgainstBareWorktreeRemove)->Iterations(3)->Unit(benchmark::kMillisecond);

// Each round's seconds of the side measured into TIMES.
void print_rounds(const char* side, const std::vector<double>& times) {
    std::printf("  %s rounds (s):", side);
    for (double t : times) std::printf(" %.3f", t);
    std::printf("\n");
}

void print_rows(const Figures& g, unsigned long files) {
    if (!g.provision.empty())
        std::printf("provision of a %lu-file worktree: median %.1f ms, bare git worktree add %.1f ms, ratio %.3f "
                    "(target <= 1.3)\n",
                    files, median(g.provision) * 1e3, median(g.bare_add) * 1e3, median(g.provision) / median(g.bare_add));
    if (!g.create.empty())
        std::printf("create_plan_worktree of a %lu-file repository: median %.1f ms, bare git worktree add %.1f ms, "
                    "ratio %.3f (target <= 1.3)\n",
                    files, median(g.create) * 1e3, median(g.bare_add) * 1e3, median(g.create) / median(g.bare_add));
    if (!g.status.empty())
        std::printf("plan worktree status of a %lu-file worktree: median %.1f ms, git status + symbolic-ref by hand "
                    "%.1f ms, ratio %.3f (target <= %s)\n",
                    files, median(g.status) * 1e3, median(g.by_hand) * 1e3, median(g.status) / median(g.by_hand),
                    &g == &g_large ? "1.3" : "1.5");
    if (!g.counts.empty())
        std::printf("worktree_change_counts of a %lu-file worktree: median %.1f ms, bare git status %.1f ms, "
                    "ratio %.3f (target <= 1.3)\n",
                    files, median(g.counts) * 1e3, median(g.bare_status) * 1e3, median(g.counts) / median(g.bare_status));
    if (!g.removal.empty())
        std::printf("removal of a %lu-file plan worktree: median %.1f ms, bare git worktree remove --force %.1f ms, "
                    "ratio %.3f (target <= 1.3)\n",
                    files, median(g.removal) * 1e3, median(g.bare_remove) * 1e3,
                    median(g.removal) / median(g.bare_remove));
    if (files < 100000) return;  // the small rows' rounds are many and short
    for (const auto& [side, times] :
         {std::pair{"bare add", &g.bare_add}, std::pair{"provision", &g.provision}, std::pair{"create", &g.create},
          std::pair{"bare remove", &g.bare_remove}, std::pair{"removal", &g.removal}})
        if (!times->empty()) print_rounds(side, *times);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_small.create.empty() || !g_small.status.empty()) print_rows(g_small, fixture().files);
    if (!g_large.create.empty() || !g_large.status.empty() || !g_large.counts.empty() || !g_large.removal.empty())
        print_rows(g_large, large_fixture().files);
    if (!g_split.create.empty()) {
        std::printf("with a split index:\n");
        print_rows(g_split, split_fixture().files);
    }
    // Before the fixtures go: deleting their checkouts takes minutes.
    std::fflush(stdout);
    return 0;
}
