// A page's connection to a daemon through the proxy (the connect and send commands' path:
// the connection table, its queue, the proxy task and its client) against a bare WebSocket
// client writing the same frames to the same fake daemon: 1,000 text frames of 4 KiB, from
// the opening of the connection until the daemon holds them all and the close.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/fake_daemon.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"
#include "zorva/tirzo_daemon/proxy.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr int kFrames = 1000;
const std::string kFrame(4096, 'f');

class NoPage : public platform::ChannelSink {
public:
    void send(std::uint32_t, std::string) override {}
};

bool all_arrived(const support::FakeDaemon& daemon, std::size_t expected_frames) {
    return daemon.wait_until(
        [&](const auto& connections) {
            // The frames and the close frame; counted without copying any.
            return connections.size() == 1 && connections[0].ended &&
                   connections[0].frames.size() == expected_frames + 1;
        },
        std::chrono::seconds(60));
}

// On both sides one thread watches the daemon from the opening until it holds every frame
// (the daemon wakes its watcher at each frame it records): on the proxied side the bench
// thread, once it has queued the page's frames; on the bare side a thread of its own, while
// the bench thread writes.
double bare_seconds() {
    support::FakeDaemon daemon;
    auto start = std::chrono::steady_clock::now();
    std::thread watcher([&] {
        if (!all_arrived(daemon, kFrames + 1)) std::abort();
    });
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), daemon.port()));
    ws.handshake("127.0.0.1:" + std::to_string(daemon.port()), "/ws");
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"type":"hello"})")));
    for (int i = 0; i < kFrames; ++i) ws.write(asio::buffer(kFrame));
    ws.close(beast::websocket::close_code::normal);
    watcher.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double proxied_seconds(base::Runtime& runtime) {
    support::FakeDaemon daemon;
    auto daemons = std::make_shared<tirzo_daemon::TirzoDaemons>();
    const std::string key = "pd_00000000000000000000000000000000";
    daemons->daemons[key] = tirzo_daemon::DaemonEntry{
        .clientsDir = "/unused/clients", .password = base::SecureString(std::string_view("pw")), .listen = daemon.listen()};
    auto start = std::chrono::steady_clock::now();
    // What zorva_tirzo_connect does.
    auto endpoint = tirzo_daemon::daemon_endpoint(*daemons, key);
    if (!endpoint) std::abort();
    std::string id = tirzo_daemon::new_prefixed_id("pc_");
    auto [sender, receiver] = tirzo_daemon::make_proxy_queue();
    {
        std::lock_guard lock(daemons->connections_mutex);
        daemons->connections.insert_or_assign(id, tirzo_daemon::ProxiedConnection{key, std::move(sender)});
    }
    runtime.spawn(tirzo_daemon::proxy_connection_task(daemons, id, std::move(endpoint->url),
                                                      std::move(endpoint->password),
                                                      platform::Channel(1, std::make_shared<NoPage>()),
                                                      std::move(receiver)));
    // What zorva_tirzo_send does, a frame at a time; then zorva_tirzo_disconnect.
    auto send = [&](std::string text) {
        std::lock_guard lock(daemons->connections_mutex);
        auto it = daemons->connections.find(id);
        if (it == daemons->connections.end() ||
            !it->second.sender.send({.kind = tirzo_daemon::TirzoProxyCommand::Kind::text, .data = std::move(text)}))
            std::abort();
    };
    send(R"({"type":"hello"})");
    for (int i = 0; i < kFrames; ++i) send(kFrame);
    {
        std::lock_guard lock(daemons->connections_mutex);
        auto it = daemons->connections.find(id);
        (void)it->second.sender.send({.kind = tirzo_daemon::TirzoProxyCommand::Kind::close, .code = 1000});
        daemons->connections.erase(it);
    }
    if (!all_arrived(daemon, kFrames + 1)) std::abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProxiedFrames(benchmark::State& state) {
    base::Runtime runtime;
    double bare = 0, ours = 0;
    std::vector<double> round_ratios;
    for (auto _ : state) {
        // Interleaved halves so that drift in machine load hits both sides alike.
        double round_bare = bare_seconds();
        double round_ours = proxied_seconds(runtime);
        round_ours += proxied_seconds(runtime);
        round_bare += bare_seconds();
        bare += round_bare;
        ours += round_ours;
        round_ratios.push_back(round_ours / round_bare);
    }
    double runs = static_cast<double>(state.iterations()) * 2;
    // On a loaded machine one round that a burst of other work lands on moves the totals; the
    // median of the rounds does not.
    std::sort(round_ratios.begin(), round_ratios.end());
    double median = round_ratios[round_ratios.size() / 2];
    state.counters["bare_ms"] = bare / runs * 1e3;
    state.counters["proxied_ms"] = ours / runs * 1e3;
    state.counters["ratio"] = ours / bare;
    state.counters["median_ratio"] = median;
    std::printf("1,000 frames of 4 KiB: through the proxy %.2f ms, bare client %.2f ms, ratio %.3f; "
                "median of %zu rounds %.3f (target <= 1.3)\n",
                ours / runs * 1e3, bare / runs * 1e3, ours / bare, round_ratios.size(), median);
}
BENCHMARK(BM_ProxiedFrames)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
