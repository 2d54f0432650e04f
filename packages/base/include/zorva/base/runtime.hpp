#pragma once
// The process's asynchronous runtime: one io_context run by a few worker threads for
// coroutines (command tasks, readers, servers, proxies), and a separate thread pool for
// blocking work (broker command bodies, git runs, file hashing), so that nothing blocking
// ever runs on a worker.
//
//   base::Runtime runtime;
//   runtime.spawn(serve());                                  // detached
//   auto digest = co_await runtime.run_blocking([&] { return hash_file(path); });
//   if (!digest) ... // the body threw: digest.error().message
//
// Bodies that all wait for one shared lock go to a lane of their own (run_blocking_lane):
// queued behind the lock, they hold the lane's threads, never those the rest of the
// blocking work needs. Bodies that wait on a child (git, an opener, a host) or on the
// network go to a pool of their kind (run_waiting): a stalled git or a silent peer can
// hold every thread of its kind, and then only more of the same kind queues, never a
// command that waits on neither.
//
// run_blocking reports a body that threw as a `Panicked` error value, never by rethrowing,
// so a caller always tells "the body failed to finish" from whatever the body returned.

#include "zorva/base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

// A blocking body ended with an exception instead of a result.
struct Panicked {
    std::exception_ptr exception;
    std::string message;  // what() of a std::exception, else a fixed text
};

[[nodiscard]] Panicked panicked_from(std::exception_ptr exception);

struct RuntimeOptions {
    std::size_t worker_threads = 0;    // 0: max(2, hardware threads / 2)
    std::size_t blocking_threads = 0;  // 0: max(4, hardware threads)
    // Told about every spawned task that ended with an exception (the process carries on).
    // Default: one line on stderr. Called on a worker thread (on the lane for a body given
    // to post_blocking_lane); must not throw.
    std::function<void(const Panicked&)> on_task_failure;
    std::size_t lane_threads = 0;      // 0: 2
    std::size_t children_threads = 0;  // 0: max(4, hardware threads)
    std::size_t network_threads = 0;   // 0: max(4, hardware threads)
};

// What a blocking body given to run_waiting waits on.
enum class Waits { children, network };

// Keeps the allocator to two arenas for the whole process: memory one thread freed is
// reused by the next step on another thread instead of staying reserved beside it, so a
// process whose steps move between many pool threads grows by its largest step, not by the
// sum of them. Call once at start, before threads exist.
void limit_allocator_arenas();

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops and joins every thread; see stop().
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::any_io_executor executor() const;
    [[nodiscard]] std::size_t worker_count() const;
    [[nodiscard]] std::size_t blocking_count() const;

    // Runs the task detached on the workers. An exception it ends with goes to
    // on_task_failure.
    void spawn(boost::asio::awaitable<void> task);
    // The same for a callable that makes the task, kept alive until the task ends. Prefer
    // this for lambdas with captures: `spawn(lambda())` would leave the coroutine pointing
    // at a closure that is gone by the time it runs.
    template <class F>
        requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
    void spawn(F make_task) {
        spawn(keep_alive_while_running(std::move(make_task)));
    }

    // Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor
    // with fn's result, or Panicked when fn threw. A started body always runs to its end;
    // cancelling the awaiter does not interrupt it.
    template <class F, class R = std::invoke_result_t<F&>>
    [[nodiscard]] boost::asio::awaitable<Result<R, Panicked>> run_blocking(F fn) {
        return run_blocking_in(Pool::general, std::move(fn));
    }
    // As run_blocking, on the lane: for bodies that wait for one lock shared by them all.
    template <class F, class R = std::invoke_result_t<F&>>
    [[nodiscard]] boost::asio::awaitable<Result<R, Panicked>> run_blocking_lane(F fn) {
        return run_blocking_in(Pool::lane, std::move(fn));
    }

    // As run_blocking, on the pool of bodies that wait on KIND.
    template <class F, class R = std::invoke_result_t<F&>>
    [[nodiscard]] boost::asio::awaitable<Result<R, Panicked>> run_waiting(Waits kind, F fn) {
        return run_blocking_in(kind == Waits::children ? Pool::children : Pool::network, std::move(fn));
    }

    // Hands fn to the lane and returns at once, from any thread; nothing awaits it. For a
    // body that answers for itself (a command's reply), with no task to resume afterwards.
    // fn must not throw; one that does is reported to on_task_failure. Bodies still queued
    // when the runtime stops never start (they are destroyed).
    template <class F>
        requires std::is_invocable_r_v<void, F&>
    void post_blocking_lane(F fn) {
        auto shared = std::make_shared<F>(std::move(fn));
        post_to_pool(Pool::lane, [shared] { (*shared)(); });
    }

    // Runs the task on the workers and blocks the calling thread until it ends; its
    // exception is rethrown here. For main(), tests and blocking bodies; never on a worker
    // (std::logic_error).
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            block_on_void(std::move(task));
        } else {
            std::optional<T> out;
            block_on_void(store_into(std::move(task), out));
            return std::move(*out);
        }
    }

    // Stops the workers (tasks still suspended are abandoned and destroyed) and the
    // blocking pool (queued bodies never start; running ones finish first), then joins all
    // threads. Idempotent; never from one of the runtime's own threads.
    void stop();

private:
    struct Impl;
    enum class Pool { general, lane, children, network };

    template <class F, class R = std::invoke_result_t<F&>>
    boost::asio::awaitable<Result<R, Panicked>> run_blocking_in(Pool pool, F fn) {
        std::optional<Result<R, Panicked>> outcome;
        co_await run_on_pool(pool, [&fn, &outcome]() noexcept {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    outcome.emplace();
                } else {
                    outcome.emplace(fn());
                }
            } catch (...) {
                outcome.emplace(fail(panicked_from(std::current_exception())));
            }
        });
        co_return std::move(*outcome);
    }

    // The job runs on the pool while the awaiter stays suspended, so it may refer to the
    // awaiter's locals.
    boost::asio::awaitable<void> run_on_pool(Pool pool, std::function<void()> job);
    void post_to_pool(Pool pool, std::function<void()> job);
    void block_on_void(boost::asio::awaitable<void> task);
    static void give_back_free_memory();

    template <class F>
    static boost::asio::awaitable<void> keep_alive_while_running(F make_task) {
        co_await make_task();
    }

    template <class T>
    static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }

    std::unique_ptr<Impl> impl_;
};

}  // namespace base
