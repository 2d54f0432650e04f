#pragma once
// Waits that race several operations (`a || b` of Asio's awaitable operators) run each
// branch as a coroutine of its own, and the branches share cancellation slots that Asio does
// not guard: on the runtime's pool of workers one branch could resume on one thread while
// another's completion cancels it from a second thread, which frees what the first still
// uses. Every coroutine that races operations so runs on a strand of its own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

// TASK run to its end on a new strand of the caller's executor; the caller resumes on its own.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace base
