/*
 * Exercises a lock that owns the value it protects: access goes through a guard, and the lock is
 * given back when the guard leaves scope. An exception that escapes while a guard is held marks
 * the value as poisoned, and later locks report this as an error that still carries the value. The
 * tests rely on inner scopes and destruction order to decide when a guard is released.
 */
#include "zorva/base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Account {
    int balance = 0;
    std::string note;
};

// The guard is destroyed by an exception thrown after it was taken, which is the condition that
// poisons the account.
void throw_while_holding(base::Guarded<Account>& account) {
    auto guard = account.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->balance = -1;  // half-way through an update
    throw std::runtime_error("interrupted");
}

TEST(Guarded, NormalReleaseLeavesTheValueHealthy) {
    base::Guarded<Account> account(Account{10, "opened"});
    {
        auto guard = account.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->balance += 5;
    }
    auto guard = account.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->balance, 15);
    EXPECT_EQ((**guard).note, "opened");
    EXPECT_FALSE(account.is_poisoned());
}

TEST(Guarded, AThrowWhileHoldingPoisonsEveryLaterLock) {
    base::Guarded<Account> account;
    EXPECT_THROW(throw_while_holding(account), std::runtime_error);
    EXPECT_TRUE(account.is_poisoned());

    for (int attempt = 0; attempt < 3; ++attempt) {
        // Both locals die at the end of the iteration, so the next lock() does not block.
        // Repeating shows that taking the value out does not clear the poison.
        auto result = account.lock();
        ASSERT_FALSE(result.has_value());
        // The value stays reachable for callers that can cope with it, and stays poisoned.
        auto guard = std::move(result.error()).into_inner();
        EXPECT_EQ(guard->balance, -1);
    }
    // Two layers: the outer result says whether the lock was free, the inner one whether the value
    // is healthy.
    auto tried = account.try_lock();
    ASSERT_TRUE(tried.has_value());
    EXPECT_FALSE(tried->has_value());
}

TEST(Guarded, AGuardMadeDuringUnwindingDoesNotPoisonOnItsOwn) {
    base::Guarded<Account> account;
    struct TouchOnUnwind {
        base::Guarded<Account>& account;
        ~TouchOnUnwind() {
            auto guard = account.lock();  // made and dropped inside the same unwinding
            if (guard) (*guard)->note = "cleaned up";
        }
    };
    try {
        TouchOnUnwind touch{account};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(account.is_poisoned());
    auto guard = account.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->note, "cleaned up");
}

TEST(Guarded, TryLockReportsABusyValueWithoutBlocking) {
    base::Guarded<int> value(1);
    auto held = value.lock();
    ASSERT_TRUE(held.has_value());
    // The attempt needs a second thread, and held must outlive the join.
    std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
    other.join();
}

TEST(Guarded, ConcurrentIncrementsAreAllCounted) {
    base::Guarded<long> counter(0L);
    constexpr int threads = 8;
    constexpr int increments = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < increments; ++i) {
                auto guard = counter.lock();
                ASSERT_TRUE(guard.has_value());
                **guard += 1;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // 8 * 20000 = 160000; a lost update would give less.
    EXPECT_EQ(**counter.lock(), long{threads} * increments);
}

}  // namespace
