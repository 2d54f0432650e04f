#include "zorva/base/runtime.hpp"

#include "zorva/base/process.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {

namespace asio = boost::asio;

Panicked panicked_from(std::exception_ptr exception) {
    Panicked out{exception, "non-standard exception"};
    try {
        if (exception) std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        out.message = e.what();
    } catch (...) {
    }
    return out;
}

namespace {

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void report_to_stderr(const Panicked& failure) {
    fmt::print(stderr, "vorlan_zorva_task_failed: {}\n", failure.message);
}

}  // namespace

struct Runtime::Impl {
    // The io_context comes first so that it is destroyed last: jobs still queued on the
    // pool when it is torn down hold tracked executors of the io_context, and releasing
    // them touches it. What the io_context's own torn-down tasks hold of the pool is an
    // untracked executor, which is never used after the pool's end.
    asio::io_context io;
    asio::thread_pool pool;
    asio::thread_pool lane;
    asio::thread_pool children;
    asio::thread_pool network;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;
    std::vector<std::thread> workers;
    std::function<void(const Panicked&)> on_task_failure;
    std::size_t blocking_threads;
    std::once_flag stop_once;
    std::atomic<bool> stopped{false};

    Impl(std::size_t worker_threads, std::size_t blocking, std::size_t lane_threads, std::size_t children_threads,
         std::size_t network_threads, std::function<void(const Panicked&)> on_failure)
        : io(static_cast<int>(worker_threads)),
          pool(blocking),
          lane(lane_threads),
          children(children_threads),
          network(network_threads),
          keep_running(io.get_executor()),
          on_task_failure(on_failure ? std::move(on_failure) : report_to_stderr),
          blocking_threads(blocking) {
        workers.reserve(worker_threads);
        for (std::size_t i = 0; i < worker_threads; ++i) {
            workers.emplace_back([this, i] { work(i); });
        }
    }

    void report(std::exception_ptr exception) noexcept {
        try {
            on_task_failure(panicked_from(exception));
        } catch (...) {
            // A failing reporter must not take the worker down with it.
        }
    }

    void work(std::size_t index) {
        auto name = fmt::format("zorva-rt-{}", index);
        pthread_setname_np(pthread_self(), name.c_str());
        this_thread_outlives_its_children();
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                // A plain handler threw (coroutines report through spawn); keep serving.
                report(std::current_exception());
            }
        }
    }

    bool on_worker() {
        if (io.get_executor().running_in_this_thread()) return true;
        auto self = std::this_thread::get_id();
        return std::any_of(workers.begin(), workers.end(), [&](const std::thread& t) { return t.get_id() == self; });
    }
    bool on_own_thread() {
        return on_worker() || pool.get_executor().running_in_this_thread() ||
               lane.get_executor().running_in_this_thread() || children.get_executor().running_in_this_thread() ||
               network.get_executor().running_in_this_thread();
    }

    asio::thread_pool::executor_type executor_of(Pool which) {
        switch (which) {
            case Pool::lane: return lane.get_executor();
            case Pool::children: return children.get_executor();
            case Pool::network: return network.get_executor();
            case Pool::general: break;
        }
        return pool.get_executor();
    }

    void stop() {
        std::call_once(stop_once, [this] {
            stopped.store(true);
            keep_running.reset();
            io.stop();
            for (auto& worker : workers) worker.join();
            for (asio::thread_pool* each : {&pool, &lane, &children, &network}) each->stop();
            for (asio::thread_pool* each : {&pool, &lane, &children, &network}) each->join();
        });
    }
};

Runtime::Runtime(RuntimeOptions options) {
    std::size_t workers = options.worker_threads ? options.worker_threads : std::max<std::size_t>(2, hardware_threads() / 2);
    std::size_t blocking = options.blocking_threads ? options.blocking_threads : std::max<std::size_t>(4, hardware_threads());
    std::size_t lane = options.lane_threads ? options.lane_threads : 2;
    std::size_t children = options.children_threads ? options.children_threads : std::max<std::size_t>(4, hardware_threads());
    std::size_t network = options.network_threads ? options.network_threads : std::max<std::size_t>(4, hardware_threads());
    impl_ = std::make_unique<Impl>(workers, blocking, lane, children, network, std::move(options.on_task_failure));
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
std::size_t Runtime::worker_count() const { return impl_->workers.size(); }
std::size_t Runtime::blocking_count() const { return impl_->blocking_threads; }

void Runtime::stop() {
    if (impl_->on_own_thread()) throw std::logic_error("Runtime::stop called from one of its own threads");
    impl_->stop();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(impl_->io, std::move(task), [impl = impl_.get()](std::exception_ptr exception) {
        if (exception) impl->report(exception);
    });
}

// A body that waited on git or a peer has usually read its whole answer (a listing of every
// file of a large checkout, an index copy) and freed it again; the allocator would keep
// those pages for the next allocation on the same arena, so each such body would leave the
// process larger by its own peak. Handing the free pages back bounds what the process
// keeps to what is in use.
void Runtime::give_back_free_memory() { ::malloc_trim(0); }

void limit_allocator_arenas() { ::mallopt(M_ARENA_MAX, 2); }

asio::awaitable<void> Runtime::run_on_pool(Pool which, std::function<void()> job) {
    auto target = impl_->executor_of(which);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [pool = target, job = std::move(job), which](auto handler) mutable {
            // The handler carries the awaiter's executor (and keeps its work counted) to
            // the pool and back: the awaiter resumes where it was, never on the pool.
            auto home = asio::get_associated_executor(handler);
            auto tracked = asio::prefer(home, asio::execution::outstanding_work.tracked);
            asio::post(pool, [job = std::move(job), handler = std::move(handler), tracked, which]() mutable {
                this_thread_outlives_its_children();  // a pool thread lasts as long as the runtime
                job();
                asio::post(tracked, std::move(handler));
                // After the answer is on its way: the caller does not wait for this.
                if (which == Pool::children || which == Pool::network) give_back_free_memory();
            });
        },
        asio::use_awaitable);
}

void Runtime::post_to_pool(Pool which, std::function<void()> job) {
    auto target = impl_->executor_of(which);
    asio::post(target, [impl = impl_.get(), job = std::move(job)] {
        this_thread_outlives_its_children();
        try {
            job();
        } catch (...) {
            impl->report(std::current_exception());
        }
    });
}

void Runtime::block_on_void(asio::awaitable<void> task) {
    // A blocking body may wait for async work (the workers are free to do it); a worker
    // may not, since the work it waits for could need that very worker.
    if (impl_->on_worker()) throw std::logic_error("Runtime::block_on called on a runtime worker");
    if (impl_->stopped.load()) throw std::logic_error("Runtime::block_on called after stop");
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(impl_->io, std::move(task), [&done](std::exception_ptr exception) {
        if (exception)
            done.set_exception(exception);
        else
            done.set_value();
    });
    finished.get();
}

}  // namespace base
