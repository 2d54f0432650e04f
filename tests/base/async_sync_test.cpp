/*
 * Exercises the coroutine mutex and the one-value channel under real threads: arrival order,
 * mutual exclusion, cancellation, and ends that disappear. Coroutines are started on a
 * base::Runtime with spawn or block_on, while the test thread steers them by holding the mutex or
 * one end of the channel. Instead of assuming timing, the mutex tests wait for an observable
 * state, such as mutex.waiting() reaching a count, before they take the next step. Cancellation is
 * provoked by racing an operation against a timer with Asio's || operator.
 */
#include "zorva/base/async_mutex.hpp"
#include "zorva/base/oneshot.hpp"
#include "zorva/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Polls until the condition holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
    // The condition is tested before the clock, so one that already holds returns at once. Expect
    // up to 10 seconds before a failure is reported.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Serves as the time-out side of a || race. The timer lives in the coroutine frame, so it lasts as
// long as the wait does.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Requeues the coroutine on its executor, which gives other ready work a chance to run while the
// caller still holds whatever lock it has.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

class AsyncMutexTest : public ::testing::Test {
protected:
    base::Runtime runtime{base::RuntimeOptions{.worker_threads = 4}};
    base::AsyncMutex mutex;
};

TEST_F(AsyncMutexTest, WaitersAreServedInArrivalOrderOneAtATime) {
    constexpr int waiters = 40;
    // Held by the test so that the coroutines below queue up instead of running through.
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    std::vector<int> order;  // written only under the mutex
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> finished{0};
    for (int i = 0; i < waiters; ++i) {
        // The index is captured by value because the loop moves on; the rest is by reference and
        // has to outlive the coroutines.
        runtime.spawn([&, i]() -> asio::awaitable<void> {
            auto lock = co_await mutex.lock();
            // fetch_add returns the previous count, so anything but 0 means that another coroutine
            // is inside the lock.
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            co_await yield();  // let other workers try to get in meanwhile
            inside.fetch_sub(1);
            finished.fetch_add(1);
        });
        // Queue them one by one so that arrival order is known.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    holder.reset();
    ASSERT_TRUE(eventually([&] { return finished.load() == waiters; }));
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected(waiters);
    for (int i = 0; i < waiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncMutexTest, ManyCoroutinesOnFourThreadsNeverOverlap) {
    constexpr int tasks = 200;
    constexpr int rounds = 10;
    long counter = 0;  // deliberately not atomic: the mutex is what protects it
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> finished{0};
    for (int t = 0; t < tasks; ++t) {
        runtime.spawn([&]() -> asio::awaitable<void> {
            for (int r = 0; r < rounds; ++r) {
                auto lock = co_await mutex.lock();
                int now = inside.fetch_add(1) + 1;
                int seen = max_inside.load();
                // Raises the maximum without losing a larger value from another thread: a failed
                // exchange reloads seen, and the loop ends once seen is at least now.
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                }
                // Reading before the yield and writing after it leaves a wide gap. If two
                // coroutines overlapped here, one increment would be lost and the total would fall
                // below 200 x 10 = 2000.
                long before = counter;
                co_await yield();
                counter = before + 1;
                inside.fetch_sub(1);
            }
            // Each lock ended with its loop round, so once the count is complete no coroutine
            // holds the mutex and the try_lock below has to succeed.
            finished.fetch_add(1);
        });
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == tasks; }));
    EXPECT_EQ(max_inside.load(), 1);
    // Taking the mutex orders this read after the last coroutine's write, as counter is a plain
    // long.
    auto lock = mutex.try_lock();
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(counter, long{tasks} * rounds);
}

TEST_F(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndBlocksNobody) {
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    // A waiter that gives up after a time-out.
    auto gave_up = runtime.block_on([&]() -> asio::awaitable<bool> {
        // The || operator cancels the loser and yields a variant; index 1 is the timer. The test
        // holds the mutex throughout, so the lock cannot win.
        auto winner = co_await (mutex.lock() || sleep_for(20ms));
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(gave_up);
    // The entry has to be gone already, not skipped at some later unlock.
    EXPECT_EQ(mutex.waiting(), 0u);

    std::atomic<bool> acquired{false};
    // A second waiter checks that the release reaches it. A leftover entry from the cancelled one
    // would receive the mutex in its place.
    runtime.spawn([&]() -> asio::awaitable<void> {
        auto lock = co_await mutex.lock();
        acquired = true;
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    holder.reset();
    EXPECT_TRUE(eventually([&] { return acquired.load(); }));
}

TEST_F(AsyncMutexTest, ALockHandedToACoroutineThatNeverRunsPassesOn) {
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    // The first waiter lives on an io_context that is destroyed without running it again.
    auto doomed = std::make_unique<asio::io_context>();
    // A plain bool is enough: the doomed context runs solely inside poll(), on this thread.
    bool doomed_ran = false;
    asio::co_spawn(*doomed, [&]() -> asio::awaitable<void> {
        auto lock = co_await mutex.lock();
        doomed_ran = true;
    }, asio::detached);
    // Runs the coroutine up to its wait on the mutex, then returns because nothing else is ready.
    doomed->poll();
    ASSERT_EQ(mutex.waiting(), 1u);

    std::atomic<bool> acquired{false};
    runtime.spawn([&]() -> asio::awaitable<void> {
        auto lock = co_await mutex.lock();
        acquired = true;
    });
    // Waiting for a count of 2 makes sure the live waiter stands behind the doomed one.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

    holder.reset();  // hands the mutex to the doomed waiter
    // The mutex now belongs to the first waiter even though it has not resumed, so the second must
    // not get in.
    EXPECT_FALSE(acquired.load());
    doomed.reset();  // its resumption is dropped, and the mutex goes on
    EXPECT_TRUE(eventually([&] { return acquired.load(); }));
    EXPECT_FALSE(doomed_ran);
}

TEST(AsyncMutexLock, MovesAndUnlocksOnce) {
    base::AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());

    base::AsyncMutex::Lock moved = std::move(*first);
    // The optional still contains the moved-from lock, so it can be asked whether it owns
    // anything.
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    first.reset();  // the moved-from lock releases nothing
    EXPECT_FALSE(mutex.try_lock().has_value());

    moved.unlock();
    // The second unlock must do nothing; otherwise it could release a mutex that someone else has
    // taken since.
    moved.unlock();
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
}

class OneshotTest : public ::testing::Test {
protected:
    base::Runtime runtime{base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(OneshotTest, AValueSentBeforeTheReceiveArrives) {
    // A move-only type shows that the value is moved through the channel and never copied.
    auto [tx, rx] = base::make_oneshot<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
    EXPECT_FALSE(tx.send(std::make_unique<int>(43)));  // one value only
    auto got = runtime.block_on(rx.receive());
    ASSERT_TRUE(got.has_value());
    // The first star unwraps the result, the second the pointer.
    EXPECT_EQ(**got, 42);
    // The value was taken; a second receive learns the channel is spent.
    EXPECT_FALSE(runtime.block_on(rx.receive()).has_value());
}

TEST_F(OneshotTest, AReceiveWaitsForASendFromAnotherThread) {
    auto [tx, rx] = base::make_oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        // The delay makes it likely that the receive is already waiting when the value comes,
        // unlike in the test above.
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.send(7));
    });
    auto got = runtime.block_on(rx.receive());
    // Joined before the assertions: an ASSERT that returned early with the thread still joinable
    // would terminate the program.
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
}

TEST_F(OneshotTest, DroppingTheSenderClosesTheChannel) {
    auto [tx, rx] = base::make_oneshot<int>();
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        // Moving the sender into a local destroys it when the body ends, without a value having
        // been sent.
        auto gone = std::move(tx);
    });
    auto got = runtime.block_on(rx.receive());
    dropper.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), base::Closed{});
}

TEST_F(OneshotTest, SendingToADroppedReceiverFails) {
    auto [tx, rx] = base::make_oneshot<int>();
    { auto gone = std::move(rx); }
    // With the receiver destroyed, send reports false instead of storing a value nobody can take.
    EXPECT_FALSE(tx.send(1));
}

TEST_F(OneshotTest, ACancelledReceiveCanBeRetried) {
    auto [tx, rx] = base::make_oneshot<int>();
    bool timed_out = runtime.block_on([&]() -> asio::awaitable<bool> {
        // The timer wins because nothing has been sent. Cancelling the receive must neither use up
        // the channel nor count as dropping the receiver, so the send and the second receive below
        // still work.
        auto winner = co_await (rx.receive() || sleep_for(20ms));
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(tx.send(5));
    auto got = runtime.block_on(rx.receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 5);
}

TEST(OneshotWaitFor, BlockingCallersSeeValueClosedOrTimeout) {
    {
        auto [tx, rx] = base::make_oneshot<int>();
        // wait_for blocks the calling thread and needs no runtime. A time-out leaves the channel
        // usable: the same receiver gets the 9 afterwards.
        EXPECT_EQ(rx.wait_for(10ms).error(), base::WaitError::timed_out);
        std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(9)); });
        auto got = rx.wait_for(10s);
        sender.join();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, 9);
    }
    {
        auto [tx, rx] = base::make_oneshot<int>();
        std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        auto got = rx.wait_for(10s);
        dropper.join();
        // A dropped sender ends the wait as closed, well before the 10 seconds are over, and is
        // told apart from timed_out.
        EXPECT_EQ(got.error(), base::WaitError::closed);
    }
}

}  // namespace
