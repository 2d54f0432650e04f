#pragma once
// Runs a coroutine on a runtime's workers and waits for it from the test thread, with a
// bound: a coroutine that never ends fails the test instead of stalling it.
#include <chrono>
#include <cstdlib>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zorva/base/runtime.hpp"

namespace tirzo_test {

template <class T>
T run_coroutine(base::Runtime& runtime, boost::asio::awaitable<T> task,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not end";
        std::abort();  // its frame cannot be reclaimed; end the test process
    }
    return future.get();
}

}  // namespace tirzo_test
