// What the integrate preflight and the integration hold in memory over the 400,000-file
// checkout: for each step, the resident size before it, its peak, the resident size after
// it, and the bytes the allocator still counts as in use after it (what the step kept) next
// to the resident bytes it has not given back (what the allocator keeps). Each step runs
// twice: a process that keeps what its steps freed grows with every round, one that gives
// it back stays at its size after the first. One line a step; the argument takes a part of
// the checkout (folders of 100 files), and ZORVA_BENCH_ALLOCATOR=default leaves the
// allocator as the C library sets it up, to tell its part from the steps' own.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "large_checkout_rounds.hpp"
#include "plan_integration_fixture.hpp"

namespace {

struct Memory {
    long rss_kib = 0, peak_kib = 0;
    std::size_t in_use = 0;
};

Memory memory_now() {
    Memory now;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) now.rss_kib = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) now.peak_kib = std::stol(line.substr(6));
    }
    now.in_use = mallinfo2().uordblks;
    return now;
}

// From here on VmHWM is the peak since this call.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib(double kib) { return kib / 1024.0; }

template <class Step>
void measure(const char* name, Step step) {
    reset_peak();
    const Memory before = memory_now();
    step();
    const Memory after = memory_now();
    std::printf("%-24s rss before %7.1f MiB, peak %7.1f MiB (+%.1f), after %7.1f MiB (+%.1f); in use +%.1f MiB\n", name,
                mib(before.rss_kib), mib(after.peak_kib), mib(after.peak_kib - before.rss_kib), mib(after.rss_kib),
                mib(after.rss_kib - before.rss_kib),
                (static_cast<double>(after.in_use) - static_cast<double>(before.in_use)) / (1024.0 * 1024.0));
}

}  // namespace

// The argument: how many of the large checkout's folders of 100 files (default all 4,000).
int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : bench::kLargeCheckoutFolders;
    // As the program does at start; ZORVA_BENCH_ALLOCATOR=default leaves the allocator as it comes.
    const char* allocator = std::getenv("ZORVA_BENCH_ALLOCATOR");
    if (!allocator || std::string_view(allocator) != "default") base::limit_allocator_arenas();
    bench::IntegrationFixture f(folders);
    std::printf("checkout: %lu index entries\n", bench::index_entries(f.repo));
    broker::SharedBrokerState shared = f.state;
    std::string digest;
    for (int round = 1; round <= 2; ++round) {
        f.reset_checkout();
        measure(round == 1 ? "preflight" : "preflight again", [&] {
            digest = f.runtime.block_on(
                [&]() -> boost::asio::awaitable<std::string> {
                    auto shown = co_await f.runtime.run_waiting(base::Waits::children, [&] { return f.preflight(); });
                    co_return shown ? shown->preflightDigest.value_or("") : "";
                }());
        });
        measure(round == 1 ? "integrate" : "integrate again", [&] {
            broker::BrokerStateSource source = [shared] { return shared; };
            auto reply = f.runtime.block_on(zorva::plan_worktrees::integrate_plan_worktree(
                f.runtime, std::move(source), {"plan-1", f.record.planWorktreeId, "main", digest, true}));
            if (!reply || reply->find(R"("status":"applied")") == std::string::npos) {
                std::fprintf(stderr, "plan_integration_memory_bench: not merged: %s\n",
                             reply ? reply->c_str() : reply.error().reason.c_str());
                std::exit(1);
            }
        });
    }
    f.reset_checkout();
    return 0;
}
