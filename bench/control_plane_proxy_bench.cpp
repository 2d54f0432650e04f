// A proxied GET of a 1 MiB body through the control-request proxy, against the same
// request made directly with the HTTP client, both on the loopback fake control plane.
// Prints the ratio proxy / direct (target: at most 1.2).
#include "support/fake_control_plane.hpp"
#include "zorva/control_plane/proxy.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

constexpr std::size_t kBody = std::size_t{1} << 20;

struct Setup {
    Setup() {
        cp.sized_body(kBody);
        net::HttpClientOptions options;
        options.ca_file = server.ca_file();
        client = *net::HttpClient::create(options);
    }
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    std::shared_ptr<net::HttpClient> client;
};

// Made on first use; main() ends it, which stops the servers and removes their folders.
std::unique_ptr<Setup> g_setup;

Setup& setup() {
    if (!g_setup) g_setup = std::make_unique<Setup>();
    return *g_setup;
}

void direct_once() {
    net::HttpRequest request;
    request.method = "GET";
    request.url = base::SecureString(setup().server.origin() + "/sized");
    request.headers.push_back({"authorization", base::SecureString("Bearer t")});
    request.max_body_bytes = control_plane::kProxyBodyLimit;
    request.max_error_body_bytes = control_plane::kProxyBodyLimit;
    auto response = setup().client->send(request);
    if (!response || response->body.size() != kBody) std::abort();
    benchmark::DoNotOptimize(response->body.data());
}

void proxied_once() {
    control_plane::ControlRequest request{"GET", "/sized", {{"Authorization", "Bearer t"}}, std::nullopt};
    auto reply = control_plane::control_request(*setup().client, setup().server.origin(), request);
    if (!reply || reply->size() < kBody) std::abort();
    benchmark::DoNotOptimize(reply->data());
}

void BM_DirectGet1MiB(benchmark::State& state) {
    for (auto _ : state) direct_once();
}
void BM_ProxiedGet1MiB(benchmark::State& state) {
    for (auto _ : state) proxied_once();
}
BENCHMARK(BM_DirectGet1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxiedGet1MiB)->Unit(benchmark::kMillisecond);

// Both measured in one run, interleaved, so drift of the machine hits both alike.
double measure_ratio(int rounds) {
    using clock = std::chrono::steady_clock;
    clock::duration direct{}, proxied{};
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock::now();
        direct_once();
        auto t1 = clock::now();
        proxied_once();
        auto t2 = clock::now();
        direct += t1 - t0;
        proxied += t2 - t1;
    }
    return std::chrono::duration<double>(proxied) / std::chrono::duration<double>(direct);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int i = 0; i < 5; ++i) direct_once(), proxied_once();  // warm-up
    std::printf("control_request 1 MiB GET: proxied / direct = %.3f (target <= 1.2)\n", measure_ratio(60));
    g_setup.reset();
    return 0;
}
