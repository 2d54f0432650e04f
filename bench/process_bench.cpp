// Spawning and reaping /bin/true: run_process against a bare posix_spawn + waitpid loop,
// measured in the same run. The ratio is what our pipes, pump and environment cost.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "zorva/base/process.hpp"

extern char** environ;

namespace {

constexpr int kRounds = 400;

double bare_seconds() {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ours_seconds() {
    base::ProcessSpec spec;
    spec.program = "/bin/true";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto result = base::run_process(spec);
        if (!result || !result->success()) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SpawnAndReap(benchmark::State& state) {
    double bare = 0, ours = 0;
    for (auto _ : state) {
        // Interleaved halves so that drift in machine load hits both sides alike.
        bare += bare_seconds();
        ours += ours_seconds();
        bare += bare_seconds();
        ours += ours_seconds();
    }
    double runs = static_cast<double>(state.iterations()) * 2 * kRounds;
    state.counters["bare_us"] = bare / runs * 1e6;
    state.counters["run_process_us"] = ours / runs * 1e6;
    state.counters["ratio"] = ours / bare;
    std::printf("process spawn+reap: run_process %.1f us, bare posix_spawn %.1f us, ratio %.3f (target <= 1.2)\n",
                ours / runs * 1e6, bare / runs * 1e6, ours / bare);
}
BENCHMARK(BM_SpawnAndReap)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
