// Lane evidence: the evidence digest of a 32 MiB turn against SHA-256 of the same canonical
// bytes, and the worktree delta capture of 400 changed files against the git commands and
// sha256sum run by hand. Each pair runs in one process, in many short repetitions interleaved
// at random, so that the drift of a busy or virtual machine hits both sides alike; the ratios
// of their medians print at the end.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_repository.hpp"
#include "ratio_reporter.hpp"
#include "zorva/lane_receipts/digest.hpp"
#include "zorva/tirzo_lanes/capture.hpp"

namespace fs = std::filesystem;
namespace bj = base::json;

namespace {

// A turn as an agent writes one: messages with prose, code with escapes, tool calls with
// numbers; 32 MiB of canonical text in all.
struct Turn {
    std::vector<bj::Value> items;
    std::string canonical;  // the evidence digest's whole input
    std::string diff_digest = lane_receipts::worktree_diff_digest("", {});

    Turn() {
        std::string prose;
        while (prose.size() < 3000) prose += "The agent reads the failing test, then changes the parser. ";
        std::string code;
        while (code.size() < 3000) code += "    if (value < 0) { return parse_error(\"negative value\"); }\n\tnext();\n";
        std::size_t size = 0;
        for (int i = 0; size < (std::size_t{32} << 20) - 8192; ++i) {
            bj::Value item = bj::object({{"type", i % 3 == 0 ? "assistant_message" : i % 3 == 1 ? "tool_output" : "tool_call"},
                                         {"id", "item-" + std::to_string(i)},
                                         {"text", i % 3 == 1 ? code : prose},
                                         {"tokens", bj::object({{"in", i * 17}, {"out", 1.5 * i}})}});
            size += lane_receipts::canonical_json(item).size() + 1;
            items.push_back(std::move(item));
        }
        bj::Value whole = bj::array({std::string(lane_receipts::kLaneEvidenceDomain), "turn-1", bj::Value(bj::Value::Array(items)),
                                     diff_digest});
        canonical = lane_receipts::canonical_json(whole);
    }
};

Turn& turn() {
    static Turn instance;
    return instance;
}

void BM_Sha256OfCanonicalBytes(benchmark::State& state) {
    const std::string& bytes = turn().canonical;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_LaneEvidenceDigest(benchmark::State& state) {
    Turn& t = turn();
    std::string expected = base::digest_text(base::sha256(t.canonical));
    for (auto _ : state) {
        std::string digest = lane_receipts::lane_evidence_digest("turn-1", t.items, t.diff_digest);
        if (digest != expected) state.SkipWithError("digest differs from the canonical bytes'");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.canonical.size()));
}

bench::ChangedWorktree& worktree() {
    static bench::ChangedWorktree instance("zorva-lanes-bench");
    return instance;
}

void BM_CaptureByHand(benchmark::State& state) {
    auto& w = worktree();
    for (auto _ : state) w.read_changes_by_hand();
}

void BM_CaptureWorktreeDelta(benchmark::State& state) {
    auto& w = worktree();
    for (auto _ : state) {
        auto digest = tirzo_lanes::capture_worktree_delta(w.repo);
        if (!digest) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(digest);
    }
}

BENCHMARK(BM_Sha256OfCanonicalBytes)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_LaneEvidenceDigest)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_CaptureByHand)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_CaptureWorktreeDelta)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return run_printing_ratios(argc, argv,
                               {{"lane_evidence_digest / SHA-256 of its canonical bytes", "BM_LaneEvidenceDigest",
                                 "BM_Sha256OfCanonicalBytes", "1.3"},
                                {"capture_worktree_delta / its git commands and sha256sum by hand",
                                 "BM_CaptureWorktreeDelta", "BM_CaptureByHand", "1.3"}},
                               /*interleaved=*/true);
}
