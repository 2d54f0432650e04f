// The headless command round trip of the real binary against the floor of any line-based
// pipe protocol (a line echoed by `cat`), and start-up to the first loaded page under Xvfb.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string pending;

    static Child start(std::vector<std::string> argv, std::vector<std::string> env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, null, 2);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        Child child;
        if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(null);
        child.in = in[1];
        child.out = out[0];
        return child;
    }

    void write_line(const std::string& line) {
        if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }

    std::string read_line() {
        char buffer[4096];
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) std::abort();
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

    void finish() {
        ::close(in);
        int status;
        ::waitpid(pid, &status, 0);
        ::close(out);
    }
};

std::vector<std::string> app_env(const std::filesystem::path& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin"};
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

std::filesystem::path fresh_home(const char* tag) {
    auto home = std::filesystem::temp_directory_path() / (std::string("zorva-bench-") + tag + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    return home;
}

const std::string kCall =
    R"({"id":1,"cmd":"zorva_render_failure_log","args":{"request":{"name":"vorlan_zorva_bench","message":"m","componentStack":""}}})"
    "\n";

double g_app_ns = 0, g_cat_ns = 0;

void BM_HeadlessRenderFailureRoundTrip(benchmark::State& state) {
    auto home = fresh_home("rt");
    Child app = Child::start({ZORVA_APP_BINARY}, app_env(home, {"VORLAN_ZORVA_SHELL=headless"}));
    for (auto _ : state) {
        app.write_line(kCall);
        benchmark::DoNotOptimize(app.read_line());
    }
    app.finish();
    std::filesystem::remove_all(home);
}

void BM_CatEchoRoundTrip(benchmark::State& state) {
    Child cat = Child::start({"cat"}, {"PATH=/usr/bin:/bin"});
    for (auto _ : state) {
        cat.write_line(kCall);
        benchmark::DoNotOptimize(cat.read_line());
    }
    cat.finish();
}

BENCHMARK(BM_HeadlessRenderFailureRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_CatEchoRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Spawn to "load finished" of the main page, on a private Xvfb; the median of five runs.
void startup_to_first_page() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        std::printf("start-up to first page: Xvfb not installed, skipped\n");
        return;
    }
    std::string display = ":" + std::to_string(90 + ::getpid() % 100);
    pid_t xvfb = -1;
    std::vector<std::string> xargs = {"Xvfb", display, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : xargs) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        auto home = fresh_home("gui");
        auto prefix = (home / "probe").string();
        int64_t started = monotonic_us();
        Child app = Child::start({ZORVA_APP_BINARY}, app_env(home, {"VORLAN_ZORVA_SHELL=gtk", "DISPLAY=" + display,
                                                                    "VORLAN_ZORVA_TEST_PROBE=" + prefix}));
        app.finish();
        std::ifstream loaded(prefix + ".loaded");
        int64_t at = 0;
        if (loaded >> at && at > started) ms.push_back((at - started) / 1000.0);
        std::filesystem::remove_all(home);
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    if (ms.empty()) {
        std::printf("start-up to first page: no run reported a loaded page\n");
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("start-up to first page loaded (Xvfb): median %.1f ms of %zu runs (min %.1f, max %.1f)\n",
                ms[ms.size() / 2], ms.size(), ms.front(), ms.back());
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name != "median") continue;
            double ns = run.GetAdjustedRealTime();
            if (run.benchmark_name().find("Headless") != std::string::npos) g_app_ns = ns;
            if (run.benchmark_name().find("Cat") != std::string::npos) g_cat_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_app_ns > 0 && g_cat_ns > 0)
        std::printf("headless round trip: median %.1f us; cat echo: median %.1f us; ratio %.2f\n", g_app_ns / 1000,
                    g_cat_ns / 1000, g_app_ns / g_cat_ns);
    startup_to_first_page();
    benchmark::Shutdown();
}
