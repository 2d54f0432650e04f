// The system map, measured as ratios in one run:
// - one host run with a 2 MiB projection (request written, reply read, parsed, its
//   projection read and searched) against a bare spawn of the same stand-in host with two
//   pipes, the request written and the output read and dropped, and a wait;
// - the accepted planning evidence over a 700 KiB conversation state (base64 decoded, read
//   strictly, checked against record and binding) against nlohmann's DOM parse of the text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bare_spawn.hpp"
#include "providers/accepted_conversation.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/providers/system_map.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace system_map_test;

// Repeats inside each timed call. Every benchmark iteration times both sides twice, so the per-run
// averages divide by iterations * 2 * kRounds.
constexpr int kRounds = 20;
const fs::path kHost = ZORVA_BENCH_FAKE_SIDECAR_HOST;

providers::AcceptedPlanIdentity identity() { return {"acct-1", "repo_1", "pws_1", "rev_1", "2026-01-02T00:00:00.000Z"}; }

// Fixed evidence that goes into the request of both sides. The JSON literals are parsed with
// value(), so they must stay well formed.
providers::AcceptedPlanningEvidence evidence() {
    providers::AcceptedPlanningEvidence e;
    e.draftFingerprint = digest('d');
    e.planningEvidenceFingerprint = digest('e');
    e.draft = json::parse(R"({"title":"bench","steps":[{"b":2,"a":1}]})").value();
    e.planningEvidence = json::parse(R"({"basis":"snapshot","world":{"repositoryWorldModelId":"wm_1"}})").value();
    return e;
}

// Total seconds for kRounds bare spawns, not the mean. The host picks its scenario from the
// environment, so BM_SystemMapRun sets the variables before the first call; a reply under
// 2,000,000 bytes aborts the run, since a short one would make the comparison meaningless.
double bare_seconds(const std::string& line) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        if (bench::bare_spawn_run(kHost.string(), "--local-system-map", line) < 2'000'000) std::abort();  // dropped
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The counterpart of bare_seconds, with the same number of rounds and the same size floor.
// Building the identity falls inside the timed part.
double ours_seconds(const local_execution::SidecarHostProgram& host, const providers::AcceptedPlanningEvidence& e) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto projection = providers::run_system_map_host(host, "/bench/repository", identity(), e);
        if (!projection || projection->size() < 2'000'000) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SystemMapRun(benchmark::State& state) {
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "selection", 1);
    // The whole reply just within the 2 MiB cap.
    ::setenv("FAKE_SIDECAR_HOST_PROJECTION_PAD", std::to_string(2'097'152 - 1'024).c_str(), 1);
    // The executable is opened once, before any timing, and its descriptor is shared through the
    // host value for all rounds, so the cost of pinning is in neither total.
    auto pinned = broker::pin_executable_open(kHost);
    if (!pinned) std::abort();
    local_execution::SidecarHostProgram host{kHost, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
    providers::AcceptedPlanningEvidence e = evidence();
    // The bare side writes these bytes itself, so the closing newline is added here; the call to
    // run_sidecar_host_once below passes the same request without one.
    std::string line = providers::write_accepted_plan_host_request(providers::accepted_plan_host_request(
                           "zorva-local-system-map-host.v1", "/bench/repository", identity(), e)).value() +
                       "\n";
    double bare = 0, ours = 0;
    // The sides alternate as bare, ours, bare, ours, so a slow drift in machine load falls on both
    // totals.
    for (auto _ : state) {
        bare += bare_seconds(line);
        ours += ours_seconds(host, e);
        bare += bare_seconds(line);
        ours += ours_seconds(host, e);
    }
    // With 3 iterations this is 3 * 2 * 20 = 120 runs per side.
    double runs = static_cast<double>(state.iterations()) * 2 * kRounds;
    // Both totals cover the same number of runs, so the count cancels out and the totals can be
    // divided directly.
    state.counters["ratio"] = ours / bare;
    // Of the difference, what judging the captured reply takes.
    auto request = providers::accepted_plan_host_request("zorva-local-system-map-host.v1", "/bench/repository",
                                                         identity(), e);
    // One reply is captured outside the timing and then judged kRounds times, which separates the
    // cost of judging from that of spawning and piping.
    auto captured = local_execution::run_sidecar_host_once(host, local_execution::HostRun::SystemMap,
                                                           providers::write_accepted_plan_host_request(request).value());
    if (!captured) std::abort();
    auto judged_from = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        if (!providers::accept_system_map_reply(*captured, request)) std::abort();
    // Already divided by kRounds, so the printout only scales it to milliseconds, while ours and
    // bare are still totals there.
    double judging = std::chrono::duration<double>(std::chrono::steady_clock::now() - judged_from).count() / kRounds;
    std::printf("system map run (2 MiB projection): ours %.2f ms (judging the reply %.2f ms), bare spawn %.2f ms, "
                "ratio %.3f (target <= 1.3)\n",
                ours / runs * 1e3, judging * 1e3, bare / runs * 1e3, ours / bare);
}
BENCHMARK(BM_SystemMapRun)->Iterations(3)->Unit(benchmark::kMillisecond);

// A state of about 700 KiB: settled turns of text and numbers, one draft, its binding.
Accepted& accepted_state() {
    // Built on the first call and reused afterwards. BM_AcceptedEvidence makes that call ahead of
    // its timed loop.
    static Accepted a = [] {
        Accepted built(R"({"basis":"snapshot","world":{"repositoryWorldModelId":"wm_1","files":[1,2.5,"x"]}})");
        std::string turns = "[";
        // Stops at the first turn that brings the text to 716,800 bytes or more, so the array
        // overshoots by less than one turn. The comma goes before every turn but the first.
        for (int i = 0; turns.size() < 700 * 1024; ++i)
            turns += (i ? "," : "") + std::string(R"({"role":"user","cursor":)") + std::to_string(i) +
                     R"(,"score":0.25,"text":"Please split the parser into a lexer and a reader, and keep \"quotes\" intact.","tags":["a","b"]})";
        built.doc.settledTurns = turns + "]";
        // Comes after the turns are in place: the measured call takes the record and the binding,
        // not the document itself.
        built.seal();
        return built;
    }();
    return a;
}

void BM_AcceptedEvidence(benchmark::State& state) {
    Accepted& a = accepted_state();
    // Copied out once, so the DOM side is timed on parsing alone, starting from plain text.
    const std::string text = a.doc.text();
    double dom = 0, ours = 0;
    // Runs one side kRounds times and returns the total seconds.
    auto time = [](auto&& work) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto run_dom = [&] {
        auto parsed = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    };
    // A refusal aborts, so a rejected state can't pass for a fast one.
    auto run_ours = [&] {
        auto e = providers::accepted_planning_evidence(a.record, a.bind.binding());
        if (!e) std::abort();
        benchmark::DoNotOptimize(e);
    };
    for (auto _ : state) {
        dom += time(run_dom);
        ours += time(run_ours);
        dom += time(run_dom);
        ours += time(run_ours);
    }
    // With 5 iterations this is 5 * 2 * 20 = 200 runs per side.
    double runs = static_cast<double>(state.iterations()) * 2 * kRounds;
    state.counters["ratio"] = ours / dom;
    std::printf("accepted planning evidence (%zu KiB state): ours %.3f ms, nlohmann DOM parse %.3f ms, ratio %.3f "
                "(target <= 1.5)\n",
                text.size() / 1024, ours / runs * 1e3, dom / runs * 1e3, ours / dom);
}
BENCHMARK(BM_AcceptedEvidence)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmark bodies print their own ratios, so the stock main is enough.
BENCHMARK_MAIN();
