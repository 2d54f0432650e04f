// One plan-source materialisation run (a 512 KiB request in, a 2 MiB reply out) through the
// sidecar host runner, against a bare spawn of the same fake host with two pipes, a write,
// a read of the reply into memory to its end and a wait, measured in the same run. The ratio is what the runner's
// checks, the hashed descriptor it runs, the pump, the group kill and the caps cost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/sidecar_host.hpp"

extern char** environ;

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

void write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<size_t>(n);
    }
}

double bare_seconds(const std::string& body) {
    std::string line = body + "\n";
    std::string flag(host_run_spec(HostRun::PlanSourceMaterialize).flag);
    std::string program = kHost.string();
    char* argv[] = {program.data(), flag.data(), nullptr};
    std::vector<char> buffer(64 * 1024);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        write_all(in[1], line);  // the host reads all of its input before it answers
        ::close(in[1]);
        std::string reply;  // kept, as any reader of the reply keeps it
        for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) reply.append(buffer.data(), static_cast<size_t>(n));
        ::close(out[0]);
        if (reply.size() != kReply) std::abort();
        int status = 0;
        ::waitpid(pid, &status, 0);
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
