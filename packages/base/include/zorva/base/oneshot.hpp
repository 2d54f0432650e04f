#pragma once
// A channel that carries one value from one sender to one receiver, across threads.
//
//   auto [tx, rx] = base::make_oneshot<Reply>();
//   tx.send(reply);                          // false when the receiver is gone
//   auto reply = co_await rx.receive();      // Result<Reply, Closed>
//
// The receiver learns `Closed` when the sender was destroyed without sending (or when it
// is itself moved-from). Blocking callers (tests, the main thread, blocking bodies) use
// wait_for instead of a coroutine.

#include "zorva/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

// The sender was destroyed without sending, or the value was already taken.
struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

enum class WaitError { closed, timed_out };

namespace detail {

class Parked;

// The part of a channel's state that does not depend on the value type.
class OneshotCore {
public:
    std::mutex mutex;
    bool sent = false;           // the sender sent or was destroyed: the receiver can stop waiting
    bool receiver_gone = false;  // guarded by mutex, like everything here

    // Marks the channel settled and wakes the receiver; unlocks `lock`.
    void settle(std::unique_lock<std::mutex>& lock);
    // Suspends until settled. Throws operation_aborted when the wait is cancelled.
    boost::asio::awaitable<void> wait_settled();
    // Blocks until settled or the timeout passes; false on timeout. `lock` holds mutex.
    bool wait_settled_for(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout);

private:
    std::condition_variable settled_;
    std::shared_ptr<Parked> waiter_;
};

template <class T>
struct OneshotState : OneshotCore {
    std::optional<T> value;

    Result<T, Closed> take() {
        if (!value) return fail(Closed{});
        T out = std::move(*value);
        value.reset();
        return out;
    }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers the value; false (and the value is dropped) when the receiver is gone or
    // a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (state_->sent || state_->receiver_gone) return false;
        state_->value.emplace(std::move(value));
        state_->settle(lock);
        return true;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    void close() {
        auto state = std::move(state_);  // outlives the lock below
        if (!state) return;
        std::unique_lock lock(state->mutex);
        if (!state->sent) state->settle(lock);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // The value, or Closed. One receive at a time; a cancelled receive can be retried.
    [[nodiscard]] boost::asio::awaitable<Result<T, Closed>> receive() {
        auto state = state_;  // the wait keeps the channel alive even if *this moves
        if (!state) co_return fail(Closed{});  // a moved-from receiver
        co_await state->wait_settled();
        std::lock_guard lock(state->mutex);
        co_return state->take();
    }

    [[nodiscard]] Result<T, WaitError> wait_for(std::chrono::nanoseconds timeout) {
        if (!state_) return fail(WaitError::closed);  // a moved-from receiver
        std::unique_lock lock(state_->mutex);
        if (!state_->wait_settled_for(lock, timeout)) return fail(WaitError::timed_out);
        auto taken = state_->take();
        if (!taken) return fail(WaitError::closed);
        return std::move(*taken);
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    void close() {
        auto state = std::move(state_);  // outlives the lock below
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
        state->value.reset();  // a value nobody will read goes now, not with the sender
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base
