// Our strict reader against nlohmann's own DOM parse of the same ~1 MiB text, in one run.
// The strict reader does more (order, duplicate and depth checks, number kinds and text);
// it should cost no more than 1.5 times nlohmann's parse.
#include "zorva/base/json.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

// A document shaped like our stored state: records with identifiers, texts (some with
// escapes and non-ASCII), integers, floats, flags, nulls and nested lists.
std::string make_document(std::size_t target_bytes) {
    // The fixed seed gives the same document in every run, so timings from different runs can be
    // compared.
    std::mt19937_64 rng(42);
    auto hex = [&](int n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < n; ++i) s += digits[rng() % 16];
        return s;
    };
    // The tab and the quotation mark have to be escaped in JSON, and the accented and Japanese
    // words are multi-byte UTF-8, so the readers and writers cannot stay on a plain ASCII path.
    const char* words[] = {"lane", "receipt", "worktree", "settle", "résumé", "agent", "plan", "tab\there",
                           "quote\"d", "path/to/file.cpp", "naïve", "日本語"};
    auto text = [&](int count) {
        std::string s;
        for (int i = 0; i < count; ++i) {
            if (i) s += ' ';
            s += words[rng() % std::size(words)];
        }
        return s;
    };
    base::json::Writer w;
    w.begin_object().member("version", 3).member("generatedAt", "2024-05-01T12:00:00.000Z").key("records").begin_array();
    // The size is checked only between records, so the text ends at the first record boundary at
    // or past the target, plus the closing brackets.
    while (w.text().size() < target_bytes) {
        // Chained calls evaluate their arguments from left to right since C++17, so the random
        // draws happen in field order. Moving, adding or removing a field that draws changes all
        // the values after it.
        w.begin_object()
            .member("id", "lrx_" + hex(32))
            .member("revision", std::uint64_t(rng() % 100000))
            .member("delta", -std::int64_t(rng() % 5000))
            .member("score", double(rng() % 100000) / 1000.0)
            .member("ratio", double(rng() % 1000) * 1e-7)
            .member("title", text(4))
            .member("description", text(12))
            .member("resolved", rng() % 2 == 0)
            .key("reviewId");
        // About one record in three gets a null here, so the field changes type from record to
        // record.
        if (rng() % 3 == 0)
            w.null();
        else
            w.value("prs_" + hex(32));
        w.key("tags").begin_array();
        // n is drawn once in the initialiser and lies between 0 and 4, so empty lists occur too.
        // Drawing it in the condition would change the limit on each step.
        for (int i = 0, n = int(rng() % 5); i < n; ++i) w.value(words[rng() % std::size(words)]);
        w.end_array();
        w.key("history").begin_array();
        // Between 0 and 3 entries, by the same single draw.
        for (int i = 0, n = int(rng() % 4); i < n; ++i)
            w.begin_object().member("at", std::uint64_t(1700000000 + rng() % 1000000)).member("kind", "settled").member("ok", true).end_object();
        w.end_array();
        w.key("scope").begin_object().member("project", "pd_" + hex(32)).member("device", "device_" + hex(32)).end_object();
        w.end_object();
    }
    w.end_array().end_object();
    return std::move(w).take();
}

const std::string& document() {
    // Built on the first call and shared by reference. main() prints its size before the
    // benchmarks run, so its construction falls outside their timings.
    static const std::string doc = make_document(1 << 20);
    return doc;
}

void BM_StrictParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = base::json::parse(doc);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    // Iterations times document size lets the library report a throughput beside the time.
    state.SetBytesProcessed(std::int64_t(state.iterations() * doc.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        // This overload throws on bad input instead of returning an error, so there is no result
        // to check as in BM_StrictParse.
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * doc.size()));
}

void BM_CompactWrite(benchmark::State& state) {
    // Parsed once ahead of the loop, so only the writing is timed. The other two writing
    // benchmarks do the same, each with its own library's value.
    auto v = *base::json::parse(document());
    for (auto _ : state) benchmark::DoNotOptimize(base::json::write(v));
}

void BM_NlohmannDump(benchmark::State& state) {
    auto v = nlohmann::json::parse(document());
    for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}

void BM_CanonicalWrite(benchmark::State& state) {
    auto v = *base::json::parse(document());
    // Canonical mode is timed for its own sake: main() prints no ratio for it.
    for (auto _ : state) benchmark::DoNotOptimize(base::json::write(v, base::json::Mode::Canonical));
}

BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalWrite)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration so the ratios can be printed at the end.

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("document: %zu bytes\n", document().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        // A benchmark filter can leave out either side, and then the pair is passed over. The test
        // comes first because operator[] would insert a zero time for a missing name.
        if (!reporter.times.count(ours) || !reporter.times.count(theirs)) return;
        std::printf("ratio %s / %s = %.2f\n", ours, theirs, reporter.times[ours] / reporter.times[theirs]);
    };
    // The strict reader's time is the numerator, so 6 ms against 4 ms prints 1.50 and a value
    // below 1 means ours is faster.
    ratio("BM_StrictParse", "BM_NlohmannParse");
    ratio("BM_CompactWrite", "BM_NlohmannDump");
    benchmark::Shutdown();
    return 0;
}
