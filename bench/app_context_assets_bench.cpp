// fetch_asset of the largest embedded file against a bare one-shot brotli decode of the
// same stream into a buffer that already exists. Target: ratio <= 1.1.
#include "zorva/app_context/assets.hpp"
#include "zorva/app_context/front_end.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <brotli/decode.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const app_context::CompressedAsset& largest() {
    static const app_context::CompressedAsset* best = [] {
        const app_context::CompressedAsset* b = nullptr;
        for (const auto& a : app_context::front_end_assets.assets.slots)
            if (!b || a.decompressed_size > b->decompressed_size) b = &a;
        return b;
    }();
    return *best;
}

void BM_FetchAsset(benchmark::State& state) {
    app_context::AssetProvider provider(app_context::front_end_assets);
    const std::string path(largest().path);
    for (auto _ : state) {
        auto bytes = provider.fetch_asset(path);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest().decompressed_size));
}

void BM_BareBrotliDecompress(benchmark::State& state) {
    const auto& asset = largest();
    std::vector<std::uint8_t> out(asset.decompressed_size);
    for (auto _ : state) {
        std::size_t size = out.size();
        auto result = BrotliDecoderDecompress(asset.stream.size(), asset.stream.data(), &size, out.data());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * asset.decompressed_size));
}

// Many short repetitions, interleaved at random, so a neighbour's load spike hits both sides.
BENCHMARK(BM_FetchAsset)->MinTime(0.1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareBrotliDecompress)->MinTime(0.1)->Repetitions(15)->ReportAggregatesOnly(true);

// Keeps the median time of each benchmark so the ratio can be printed at the end.

}  // namespace

int main(int argc, char** argv) {
    initialize_interleaved(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double fetch = reporter.cpu_medians["BM_FetchAsset"];
    const double bare = reporter.cpu_medians["BM_BareBrotliDecompress"];
    if (fetch > 0 && bare > 0)
        std::printf("fetch_asset(%.*s, %zu -> %zu bytes) / bare BrotliDecoderDecompress: CPU-time ratio %.3f (target <= 1.1)\n",
                    static_cast<int>(largest().path.size()), largest().path.data(), largest().stream.size(),
                    largest().decompressed_size, fetch / bare);
    benchmark::Shutdown();
    return 0;
}
