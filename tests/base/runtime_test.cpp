/*
 * Exercises a runtime that runs coroutines on named worker threads and hands blocking bodies to
 * separate pools. Tests start work with spawn or block_on, and many get answers back through
 * oneshot channels, where a time limit turns a lost answer into a failure instead of a hang.
 * Atomics and mutexes carry what the tasks observe, and whatever a task captures by reference must
 * live until the task is done with it. The last tests cover shutdown with tasks suspended, a body
 * running and bodies still queued.
 */
#include "zorva/base/runtime.hpp"

#include "zorva/base/oneshot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Linux thread names have at most 15 characters and a terminator, so the buffer is large enough;
// the zero fill leaves an empty name where the call writes nothing.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Workers are recognised by name alone, so this prefix has to match the one the runtime gives its
// threads.
bool on_worker() { return thread_name().starts_with("zorva-rt-"); }

TEST(Runtime, DefaultSizesFollowTheMachine) {
    base::Runtime runtime;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. Sixteen
    // hardware threads give 8 workers, and a single one still gives 2.
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(runtime.worker_count(), std::max<std::size_t>(2, hardware / 2));
    EXPECT_GE(runtime.blocking_count(), 4u);
}

TEST(Runtime, SpawnedTasksRunOnSeveralWorkers) {
    base::Runtime runtime({.worker_threads = 3});
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> parked{0};
    std::vector<base::OneshotReceiver<bool>> done;
    // Each task blocks its worker for a moment, so the others must be served elsewhere.
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = base::make_oneshot<bool>();
        done.push_back(std::move(rx));
        runtime.spawn([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // Every task keeps its thread until all three have arrived, or for 5 seconds. Sleeping
            // is deliberate: a co_await here would free the worker, and one thread could then
            // serve all three tasks.
            parked.fetch_add(1);
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (parked.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            tx.send(on_worker());
            co_return;
        });
    }
    // The runtime was declared first, so the mutex, set and counter are destroyed before it. A
    // task no longer touches them once it has sent, which makes these waits necessary as well as a
    // check.
    for (auto& rx : done) EXPECT_EQ(rx.wait_for(10s).value_or(false), true);
    EXPECT_EQ(threads.size(), 3u);
}

TEST(Runtime, ATaskThatThrowsIsReportedAndTheRuntimeCarriesOn) {
    // The mutex and the list come before the runtime so that they outlive it, because the failure
    // callback refers to both.
    std::mutex mutex;
    std::vector<std::string> reports;
    base::Runtime runtime({.worker_threads = 2, .on_task_failure = [&](const base::Panicked& failure) {
                               std::lock_guard lock(mutex);
                               reports.push_back(failure.message);
                           }});
    runtime.spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("lane reader broke");
        // Never reached, but the keyword makes the lambda a coroutine. Without it the throw would
        // happen in the call that creates the awaitable, not inside the running task.
        co_return;
    });
    runtime.spawn([]() -> asio::awaitable<void> {
        throw 17;  // not a std::exception
        co_return;
    });
    // Still serving afterwards.
    EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
    // spawn hands back nothing to wait on, and the reports may come after block_on has returned,
    // so the list is polled until both are in or 10 seconds have passed.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (reports.size() == 2 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex);
    // The two tasks may run on different workers and report in either order.
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{"lane reader broke", "non-standard exception"}));
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
    base::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
    struct Seen {
        bool body_on_worker, resumed_on_worker;
        int value;
    };
    auto seen = runtime.block_on([&]() -> asio::awaitable<Seen> {
        // Starts as true, the value the test rejects, so a body that never ran cannot pass. The
        // body writes it before the awaiting coroutine resumes and reads it, so no lock is needed.
        bool body_on_worker = true;
        auto result = co_await runtime.run_blocking([&] {
            body_on_worker = on_worker();
            return 41 + 1;
        });
        co_return Seen{body_on_worker, on_worker(), result.value_or(-1)};
    }());
    EXPECT_FALSE(seen.body_on_worker);
    EXPECT_TRUE(seen.resumed_on_worker);
    EXPECT_EQ(seen.value, 42);
}

// A body handed to the lane without an awaiter runs there (off the caller and the workers),
// in the order handed over by one caller; one that throws is reported and the lane serves on.
TEST(Runtime, BodiesPostedToTheLaneRunThereAndAThrowIsReported) {
    std::mutex mutex;
    std::vector<std::string> reports;
    std::vector<int> order;
    std::atomic<int> misplaced{0};
    const std::thread::id caller = std::this_thread::get_id();
    base::Runtime runtime({.worker_threads = 2, .on_task_failure = [&](const base::Panicked& failure) {
                               std::lock_guard lock(mutex);
                               reports.push_back(failure.message);
                           },
                           .lane_threads = 1});
    auto oneshot = base::make_oneshot<int>();
    // Goes first on the single lane thread, so the fifty bodies behind it run only if the lane
    // survives the throw.
    runtime.post_blocking_lane([] { throw std::runtime_error("posted body broke"); });
    for (int i = 0; i < 50; ++i)
        runtime.post_blocking_lane([&, i, owned = std::make_unique<int>(i)] {  // a body that only moves
            if (on_worker() || std::this_thread::get_id() == caller) ++misplaced;
            std::lock_guard lock(mutex);
            order.push_back(*owned);
        });
    // Queued last on a lane with one thread, so once its value arrives the fifty bodies before it
    // have run and the checks below need no polling.
    runtime.post_blocking_lane([sender = std::move(oneshot.first)]() mutable { sender.send(1); });
    auto last = runtime.block_on([&]() -> asio::awaitable<std::optional<int>> {
        auto received = co_await oneshot.second.receive();
        co_return received ? std::optional<int>(*received) : std::nullopt;
    }());
    EXPECT_EQ(last, 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, (std::vector<std::string>{"posted body broke"}));
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // one lane thread: first in, first run
    EXPECT_EQ(misplaced, 0);
}

// A blocking body holds a pool thread, so the workers stay free to run the coroutine it waits for.
// A worker that blocked would hold a thread which that work may need, so block_on throws
// std::logic_error there.
TEST(Runtime, ABlockingBodyMayWaitForAsyncWorkButAWorkerMayNot) {
    base::Runtime runtime({.worker_threads = 2});
    auto from_body = runtime.block_on(runtime.run_blocking(
        [&] { return runtime.block_on([]() -> asio::awaitable<int> { co_return 3; }()); }));
    EXPECT_EQ(from_body.value_or(0), 3);

    bool refused = runtime.block_on([&]() -> asio::awaitable<bool> {
        try {
            runtime.block_on([]() -> asio::awaitable<void> { co_return; }());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(refused);
}

TEST(Runtime, ABodyThatThrowsIsToldApartFromItsResult) {
    base::Runtime runtime({.worker_threads = 2});
    // The outer result tells whether the body ran to its end. On a throw it carries the message
    // and the original exception, which can be rethrown with its type intact.
    auto threw = runtime.block_on(runtime.run_blocking([]() -> int { throw std::logic_error("body panicked"); }));
    ASSERT_FALSE(threw.has_value());
    EXPECT_EQ(threw.error().message, "body panicked");
    EXPECT_THROW(std::rethrow_exception(threw.error().exception), std::logic_error);

    int calls = 0;
    auto done = runtime.block_on(runtime.run_blocking([&] { ++calls; }));
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(calls, 1);

    // A body whose own result is an error stays a result.
    auto refused = runtime.block_on(runtime.run_blocking([]() -> base::Result<int> { return base::fail(std::string("no")); }));
    // Two results are nested here: the outer one has a value because the body returned normally,
    // and the inner one holds the error it returned.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error(), "no");
}

TEST(Runtime, ManyCoroutinesShareASmallBlockingPool) {
    base::Runtime runtime({.worker_threads = 2, .blocking_threads = 3});
    constexpr int tasks = 60;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<long> total{0};
    std::vector<base::OneshotReceiver<bool>> done;
    for (int i = 0; i < tasks; ++i) {
        auto [tx, rx] = base::make_oneshot<bool>();
        done.push_back(std::move(rx));
        runtime.spawn([&, i, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            auto result = co_await runtime.run_blocking([&] {
                int now = running.fetch_add(1) + 1;
                int seen = most.load();
                // Raises the shared maximum without a lock. A failed exchange reloads seen, so the
                // loop ends once this count is stored or another thread has stored one at least as
                // high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(2ms);
                running.fetch_sub(1);
                return i;
            });
            total.fetch_add(result.value_or(-1000));
            tx.send(true);
        });
    }
    for (auto& rx : done) ASSERT_TRUE(rx.wait_for(30s).has_value());
    // The sum of 0 to 59 is 1,770. A body that failed would add -1000 instead of its index, so one
    // failure already shows in the total.
    EXPECT_EQ(total.load(), long{tasks} * (tasks - 1) / 2);
    EXPECT_LE(most.load(), 3);
}

// Every thread of one waiting kind held (children that never end, a peer that never
// answers): the general pool, the lane and the other kind still run their bodies at once,
// and what queued behind the held kind runs as soon as a thread of it is free.
TEST(Runtime, AHeldWaitingKindQueuesOnlyItsOwnKind) {
    for (base::Waits held : {base::Waits::children, base::Waits::network}) {
        base::Runtime runtime(
            {.worker_threads = 2, .blocking_threads = 2, .lane_threads = 1, .children_threads = 2, .network_threads = 2});
        std::mutex gate;
        // Locked before the first task is spawned, so every body that starts stays on its thread
        // until the test unlocks the gate.
        std::unique_lock closed(gate);
        std::atomic<int> entered{0}, queued_ran{0};
        std::vector<base::OneshotReceiver<bool>> held_done;
        for (int i = 0; i < 6; ++i) {  // two hold the kind's threads, four queue behind them
            auto [tx, rx] = base::make_oneshot<bool>();
            held_done.push_back(std::move(rx));
            runtime.spawn([&, held, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                auto waited = co_await runtime.run_waiting(held, [&] {
                    // fetch_add returns the count before the addition: the two holders see 0 and
                    // 1, and the four queued bodies later see 2 to 5 and are counted.
                    if (entered.fetch_add(1) >= 2) queued_ran.fetch_add(1);
                    std::lock_guard wait(gate);
                });
                tx.send(waited.has_value());
            });
        }
        // Waits up to about a second for both threads of the held kind to be occupied; before
        // that, nothing is known to be queueing.
        for (int i = 0; i < 500 && entered.load() < 2; ++i) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(entered.load(), 2);
        const base::Waits other = held == base::Waits::children ? base::Waits::network : base::Waits::children;
        auto started = std::chrono::steady_clock::now();
        auto answers = runtime.block_on([&]() -> asio::awaitable<int> {
            auto general = co_await runtime.run_blocking([] { return 1; });
            auto lane = co_await runtime.run_blocking_lane([] { return 2; });
            auto of_other = co_await runtime.run_waiting(other, [] { return 4; });
            // The answers 1, 2 and 4 add up differently for each missing one: a total of 5, for
            // example, means the lane gave no value.
            co_return general.value_or(0) + lane.value_or(0) + of_other.value_or(0);
        }());
        EXPECT_EQ(answers, 7);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        // With the gate still closed, a count above zero would mean that a queued body had run on
        // a thread other than the two held ones.
        EXPECT_EQ(queued_ran.load(), 0);
        // Must come before the waits below: no body can finish while the gate is closed.
        closed.unlock();
        for (auto& rx : held_done) {
            auto done = rx.wait_for(30s);
            ASSERT_TRUE(done.has_value());
            EXPECT_TRUE(*done);
        }
        EXPECT_EQ(queued_ran.load(), 4);
    }
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
    base::Runtime runtime({.worker_threads = 2});
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
        throw std::runtime_error("failed");
        co_return;
    }()),
                 std::runtime_error);
}

TEST(Runtime, StopJoinsWithTasksStillSuspendedAndABodyRunning) {
    base::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    std::atomic<bool> body_started{false};
    std::atomic<bool> body_finished{false};
    // never_tx stays in scope without sending, so the task waiting on its receiver is still
    // suspended when stop() is called.
    auto [never_tx, never_rx] = base::make_oneshot<int>();
    // One task waits for a value that never comes; one waits on a long timer; one waits
    // for a blocking body that is still running when stop() is called.
    runtime.spawn([&]() -> asio::awaitable<void> { (void)co_await never_rx.receive(); });
    runtime.spawn([]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
    });
    runtime.spawn([&]() -> asio::awaitable<void> {
        (void)co_await runtime.run_blocking([&] {
            body_started = true;
            std::this_thread::sleep_for(50ms);
            body_finished = true;
        });
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!body_started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // stop() must find the body running, not queued: a queued body may be dropped without
    // starting, and body_finished would then stay false.
    ASSERT_TRUE(body_started);

    auto started = std::chrono::steady_clock::now();
    runtime.stop();
    EXPECT_TRUE(body_finished);  // a running body is never cut off
    // Far below the one-hour timer, so stop() cannot have waited for the suspended tasks to
    // finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    runtime.stop();  // idempotent, and the destructor after it is too
    // After the stop, block_on has to refuse with an exception instead of waiting for a task that
    // no worker will run.
    EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> { co_return; }()), std::logic_error);
}

}  // namespace

namespace {

// The six bodies would need about 300 ms on the one thread, but the runtime's scope ends soon
// after the first has started. The counter is declared outside that scope because bodies may still
// use it during teardown.
TEST(RuntimeTeardown, EndsWhileBlockingBodiesAreStillQueued) {
    // One blocking thread and several bodies: when the runtime goes, some of them are still
    // queued, holding the awaiters' executors. Releasing those must not touch a torn-down
    // io_context (AddressSanitizer watches it).
    std::atomic<int> started{0};
    {
        base::RuntimeOptions options;
        options.worker_threads = 2;
        options.blocking_threads = 1;
        base::Runtime runtime(options);
        for (int i = 0; i < 6; ++i) {
            runtime.spawn([&runtime, &started]() -> boost::asio::awaitable<void> {
                auto body = runtime.run_blocking([&started] {
                    ++started;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                });
                (void)co_await std::move(body);
            });
        }
        while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Fewer than six starts shows that the destructor dropped queued bodies instead of working
    // through them.
    EXPECT_LT(started.load(), 6);
}

}  // namespace
