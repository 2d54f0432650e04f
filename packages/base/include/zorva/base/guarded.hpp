#pragma once
// A value that can only be reached through its lock, and that remembers a failure.
//
//   base::Guarded<State> state;
//   auto guard = state.lock();
//   if (!guard) return base::fail("state_poisoned");   // an earlier holder threw
//   guard->counter += 1;
//
// A guard destroyed while an exception unwinds (std::uncaught_exceptions() grew since the
// guard was made) poisons the value: the holder was interrupted half-way and the value may
// break its invariants. Every later lock reports that, and a caller that can repair or
// ignore the damage takes the lock anyway with `std::move(guard.error()).into_inner()`.
//
// The lock is a std::mutex: never hold a guard across a co_await.

#include "zorva/base/result.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class Guarded {
public:
    // Exclusive access to the value for as long as it lives.
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    // The error of a lock on a poisoned value. The lock is held all the same.
    class Poisoned {
    public:
        Poisoned(Poisoned&&) noexcept = default;
        Poisoned& operator=(Poisoned&&) = delete;
        // Access despite the poison, for callers that can cope with a half-updated value.
        [[nodiscard]] Guard into_inner() && { return std::move(guard_); }

    private:
        friend class Guarded;
        explicit Poisoned(Guard guard) : guard_(std::move(guard)) {}
        Guard guard_;
    };

    using LockResult = Result<Guard, Poisoned>;

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the value is free.
    [[nodiscard]] LockResult lock() { return wrap(std::unique_lock<std::mutex>(mutex_)); }

    // Never blocks: nullopt while another thread holds the value.
    [[nodiscard]] std::optional<LockResult> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return wrap(std::move(lock));
    }

    [[nodiscard]] bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    LockResult wrap(std::unique_lock<std::mutex> lock) {
        Guard guard(*this, std::move(lock));
        if (is_poisoned()) return fail(Poisoned(std::move(guard)));
        return guard;
    }

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace base
