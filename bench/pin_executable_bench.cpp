// pin_executable of a 64 MiB file against `sha256sum` of the same file (both wall-clock
// time, page cache warm). Target: ratio <= 1.1.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zorva/base/process.hpp"
#include "zorva/broker/executable_pin.hpp"

namespace {

namespace fs = std::filesystem;

// The static's initialiser writes the file on the first call and later calls only return its path,
// so main calls this before the rows run to keep the writing out of them.
const fs::path& sample() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("zorva-pin-bench-" + std::to_string(::getpid()));
        std::ofstream out(p, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The multiplication binds before the shift and the cast keeps the low byte: i = 1 gives
        // 2654435761 >> 13 = 324027, whose low byte is 187.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (int i = 0; i < 64; ++i) {
            // 64 blocks of 1 MiB make the 64 << 20 bytes that both rows report; the changed first
            // byte keeps the blocks from being identical.
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return p;
    }();
    return path;
}

void BM_PinExecutable(benchmark::State& state) {
    for (auto _ : state) {
        auto pin = broker::pin_executable(sample());
        if (!pin) state.SkipWithError("pin refused");
        benchmark::DoNotOptimize(pin);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}

void BM_Sha256sum(benchmark::State& state) {
    auto program = base::find_executable("sha256sum", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    if (!program) {
        state.SkipWithError("no sha256sum");
        return;
    }
    base::ProcessSpec spec;
    // Finding the program and filling the spec stay outside the loop, while starting the process
    // is timed with each run of the tool.
    spec.program = program->string();
    spec.args = {sample().string()};
    for (auto _ : state) {
        auto result = base::run_process(spec);
        if (!result || !result->success()) state.SkipWithError("sha256sum failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}

// Wall-clock time is needed because sha256sum works in a child process, whose CPU time the
// benchmark thread's own clock leaves out.
BENCHMARK(BM_PinExecutable)->UseRealTime()->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256sum)->UseRealTime()->MinTime(0.2)->Repetitions(9)->ReportAggregatesOnly(true);


}  // namespace

int main(int argc, char** argv) {
    initialize_interleaved(argc, argv);
    (void)sample();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double pin = reporter.medians["BM_PinExecutable"];
    const double tool = reporter.medians["BM_Sha256sum"];
    if (pin > 0 && tool > 0)
        std::printf("pin_executable(64 MiB) / sha256sum(64 MiB): wall-time ratio %.3f (target <= 1.1)\n", pin / tool);
    std::error_code ec;
    // With the error_code overload a failed removal does not throw, and the exit code stays 0.
    fs::remove(sample(), ec);
    benchmark::Shutdown();
    return 0;
}
