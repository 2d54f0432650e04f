#include "zorva/base/async_mutex.hpp"

#include "parked.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace base {

namespace asio = boost::asio;

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;  // stays true while the lock passes from one owner to the next
    std::deque<std::shared_ptr<detail::Parked>> waiters;
};

// The mutex in transit to a waiter. If the waiter's resumption is dropped unrun, the mutex
// goes on to the next waiter instead of staying taken forever.
struct AsyncMutex::Handover {
    AsyncMutex* mutex;
    explicit Handover(AsyncMutex* m) : mutex(m) {}
    Handover(Handover&& other) noexcept : mutex(std::exchange(other.mutex, nullptr)) {}
    Handover& operator=(Handover&&) = delete;
    ~Handover() {
        if (mutex) mutex->release();
    }
    // The waiter's coroutine is about to run and take ownership itself.
    void release() { mutex = nullptr; }
};

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Lock::unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->release();
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
    std::lock_guard guard(state_->mutex);
    // A queued waiter implies `locked`, so this never jumps the queue.
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Lock(this);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard guard(state_->mutex);
    return state_->waiters.size();
}

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
    if (auto lock = try_lock()) co_return std::move(*lock);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ErrorCode)>(
        [this](auto handler) {
            auto parked = std::make_shared<detail::Parked>(std::move(handler));
            std::unique_lock guard(state_->mutex);
            if (!state_->locked) {  // released between try_lock and here
                state_->locked = true;
                guard.unlock();
                std::move(*parked).complete({}, Handover(this));
                return;
            }
            if (parked->slot().is_connected()) {
                parked->slot().assign([state = state_.get(), weak = std::weak_ptr(parked)](asio::cancellation_type) {
                    std::unique_lock guard(state->mutex);
                    auto waiter = weak.lock();
                    auto it = std::find(state->waiters.begin(), state->waiters.end(), waiter);
                    if (!waiter || it == state->waiters.end()) return;  // already handed the lock
                    state->waiters.erase(it);
                    guard.unlock();
                    std::move(*waiter).complete(asio::error::operation_aborted);
                });
            }
            state_->waiters.push_back(std::move(parked));
        },
        asio::use_awaitable);
    co_return Lock(this);
}

void AsyncMutex::release() {
    std::unique_lock guard(state_->mutex);
    if (state_->waiters.empty()) {
        state_->locked = false;
        return;
    }
    auto next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    guard.unlock();
    std::move(*next).complete({}, Handover(this));
}

}  // namespace base
