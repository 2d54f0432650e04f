// One run of the agent runtime's tool (the trivial fake: /bin/sh and a short script):
// run_daemon_command, which locates nothing but rebuilds the environment, sends stdin and
// stderr to /dev/null, pumps stdout and reaps, against a bare posix_spawn of the same
// script with the same streams, a read loop and waitpid, measured in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "support/fake_tirzo_cli.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

extern char** environ;

namespace {

constexpr int kRounds = 25;
constexpr const char* kReply = R"({"ok":true,"claude":{"signedIn":true},"codex":{"signedIn":null}})";

double bare_seconds(const tirzo_daemon::DaemonCommand& command) {
    std::vector<std::string> strings{command.program.native()};
    strings.insert(strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    char buffer[65536];
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out != kReply) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ours_seconds(const tirzo_daemon::DaemonCommand& command) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto out = tirzo_daemon::run_daemon_command(command);
        if (!out || *out != kReply) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DaemonCommandRun(benchmark::State& state) {
    support::FakeTirzoCli fake(false);
    support::TempDir home;
    fake.install_for_user(home.path());
    fake.script("own-sign-in-status", kReply);
    auto command = tirzo_daemon::daemon_provider_command(home.path(), "own-sign-in-status", std::nullopt);
    if (!command) std::abort();
    double bare = 0, ours = 0;
    for (auto _ : state) {
        // Interleaved halves so that drift in machine load hits both sides alike.
        bare += bare_seconds(*command);
        ours += ours_seconds(*command);
        bare += bare_seconds(*command);
        ours += ours_seconds(*command);
    }
    double runs = static_cast<double>(state.iterations()) * 2 * kRounds;
    state.counters["bare_us"] = bare / runs * 1e6;
    state.counters["run_daemon_command_us"] = ours / runs * 1e6;
    state.counters["ratio"] = ours / bare;
    std::printf("tool run: run_daemon_command %.1f us, bare posix_spawn+read+waitpid %.1f us, ratio %.3f "
                "(target <= 1.2)\n",
                ours / runs * 1e6, bare / runs * 1e6, ours / bare);
}
BENCHMARK(BM_DaemonCommandRun)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
