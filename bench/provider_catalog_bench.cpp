// The provider catalog command against the stand-in host printing 1,000 models of the
// largest size the catalog accepts (about 2 MiB), and a bare run of the same host with its
// output read and dropped: the ratio of their medians. Then the latency of the default-route
// load while a catalog is held in its host run (the host waits on a gate file), against the
// same load with nothing else running.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"
#include "storage/storage_support.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/providers/provider_catalog.hpp"
#include "zorva/providers/provider_commands.hpp"
#include "zorva/providers/registry.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace providers;

namespace {

constexpr size_t kModels = 1000;
constexpr size_t kOutputCap = 2'097'152;

// One model at the limits of every member: value 384, provider 96, model and name 256,
// eight credential names and eight efforts; the credential names are cut so that the
// whole reply stays within the host output cap.
ProviderCatalogModel maximal_model(size_t i, size_t env_name_length) {
    ProviderCatalogModel m;
    std::string number = std::to_string(i);
    m.providerId = "native-connection-" + std::string(96 - 18, 'p');
    m.modelId = number + std::string(256 - number.size(), 'm');
    m.value = m.providerId + "/" + m.modelId.substr(0, 384 - m.providerId.size() - 1);
    m.name = std::string(256 - number.size(), 'N') + number;
    m.source = "native-connection";
    for (int k = 0; k < 8; ++k) {
        std::string name(env_name_length, 'E');
        name[0] = 'K';
        name[1] = static_cast<char>('0' + k);
        m.credentialEnvNames.push_back(std::move(name));
    }
    m.contextWindowTokens = 9'007'199'254'740'991ULL;
    m.reasoningEfforts = std::vector<std::string>{"minimal", "minimal", "minimal", "minimal",
                                                  "minimal", "minimal", "minimal", "minimal"};
    m.defaultReasoningEffort = "minimal";
    return m;
}

std::string catalog_output(size_t env_name_length) {
    base::json::Writer w;
    w.begin_object()
        .member("contractVersion", "{contract}")
        .member("requestId", "{requestId}")
        .member("status", "ready")
        .key("models")
        .begin_array();
    for (size_t i = 0; i < kModels; ++i) write_provider_catalog_model(w, maximal_model(i, env_name_length));
    w.end_array().member("codexProvenance", "unavailable").end_object();
    return std::move(w).take() + "\n";
}

struct World {
    fs::path dir = fs::temp_directory_path() / ("zorva-provider-catalog-bench-" + std::to_string(::getpid()));
    fs::path host = ZORVA_BENCH_FAKE_SIDECAR_HOST;
    fs::path output = dir / "output";
    fs::path gate = dir / "gate";
    fs::path markers = dir / "markers";
    std::shared_ptr<storage::LocalStore> store;
    broker::SharedBrokerState state;
    size_t output_bytes = 0;
    std::string request;
    std::string captured;  // what the host prints for the request
    size_t models_text_size = 0;  // of its list of models

    World() {
        fs::create_directories(markers);
        std::string text;
        for (size_t length = 96; length >= 2; --length) {  // the largest names that fit the cap
            text = catalog_output(length);
            // The host puts the request id (49 bytes) and the contract (36) in place of the markers.
            if (text.size() - 21 + 49 + 36 <= kOutputCap) break;
        }
        output_bytes = text.size() - 21 + 49 + 36;
        std::ofstream(output, std::ios::binary) << text;
        store = storage::new_local_store("bench", dir / "state", std::make_shared<storage_test::MemorySecretBackend>());
        auto registry = register_bundled_executables(host, std::nullopt);
        state = broker::new_broker_state({std::make_shared<broker::LocalRecordStore>(store), registry, dir / "state",
                                          broker::system_grant_clock()});
        (*state->lock())->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
        // A stored route, so that each default load reads and opens a record.
        if (!save_default_route(store.get(), "acct-1", "openrouter/openai/gpt-4o")) std::abort();
        ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "template", 1);
        ::setenv("FAKE_SIDECAR_HOST_OUTPUT", output.c_str(), 1);
        ::setenv("FAKE_SIDECAR_HOST_GATE", gate.c_str(), 1);
        std::string path = storage::local_store_state_dir(*store).string();
        request = provider_catalog_request(path, {}) + "\n";
        captured = text;
        captured.replace(captured.find("{requestId}"), 11, provider_catalog_request_id(path));
        captured.replace(captured.find("{contract}"), 10, kProviderCatalogHostContract);
        auto accepted = accept_catalog_output(captured, provider_catalog_request_id(path));
        if (!accepted || accepted->models.size() != kModels || accepted->modelsText.empty()) std::abort();
        models_text_size = accepted->modelsText.view().size();
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

World& world() {
    static World instance;
    return instance;
}

// Stage lines go to standard error once per stage; kept off the console while measuring.
struct QuietStderr {
    int saved = ::dup(STDERR_FILENO);
    QuietStderr() {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
};

void BM_CatalogRoundTrip(benchmark::State& state) {
    World& w = world();
    QuietStderr quiet;
    for (auto _ : state) {
        auto reply = load_provider_catalog_command(*w.state, {});
        if (!reply || reply->modelsText.view().size() != w.models_text_size) {
            state.SkipWithError(reply ? "models missing" : reply.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply_json(std::move(*reply)));  // as the command frame writes it
    }
}

// Of the difference, what the native side does with the captured reply: judging it, building
// the command's reply and writing it.
void BM_JudgeAndWriteCaptured(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        // A copy of the output, which the run would have handed over.
        auto accepted = judge_catalog_output(w.captured, provider_catalog_request_id(
                                                             storage::local_store_state_dir(*w.store).string()));
        if (!accepted || accepted->modelsText.view().size() != w.models_text_size) {
            state.SkipWithError("the captured reply was refused");
            break;
        }
        auto reply = build_provider_catalog_reply(std::move(*accepted), false, {});
        benchmark::DoNotOptimize(reply_json(std::move(reply)));
    }
}

// Of the difference, the host's pin: hashing the file and keeping the bytes that run.
void BM_PinHost(benchmark::State& state) {
    World& w = world();
    auto registry = (*w.state->lock())->executableRegistry;
    for (auto _ : state) {
        auto pinned = local_execution::sidecar_host_program(*registry);
        if (!pinned) {
            state.SkipWithError(pinned.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(pinned);
    }
}

// Of the difference, the run alone: the pinned host through our runner, its reply kept.
void BM_HostRunOnly(benchmark::State& state) {
    World& w = world();
    auto registry = (*w.state->lock())->executableRegistry;
    auto pinned = local_execution::sidecar_host_program(*registry);
    if (!pinned) std::abort();
    std::string request = w.request.substr(0, w.request.size() - 1);
    for (auto _ : state) {
        auto output = local_execution::run_sidecar_host_once(*pinned, local_execution::HostRun::ProviderCatalog, request);
        if (!output || output->size() != w.output_bytes) {
            state.SkipWithError("the run failed");
            break;
        }
        benchmark::DoNotOptimize(output);
    }
}

// Of that, judging alone.
void BM_JudgeCaptured(benchmark::State& state) {
    World& w = world();
    std::string id = provider_catalog_request_id(storage::local_store_state_dir(*w.store).string());
    for (auto _ : state) {
        auto accepted = accept_catalog_reply(w.captured, id);
        if (!accepted || accepted->models.size() != kModels) {
            state.SkipWithError("the captured reply was refused");
            break;
        }
        benchmark::DoNotOptimize(accepted);
    }
}

// The same host, started with the same request and environment, its output read and dropped.
void BM_BareHostSpawn(benchmark::State& state) {
    World& w = world();
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, null, 2);
        std::string program = w.host.string(), flag = "--local-provider-catalog";
        char* argv[] = {program.data(), flag.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(null);
        if (::write(in[1], w.request.data(), w.request.size()) != static_cast<ssize_t>(w.request.size())) std::abort();
        ::close(in[1]);
        size_t total = 0;
        for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        if (total != w.output_bytes) state.SkipWithError("short output");
    }
}

std::vector<double> g_blocked_us, g_idle_us;

void time_default_loads(benchmark::State& state, std::vector<double>& into) {
    World& w = world();
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto loaded = load_default_route_command(*w.state);
        into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
        if (!loaded || !loaded->defaultRoute) state.SkipWithError("default load failed");
    }
}

void BM_DefaultLoadIdle(benchmark::State& state) { time_default_loads(state, g_idle_us); }

void BM_DefaultLoadWhileCatalogBlocked(benchmark::State& state) {
    World& w = world();
    QuietStderr quiet;
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "gate", 1);
    ::setenv("FAKE_SIDECAR_HOST_MARKERS", w.markers.c_str(), 1);
    auto held = std::async(std::launch::async, [&w] { return load_provider_catalog_command(*w.state, {}); });
    while (fs::is_empty(w.markers)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    time_default_loads(state, g_blocked_us);
    std::ofstream(w.gate).flush();
    bool completed = held.get().has_value();
    fs::remove(w.gate);
    fs::remove_all(w.markers);
    fs::create_directories(w.markers);
    ::unsetenv("FAKE_SIDECAR_HOST_MARKERS");
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "template", 1);
    if (!completed) state.SkipWithError("the held catalog did not complete");
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Many short repetitions of the two sides, interleaved at random (main), so that a change of
// the machine's load while they run hits both alike.
BENCHMARK(BM_CatalogRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15)->UseRealTime();
BENCHMARK(BM_BareHostSpawn)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(15)->UseRealTime();
BENCHMARK(BM_PinHost)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_HostRunOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_JudgeCaptured)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_JudgeAndWriteCaptured)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_DefaultLoadIdle)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_DefaultLoadWhileCatalogBlocked)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    initialize_interleaved(argc, argv);
    std::printf("host output: %zu bytes, %zu models\n", world().output_bytes, kModels);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_median_ratio("catalog round trip / bare host run, output read and dropped", "BM_CatalogRoundTrip",
                                "BM_BareHostSpawn", "1.3");
    if (!g_blocked_us.empty())
        std::printf("default load while a catalog is held: median %.1f us, max %.1f us of %zu (idle: median %.1f us; "
                    "target < 5 ms)\n",
                    median(g_blocked_us), *std::max_element(g_blocked_us.begin(), g_blocked_us.end()),
                    g_blocked_us.size(), median(g_idle_us));
    return 0;
}
