// Two ratios of local execution, each measured in one run with the two sides interleaved:
// a submission pass over 16 pending receipts against 16 POSTs of the same bodies made
// directly with the HTTP client (target: at most 1.3), and add_receipt_to_chain against a
// bare record-store put of the same bytes (target: at most 1.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "storage/storage_support.hpp"
#include "support/fake_control_plane.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/control_plane/client.hpp"
#include "zorva/local_execution/control_plane.hpp"
#include "zorva/local_execution/receipt_store.hpp"

namespace {
using namespace local_execution;
using clock_type = std::chrono::steady_clock;

// Submits receipts from a local store to a fake HTTPS server, then compares that with plain
// requests, and adding a receipt with a plain store write. setup() makes the store, server and
// client on first use, and the benchmarks and both ratio functions share them. A pass expects
// sixteen pending receipts, so seed() has to run before each one. The printed ratios come from
// main()'s own alternating rounds, not from the registered benchmarks, so that drift in machine
// speed touches both sides alike.
constexpr int kReceipts = 16;

// Makes the same receipt for the same n, so both sides of a comparison carry the same content. The
// number is padded with zeros to 32 digits: 7 gets 31 zeros before it and 16 gets 30.
ExecutionReceipt receipt(int n) {
    std::string hex = std::to_string(n);
    ExecutionReceipt r;
    r.receiptId = "lrx_" + std::string(32 - hex.size(), '0') + hex;
    r.laneId = "lln_" + std::string(32 - hex.size(), '0') + hex;
    r.binding = {1, "acct-1", "dev-1", "plan-1", "rev-1", "pws-1", "conn-1", "repo-1", "conv-1", "rel-1",
                 "sha256:" + std::string(64, 'a')};
    r.occurredAt = 1'700'000'000'000;
    r.evidenceDigest = std::string(kEmptyEvidenceDigest);
    return r;
}

// Members are destroyed in reverse order of declaration, so the folder outlives the store and
// state kept in it, and the server outlives the control plane that refers to it.
struct Setup {
    support::TempDir temp;
    std::shared_ptr<storage::LocalStore> store = storage::new_local_store(
        "install-1", temp.path() / "state", std::make_shared<storage_test::MemorySecretBackend>());
    LocalStoreRecords records{*store};
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(store), nullptr, temp.path() / "state", {}});
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    base::Runtime runtime;
    ExecutionControlPlane plane;
    uint64_t bare_revision = 0;

    Setup() {
        cp.report_verdicts({});
        net::HttpClientOptions options;
        // The client checks the server's certificate against the server's own CA file; the
        // system's authorities do not know it.
        options.ca_file = server.ca_file();
        plane.http = *net::HttpClient::create(options);
        // The lambda keeps this, so a Setup must stay at one address. g_setup holds it by pointer
        // for that reason too.
        plane.session = [this]() -> boost::asio::awaitable<std::optional<SessionView>> {
            co_return SessionView{base::SecureString("tok"), "dev-1", "acct-1", server.origin()};
        };
        // The context names the same account and device as the receipts' binding and the session
        // above. The lock is held until the constructor ends.
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "dev-1", "pws-1"};
    }

    void seed() {
        // A failed add ends the bench, since a shorter list would make the next pass look faster.
        for (int i = 1; i <= kReceipts; ++i)
            if (!add_receipt_to_chain(records, "acct-1", "dev-1", receipt(i))) std::abort();
    }
    void pass() {
        broker::SharedBrokerState s = state;
        auto accepted = runtime.block_on(submit_pending_receipts(runtime, [s] { return s; }, plane));
        // All sixteen must be accepted; a pass over fewer receipts would not match the sixteen
        // direct requests.
        if (!accepted || *accepted != kReceipts) std::abort();
    }
    void direct_posts() {
        for (int i = 1; i <= kReceipts; ++i) {
            // Building and serialising the body is part of the direct side's time, and the
            // requests go out one after another.
            base::json::Value body = base::json::object({{"receipt", execution_receipt_to_value(receipt(i))}});
            auto request = control_plane::build_control_plane_post(server.origin(), kReportRoute, "tok", "acct-1",
                                                                   base::json::write(body, base::json::Mode::SortedKeys));
            auto sent = control_plane::send_control_plane_request(*plane.http, std::move(request), kReplyLimit);
            if (!sent) std::abort();
            benchmark::DoNotOptimize(sent->view().data());
        }
    }
    // The bytes add_receipt_to_chain writes for a list of n receipts, put directly.
    void bare_put(int n) {
        std::vector<ExecutionReceipt> list;
        for (int i = 1; i <= n; ++i) list.push_back(receipt(i));
        auto record = build_pending_receipts_record("bare-pending", list, base::SystemClock::instance());
        // The counter lives in Setup, so this record's revision keeps rising across rounds,
        // although the chain's record is removed after each of them.
        record.revision = ++bare_revision;
        if (!storage::local_store_write(*store, record)) std::abort();
    }
};

// Made on first use; main() ends it, which stops the servers and removes their folders.
std::unique_ptr<Setup> g_setup;

Setup& setup() {
    if (!g_setup) g_setup = std::make_unique<Setup>();
    return *g_setup;
}

double pass_ratio(int rounds) {
    clock_type::duration pass{}, direct{};
    for (int r = 0; r < rounds; ++r) {
        // Seeding comes before the first clock reading, and so does the construction of the setup
        // on its first use.
        setup().seed();
        auto t0 = clock_type::now();
        setup().pass();
        auto t1 = clock_type::now();
        setup().direct_posts();
        auto t2 = clock_type::now();
        pass += t1 - t0;
        direct += t2 - t1;
    }
    // The sums of all rounds are divided, not the rounds' own ratios averaged: 26 ms of passes
    // over 20 ms of direct requests gives 1.3.
    return std::chrono::duration<double>(pass) / std::chrono::duration<double>(direct);
}

double chain_ratio(int rounds) {
    clock_type::duration chain{}, bare{};
    for (int r = 0; r < rounds; ++r) {
        for (int i = 1; i <= kReceipts; ++i) {
            // The setup already exists here because main() calls pass_ratio() first; otherwise the
            // first reading would include starting the server.
            auto t0 = clock_type::now();
            if (!add_receipt_to_chain(setup().records, "acct-1", "dev-1", receipt(i))) std::abort();
            auto t1 = clock_type::now();
            // After i receipts the chain's record holds i of them, so the bare write gets a list
            // of the same length and the two sides grow together.
            setup().bare_put(i);
            auto t2 = clock_type::now();
            chain += t1 - t0;
            bare += t2 - t1;
        }
        // Removing the record makes each round start again from an empty chain and grow to
        // sixteen.
        if (!storage::local_store_remove(*setup().store, "account", *pending_receipts_key("acct-1", "dev-1")))
            std::abort();
    }
    return std::chrono::duration<double>(chain) / std::chrono::duration<double>(bare);
}

void BM_SubmissionPass16(benchmark::State& state) {
    for (auto _ : state) {
        // Only the pass is to be timed, yet each iteration needs new pending receipts, so the
        // clock stops while they are added.
        state.PauseTiming();
        setup().seed();
        state.ResumeTiming();
        setup().pass();
    }
}
void BM_DirectPosts16(benchmark::State& state) {
    for (auto _ : state) setup().direct_posts();
}
BENCHMARK(BM_SubmissionPass16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectPosts16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)pass_ratio(2);  // warm-up
    std::printf("submission pass of 16 receipts / 16 direct POSTs = %.3f (target <= 1.3)\n", pass_ratio(20));
    std::printf("add_receipt_to_chain / bare record-store put = %.3f (target <= 1.2)\n", chain_ratio(10));
    // Ending the setup here stops the server while main() still runs, ahead of the destruction of
    // static objects.
    g_setup.reset();
    return 0;
}
