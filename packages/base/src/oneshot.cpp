/*
 * Lets blocked threads and at most one parked coroutine wait for the same event. settle() sets
 * sent under the mutex and wakes both kinds of waiter; waiter_ holds the coroutine until settle()
 * or a cancellation takes it out.
 */
#include "zorva/base/oneshot.hpp"

#include "parked.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::detail {

namespace asio = boost::asio;

// Needs the lock held on entry and returns with it released.
void OneshotCore::settle(std::unique_lock<std::mutex>& lock) {
    sent = true;
    // Emptied under the lock, so a cancellation arriving later finds no match and the handler
    // completes once.
    auto waiter = std::move(waiter_);
    lock.unlock();
    settled_.notify_all();
    if (waiter) std::move(*waiter).complete({});
}

bool OneshotCore::wait_settled_for(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout) {
    // If sent is already true this returns at once, even with a zero timeout.
    return settled_.wait_for(lock, timeout, [this] { return sent; });
}

asio::awaitable<void> OneshotCore::wait_settled() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
        [this](auto handler) {
            auto parked = std::make_shared<Parked>(std::move(handler));
            std::unique_lock lock(mutex);
            if (sent || waiter_) {
                lock.unlock();
                std::move(*parked).complete(sent ? ErrorCode() : ErrorCode(asio::error::already_started));
                return;
            }
            if (parked->slot().is_connected()) {
                parked->slot().assign([this, weak = std::weak_ptr(parked)](asio::cancellation_type) {
                    std::unique_lock lock(mutex);
                    auto waiter = weak.lock();
                    if (!waiter || waiter_ != waiter) return;  // already woken
                    waiter_.reset();
                    lock.unlock();
                    std::move(*waiter).complete(asio::error::operation_aborted);
                });
            }
            // Still under the lock that checked sent, so no settle() can slip in between and miss
            // this waiter.
            waiter_ = std::move(parked);
        },
        asio::use_awaitable);
}

}  // namespace base::detail
