#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine instead of a thread.
//
//   base::AsyncMutex mutex;
//   auto lock = co_await mutex.lock();   // released when `lock` goes out of scope
//
// Waiters are served first come, first served. A waiting coroutine that is cancelled
// leaves the queue (its co_await throws boost::system::system_error with
// operation_aborted); one that is handed the lock but destroyed before it runs (its
// io_context went away) gives the lock on to the next waiter. Safe from any thread of a
// multi-threaded io_context. The mutex must outlive its waiters.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace base {

class AsyncMutex {
public:
    // Ownership of the mutex; movable, unlocks on destruction.
    class Lock {
    public:
        Lock() = default;
        Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Lock& operator=(Lock&& other) noexcept;
        ~Lock() { unlock(); }

        void unlock();
        [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] boost::asio::awaitable<Lock> lock();
    // Takes the mutex only if it is free and nobody is queued for it.
    [[nodiscard]] std::optional<Lock> try_lock();
    // How many coroutines are queued right now; for diagnostics and tests.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct State;
    struct Handover;
    void release();
    std::unique_ptr<State> state_;
};

}  // namespace base
