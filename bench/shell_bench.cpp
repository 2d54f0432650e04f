// The headless command round trip of the real binary against the floor of any line-based
// pipe protocol (a line echoed by `cat`), and start-up to the first loaded page under Xvfb.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Ends the benchmark with the reason, never silently.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "shell_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string pending;
    std::filesystem::path err_file;  // where its stderr goes, shown when it fails

    static Child start(std::vector<std::string> argv, std::vector<std::string> env,
                       std::filesystem::path err_file = "/dev/null") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("cannot make pipes");
        int null = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (null < 0) die("cannot open " + err_file.string());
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
        child.err_file = err_file;
        if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            die(std::string("cannot start ") + args[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(null);
        child.in = in[1];
        child.out = out[0];
        return child;
    }

    void write_line(const std::string& line) {
        if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) failed("stopped reading");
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
            if (n <= 0) failed("closed its output");
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

    [[noreturn]] void failed(const char* what) {
        die(fmt::format("the program {}; it said: {}", what, file_text(err_file)));
    }

    void finish() {
        ::close(in);
        int status;
        ::waitpid(pid, &status, 0);
        ::close(out);
    }
};

// A private home of its own: data folder, runtime folder, and root secrets in the file
// store (a benchmark machine has no keyring session).
std::vector<std::string> app_env(const std::filesystem::path& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin",
                                    "VORLAN_ZORVA_SECRET_STORE=file"};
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

// A broker command through the frame (it takes the broker lock; without a context it answers
// its rejection): the same path every broker command takes, on the same running app.
const std::string kBrokerCall = R"({"id":2,"cmd":"zorva_local_broker_revoke_all","args":{"reason":"user"}})"
                                "\n";

double g_app_ns = 0, g_cat_ns = 0, g_broker_ns = 0;

// The shared app's home, removed once the app has ended.
const std::filesystem::path& shared_home() {
    static const std::filesystem::path home = fresh_home("rt");
    return home;
}

// One app for both headless benchmarks, so that the two are measured against the same process.
Child& shared_app() {
    static Child app = [] {
        const std::filesystem::path& home = shared_home();
        Child child = Child::start({ZORVA_APP_BINARY}, app_env(home, {"VORLAN_ZORVA_SHELL=headless"}), home / "stderr");
        child.write_line(kCall);  // answered once it has started
        if (child.read_line().find(R"("ok":true)") == std::string::npos) child.failed("did not answer a command");
        return child;
    }();
    return app;
}

void BM_HeadlessRenderFailureRoundTrip(benchmark::State& state) {
    Child& app = shared_app();
    for (auto _ : state) {
        app.write_line(kCall);
        benchmark::DoNotOptimize(app.read_line());
    }
}

void BM_HeadlessBrokerCommandRoundTrip(benchmark::State& state) {
    Child& app = shared_app();
    for (auto _ : state) {
        app.write_line(kBrokerCall);
        std::string line = app.read_line();
        if (line.find("broker_context_unestablished") == std::string::npos) app.failed(("answered " + line).c_str());
    }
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
BENCHMARK(BM_HeadlessBrokerCommandRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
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

// Runs FIRST and SECOND one after the other, 4,000 times, and returns the median of each
// one's wall time in microseconds.
template <class First, class Second>
std::pair<double, double> interleaved_medians(First first, Second second) {
    constexpr int kPairs = 4000;
    std::vector<double> first_us, second_us;
    first_us.reserve(kPairs);
    second_us.reserve(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        int64_t start = monotonic_us();
        first();
        int64_t middle = monotonic_us();
        second();
        first_us.push_back(static_cast<double>(middle - start));
        second_us.push_back(static_cast<double>(monotonic_us() - middle));
    }
    std::sort(first_us.begin(), first_us.end());
    std::sort(second_us.begin(), second_us.end());
    return {first_us[kPairs / 2], second_us[kPairs / 2]};
}

// The broker command and the synchronous command one after the other, call by call, on the
// same app: a burst of other work on a loaded machine lands on both alike, where the two
// benchmarks above run seconds apart. The medians of each side's round trips.
void broker_against_synchronous_interleaved() {
    Child& app = shared_app();
    const auto [sync_median, broker_median] = interleaved_medians(
        [&] {
            app.write_line(kCall);
            (void)app.read_line();
        },
        [&] {
            app.write_line(kBrokerCall);
            std::string line = app.read_line();
            if (line.find("broker_context_unestablished") == std::string::npos) app.failed(("answered " + line).c_str());
        });
    std::printf("broker command round trip, interleaved with the synchronous command: median %.1f us against "
                "%.1f us; ratio %.2f (target <= 1.5)\n",
                broker_median, sync_median, broker_median / sync_median);
}

// The same hand-overs with no work in them: a forked process whose reader thread passes
// each line to a main thread, which answers it itself or passes it to a lane of two threads
// that answer. It shows what the hand-overs alone cost on this machine: each hand-over to a
// thread whose processor sits idle costs what the machine charges for waking it, and the
// lane's answer takes one hand-over more. The app's commands add the same work to both
// sides, so the app's ratio lies below this one where the hand-overs dominate.
class HandOverQueue {
public:
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

[[noreturn]] void hand_over_model(int in, int out) {
    static HandOverQueue main_queue, lane;
    for (int i = 0; i < 2; ++i) std::thread([] { lane.run(); }).detach();
    std::thread([in, out] {
        char buffer[64];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n <= 0) std::_Exit(0);
            const char kind = buffer[0];
            main_queue.post([kind, out] {
                auto answer = [out] { (void)!::write(out, "a\n", 2); };
                if (kind == 's') answer();
                else lane.post(answer);
            });
        }
    }).detach();
    main_queue.run();
}

void bare_hand_overs() {
    int to_model[2], from_model[2];
    if (::pipe2(to_model, O_CLOEXEC) != 0 || ::pipe2(from_model, O_CLOEXEC) != 0) die("cannot make pipes");
    pid_t pid = ::fork();
    if (pid < 0) die("cannot fork");
    if (pid == 0) {
        ::alarm(60);  // the 8,000 round trips take about a second: a stuck model ends here
        ::close(to_model[1]);
        ::close(from_model[0]);
        hand_over_model(to_model[0], from_model[1]);
    }
    ::close(to_model[0]);
    ::close(from_model[1]);
    auto round_trip = [&](const char* line) {
        char answer[16];
        if (::write(to_model[1], line, 2) != 2 || ::read(from_model[0], answer, sizeof answer) <= 0)
            die("the hand-over model stopped");
    };
    const auto [sync_median, lane_median] =
        interleaved_medians([&] { round_trip("s\n"); }, [&] { round_trip("l\n"); });
    ::close(to_model[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(from_model[0]);
    std::printf("the same hand-overs with no work (reader, main thread, lane), interleaved: median %.1f us against "
                "%.1f us; ratio %.2f (no target: the hand-overs alone)\n",
                lane_median, sync_median, lane_median / sync_median);
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name != "median") continue;
            double ns = run.GetAdjustedRealTime();
            if (run.benchmark_name().find("HeadlessRenderFailure") != std::string::npos) g_app_ns = ns;
            if (run.benchmark_name().find("HeadlessBroker") != std::string::npos) g_broker_ns = ns;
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
    if (g_app_ns > 0 && g_broker_ns > 0)
        std::printf("broker command round trip: median %.1f us; render failure log (synchronous): median %.1f us; "
                    "ratio %.2f (target <= 1.5)\n",
                    g_broker_ns / 1000, g_app_ns / 1000, g_broker_ns / g_app_ns);
    broker_against_synchronous_interleaved();
    bare_hand_overs();
    shared_app().finish();
    std::error_code ignored;
    std::filesystem::remove_all(shared_home(), ignored);
    startup_to_first_page();
    benchmark::Shutdown();
}
