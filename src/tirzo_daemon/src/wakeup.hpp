#pragma once
// A wake-up call for one coroutine at a time, from any thread. A notify that finds nobody
// waiting is kept for the next wait. Waits are hints, not items: a waiter looks at the state
// it waits for after every wake-up, so a wait that is cancelled loses nothing.
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/oneshot.hpp"

namespace tirzo_daemon::detail {

class Wakeup {
public:
    void notify() {
        std::unique_lock lock(mutex_);
        if (waiter_) {
            auto waiter = std::move(*waiter_);
            waiter_.reset();
            lock.unlock();
            if (waiter.send(true)) return;
            lock.lock();
        }
        pending_ = true;  // nobody waits now (or the waiter was cancelled): keep it
    }

    boost::asio::awaitable<void> wait() {
        std::optional<base::OneshotReceiver<bool>> receiver;
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                pending_ = false;
                co_return;
            }
            auto [tx, rx] = base::make_oneshot<bool>();
            waiter_.emplace(std::move(tx));
            receiver.emplace(std::move(rx));
        }
        (void)co_await receiver->receive();
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::optional<base::OneshotSender<bool>> waiter_;
};

}  // namespace tirzo_daemon::detail
