// One issue-then-match round through the blocking-command frame (two broker commands, each a
// blocking-pool job awaited by a task on the runtime) against the same two calls made on the
// state directly, and against the same two bodies posted bare to a thread pool and back (the
// floor of any frame). The frame should cost no more than 1.3 times the bare posts.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/grant_commands.hpp"
#include "zorva/broker/frame.hpp"

namespace {

using namespace broker;

SharedBrokerState make_state() {
    auto state = new_broker_state({std::make_shared<UnopenedStore>("bench", ""), std::make_shared<EmptyRegistry>(), "",
                                   system_grant_clock()});
    auto guard = state->lock();
    (*guard)->brokerContext = BrokerContext{"acct", "dev", "plan"};
    return state;
}

IssueGrantScopeInput once_input() {
    IssueGrantScopeInput in;
    in.action = "repository_read";
    in.resourceScope = {"repository", "repo-1"};
    in.persistence = "once";  // spent by the match, so the ledger stays small
    in.issuedAt = "2025-01-01T00:00:00.000Z";
    in.expiresAt = "2999-01-01T00:00:00.000Z";
    return in;
}

base::Result<std::string, std::string> match_body(BrokerStateMutex& mutex) {
    auto guard = TRY(lock_broker_state(mutex));
    GrantDispatchScope scope{"repository", "repo-1"};
    scope.action = GrantAction::RepositoryRead;
    return authorize_dispatch(guard, {"acct", "dev", "plan", std::nullopt}, scope);
}

}  // namespace

namespace {

void BM_Direct(benchmark::State& st) {
    auto state = make_state();
    const IssueGrantScopeInput input = once_input();
    for (auto _ : st) {
        auto grant = issue_grant_command(*state, input);
        auto matched = match_body(*state);
        if (!grant || !matched) st.SkipWithError("round failed");
        benchmark::DoNotOptimize(matched);
    }
}

void BM_ThroughFrame(benchmark::State& st) {
    auto state = make_state();
    base::Runtime runtime;
    const IssueGrantScopeInput input = once_input();
    BrokerStateSource source = [state] { return state; };
    // The whole loop runs in one task, as command tasks do; each round is two frame calls.
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        for (auto _ : st) {
            auto issue = [&input](BrokerStateMutex& s) { return issue_grant_command(s, input); };
            auto issue_task = run_broker_command(runtime, source, std::move(issue));
            auto grant = co_await std::move(issue_task);
            auto match_task = run_broker_command(runtime, source, &match_body);
            auto matched = co_await std::move(match_task);
            if (!grant || !matched) st.SkipWithError("round failed");
            benchmark::DoNotOptimize(matched);
        }
    }());
}

// The floor of any frame: the same two bodies, each posted bare to a thread pool from a task
// and posted back to it, with nothing of the frame around them.
template <class Job>
boost::asio::awaitable<void> bare_round_trip(boost::asio::thread_pool& pool, Job& job) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&pool, &job](auto handler) {
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(pool, [&job, handler = std::move(handler), home]() mutable {
                job();
                boost::asio::post(home, std::move(handler));
            });
        },
        boost::asio::use_awaitable);
}

void BM_BareAsioPosts(benchmark::State& st) {
    auto state = make_state();
    base::Runtime runtime;  // its workers run the task, as in BM_ThroughFrame
    boost::asio::thread_pool pool(2);
    const IssueGrantScopeInput input = once_input();
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
        for (auto _ : st) {
            base::Result<GrantRecord, std::string> grant = base::fail(std::string());
            base::Result<std::string, std::string> matched = base::fail(std::string());
            auto issue = [&] { grant = issue_grant_command(*state, input); };
            auto match = [&] { matched = match_body(*state); };
            co_await bare_round_trip(pool, issue);
            co_await bare_round_trip(pool, match);
            if (!grant || !matched) st.SkipWithError("round failed");
            benchmark::DoNotOptimize(matched);
        }
    }());
    pool.join();
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareAsioPosts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThroughFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.times.count("BM_ThroughFrame") && reporter.times.count("BM_Direct"))
        std::printf("ratio BM_ThroughFrame / BM_Direct = %.2f\n",
                    reporter.times["BM_ThroughFrame"] / reporter.times["BM_Direct"]);
    if (reporter.times.count("BM_ThroughFrame") && reporter.times.count("BM_BareAsioPosts"))
        std::printf("ratio BM_ThroughFrame / BM_BareAsioPosts = %.2f\n",
                    reporter.times["BM_ThroughFrame"] / reporter.times["BM_BareAsioPosts"]);
    benchmark::Shutdown();
    return 0;
}
