// One plan-source materialisation run (a 512 KiB request in, a 2 MiB reply out) through the
// sidecar host runner, against a bare spawn of the same fake host with two pipes, a write,
// a read of the reply into memory to its end and a wait, measured in the same run. The ratio is what the runner's
// checks, the hashed descriptor it runs, the pump, the group kill and the caps cost.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bare_spawn.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/sidecar_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace local_execution;

constexpr int kRounds = 20;
constexpr size_t kRequest = 524'288;
constexpr size_t kReply = 2'097'152;

const fs::path kHost = ZORVA_BENCH_FAKE_SIDECAR_HOST;

std::string request() {
    std::string head = std::string(R"({"contractVersion":")") + std::string(host_run_spec(HostRun::PlanSourceMaterialize).contract) +
                       R"(","requestId":"bench-1","pad":")";
    std::string tail = "\"}";
    return head + std::string(kRequest - head.size() - tail.size(), 'x') + tail;
}

double bare_seconds(const std::string& body) {
    std::string line = body + "\n";
    std::string flag(host_run_spec(HostRun::PlanSourceMaterialize).flag);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::string reply;  // kept, as any reader of the reply keeps it
        if (bench::bare_spawn_run(kHost.string(), flag, line, &reply) != kReply) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ours_seconds(const SidecarHostProgram& host, const std::string& body) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto reply = run_sidecar_host_once(host, HostRun::PlanSourceMaterialize, body);
        if (!reply || reply->size() != kReply) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MaterializeRun(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("zorva-sidecar-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path output = dir / "reply";
    std::ofstream(output) << R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"ready","snapshot":null,"capturedInputs":null,"reason":null})";
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "padded", 1);
    ::setenv("FAKE_SIDECAR_HOST_OUTPUT", output.c_str(), 1);
    ::setenv("FAKE_SIDECAR_HOST_PAD_TO", std::to_string(kReply).c_str(), 1);
    auto pinned = broker::pin_executable_open(kHost);
    if (!pinned) std::abort();
    SidecarHostProgram host{kHost, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
    std::string body = request();

    double bare = 0, ours = 0;
    for (auto _ : state) {
        // Interleaved halves so that drift in machine load hits both sides alike.
        bare += bare_seconds(body);
        ours += ours_seconds(host, body);
        bare += bare_seconds(body);
        ours += ours_seconds(host, body);
    }
    fs::remove_all(dir);
    double runs = static_cast<double>(state.iterations()) * 2 * kRounds;
    state.counters["bare_ms"] = bare / runs * 1e3;
    state.counters["runner_ms"] = ours / runs * 1e3;
    state.counters["ratio"] = ours / bare;
    std::printf("materialisation run (512 KiB in, 2 MiB out): runner %.2f ms, bare spawn and pipe %.2f ms, ratio %.3f "
                "(target <= 1.2)\n",
                ours / runs * 1e3, bare / runs * 1e3, ours / bare);
}
BENCHMARK(BM_MaterializeRun)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
