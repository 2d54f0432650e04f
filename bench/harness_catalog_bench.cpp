// The harness catalog over 62 agents of 8 MiB each (every file is read three times: its
// verification under the lock, the re-hash outside it, the verification for its row)
// against `sha256sum` of the same files three times (wall-clock time, page cache warm).
// Target: ratio <= 1.2. Also reports the share of the catalog's time spent under the
// broker lock.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "zorva/base/process.hpp"
#include "zorva/providers/harness_catalog.hpp"

namespace {

namespace fs = std::filesystem;
// Writes one set of agent files, registers each with a harness kind, and times the catalog and an
// external sha256sum over them. Both benchmarks take the files from world(), which builds them
// once, and main() calls it before the first timing. The reporter compares the medians of the two,
// so both sides have to read the same bytes. Afterwards locked_share() runs the catalog three more
// times with a phase callback that splits each run at the points where the lock is released and
// taken again.
constexpr int kAgents = 62;
// 8 << 20 is 8,388,608 bytes, so the 62 files need 496 MiB of temporary disk space and as much
// page cache to stay warm.
constexpr size_t kFileBytes = size_t{8} << 20;

struct World {
    // The process id keeps two runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("zorva-catalog-bench-" + std::to_string(::getpid()));
    std::vector<fs::path> files;
    broker::SharedBrokerState state;

    World() {
        fs::create_directories(dir);
        std::vector<char> block(kFileBytes);
        // The product is shifted before the cast, so each byte holds bits 13 to 20 of it: index 0
        // gives 0 and index 1 gives 187. The block is filled once, and the loop below changes only
        // its first five bytes.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        auto registry = std::make_shared<providers::AgentRegistry>();
        for (int n = 0; n < kAgents; ++n) {
            fs::path path = dir / ("agent-" + std::to_string(n));
            // The first four bytes are the ELF magic, and the fifth holds n, so no two files have
            // the same content or digest.
            block[0] = 0x7F, block[1] = 'E', block[2] = 'L', block[3] = 'F', block[4] = static_cast<char>(n);
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its path is registered.
            std::ofstream(path, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
            files.push_back(path);
            std::string id = "agent-" + std::to_string(n);
            (void)providers::register_user_executable(*registry, {id, "byo_approved", std::nullopt, path.native(), {}});
            (void)providers::associate_harness_kind(*registry, id, providers::ExternalHarnessKind::Claude);
        }
        state = broker::new_broker_state(
            {std::make_shared<broker::UnopenedStore>("bench", dir / "state"), registry, dir, broker::system_grant_clock()});
        (*state->lock())->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
    }
    ~World() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_HarnessCatalog(benchmark::State& state) {
    for (auto _ : state) {
        auto rows = providers::harness_catalog(*world().state);
        // A catalog that left agents out would look faster than it is, so a run counts only with a
        // row for all 62.
        if (!rows || rows->rows.size() != kAgents) state.SkipWithError("catalog failed");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_Sha256sumThreeTimes(benchmark::State& state) {
    auto program = base::find_executable("sha256sum", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    if (!program) {
        state.SkipWithError("no sha256sum");
        return;
    }
    base::ProcessSpec spec;
    spec.program = program->string();
    // All 62 paths go into one command line, so an iteration starts three processes and not 186.
    for (const fs::path& file : world().files) spec.args.push_back(file.string());
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            auto result = base::run_process(spec);
            if (!result || !result->success()) state.SkipWithError("sha256sum failed");
            benchmark::DoNotOptimize(result);
        }
    }
}

// Wall-clock time is needed because sha256sum hashes in a child process, whose CPU time would not
// count as this process's own.
BENCHMARK(BM_HarnessCatalog)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256sumThreeTimes)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// The share of one catalog's wall time during which it held the broker lock.
double locked_share() {
    using Clock = std::chrono::steady_clock;
    double locked = 0, total = 0;
    for (int run = 0; run < 3; ++run) {
        Clock::time_point start = Clock::now(), unlocked, rehashed;
        (void)providers::harness_catalog(*world().state, [&](providers::CatalogPhase phase) {
            (phase == providers::CatalogPhase::Unlocked ? unlocked : rehashed) = Clock::now();
        });
        Clock::time_point end = Clock::now();
        // Locked time is the stretch before the unlock plus the stretch after the re-hash. With
        // the unlock at 10 ms, the re-hash done at 90 ms and the end at 100 ms, that is 20 of 100
        // ms, a share of 0.2.
        locked += std::chrono::duration<double>((unlocked - start) + (end - rehashed)).count();
        total += std::chrono::duration<double>(end - start).count();
    }
    return locked / total;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)world();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_median_ratio("harness catalog (62 x 8 MiB) / sha256sum x3: wall-time ratio", "BM_HarnessCatalog",
                                "BM_Sha256sumThreeTimes", "1.2");
    std::printf("share of the catalog's time under the broker lock: %.3f\n", locked_share());
    benchmark::Shutdown();
    return 0;
}
