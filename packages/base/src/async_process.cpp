/*
 * Runs a child process without blocking a thread, feeding its stdin and collecting both outputs
 * until it exits, and hands the result to the awaiting coroutine. async_run_process() spawns the
 * child and gives it to an AsyncRun, which the handlers of its pending operations keep alive.
 * State changes after start() happen on one strand, so no lock is needed. Normally both outputs
 * reach end of file, then the exit is awaited, the child is reaped and finish() delivers. A
 * deadline, a cap, a cancellation or a throwing callback goes through stop() instead, which kills
 * first and then joins the same path of reaping and delivery.
 */
#include "zorva/base/async_process.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process_spawn.hpp"
#include "zorva/base/secure.hpp"

namespace base {
namespace {

namespace asio = boost::asio;
using process_detail::Child;
using Outcome = Result<ProcessResult, ProcessError>;
using Clock = std::chrono::steady_clock;

// Deadline and Cap still end in an ordinary result with a flag set; Cancelled ends in an ECANCELED
// error, and Threw in the callback's own exception.
enum class StopReason { Deadline, Cap, Cancelled, Threw };

// One child run, driven by completion handlers on a strand. It owns the awaiting
// coroutine's handler; pending operations own it. Whatever way it goes away (completion,
// cancellation, or its io_context being destroyed with operations pending), the child's
// group is killed if still running and the child is reaped.
template <class Handler>
class AsyncRun : public std::enable_shared_from_this<AsyncRun<Handler>> {
public:
    // Members are initialised in declaration order, so handler_ must precede handler_ex_, and
    // child_ must precede pid_ and the three streams that take over its descriptors.
    AsyncRun(Handler handler, Child child, ProcessSpec spec, Clock::time_point started)
        : handler_(std::move(handler)),
          handler_ex_(asio::get_associated_executor(handler_)),
          work_(asio::make_work_guard(handler_ex_)),
          strand_(asio::make_strand(handler_ex_)),
          spec_(std::move(spec)),
          started_(started),
          child_(std::move(child)),
          pid_(child_.pid()),
          in_(strand_, child_.stdin_w.release()),
          out_(strand_, child_.stdout_r.release()),
          err_(strand_, child_.stderr_r.release()),
          deadline_(strand_),
          exit_poll_(strand_) {
        // Without a pidfd the run still works: wait_again() falls back to polling with a timer.
        if (auto pidfd = process_detail::open_pidfd(pid_)) pidfd_.emplace(strand_, pidfd.release());
    }

    // child_ kills the group and reaps when we go away before the child was reaped.
    // The read blocks held the last chunks read, which may be secrets.
    ~AsyncRun() {
        secure_zero(out_buffer_.data(), out_buffer_.size());
        secure_zero(err_buffer_.data(), err_buffer_.size());
    }

    AsyncRun(const AsyncRun&) = delete;
    AsyncRun& operator=(const AsyncRun&) = delete;

    void start() {
        auto self = this->shared_from_this();
        slot_ = asio::get_associated_cancellation_slot(handler_);
        if (slot_.is_connected()) {
            // A weak pointer, so that the slot does not keep the run alive. The signal may come
            // from outside the strand, hence the post.
            slot_.assign([weak = std::weak_ptr<AsyncRun>(self)](asio::cancellation_type type) {
                if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
                    asio::cancellation_type::none)
                    return;
                if (auto run = weak.lock())
                    asio::post(run->strand_, [run] { run->stop(StopReason::Cancelled); });
            });
        }
        asio::dispatch(strand_, [self] { self->begin(); });
    }

private:
    void begin() {
        if (spec_.timeout) {
            // Counted from before the spawn, so the time spent spawning uses up part of the
            // timeout.
            deadline_.expires_at(started_ + *spec_.timeout);
            deadline_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
                if (!ec) self->stop(StopReason::Deadline);
            });
        }
        // With nothing to send, closing at once gives the child end of file instead of leaving it
        // waiting for input.
        if (spec_.stdin_data.empty()) in_.close();
        else write_more();
        read_more(1);
        read_more(2);
    }

    asio::posix::stream_descriptor& output(int stream) { return stream == 1 ? out_ : err_; }

    void write_more() {
        // A write may take only part of the rest: if 65536 of 100000 bytes go out, written_
        // becomes 65536 and the next call offers the remaining 34464.
        auto rest = asio::buffer(spec_.stdin_data.data() + written_, spec_.stdin_data.size() - written_);
        in_.async_write_some(rest, [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
            self->written_ += n;
            // Any error (EPIPE: the child stopped reading) just ends our input.
            if (ec && self->written_ < self->spec_.stdin_data.size()) self->result_.stdin_incomplete = true;
            if (ec || self->written_ == self->spec_.stdin_data.size()) self->close(self->in_);
            else self->write_more();
        });
    }

    void read_more(int stream) {
        auto& buffer = stream == 1 ? out_buffer_ : err_buffer_;
        output(stream).async_read_some(
            asio::buffer(buffer), [self = this->shared_from_this(), stream](boost::system::error_code ec, size_t n) {
                self->on_read(stream, ec, n);
            });
    }

    void on_read(int stream, boost::system::error_code ec, size_t n) {
        // Closing a stream completes its pending read with an error; after stop() that late
        // completion must not start the normal ending again.
        if (stopping_ || done_) return;
        if (n > 0 && !keep(stream, std::string_view((stream == 1 ? out_buffer_ : err_buffer_).data(), n))) {
            stop(StopReason::Cap);
            return;
        }
        // keep() returns true after a throwing callback, having already called stop(), so this
        // check is what prevents another read.
        if (stopping_) return;
        if (!ec) {
            read_more(stream);
            return;
        }
        close(output(stream));
        // End of file comes only once every holder of the write end has closed it, so a descendant
        // that inherited an output keeps the run going after the child itself exits.
        if (!out_.is_open() && !err_.is_open()) {
            close(in_);  // both outputs done; a child still wanting input gets end of file
            await_exit();
        }
    }

    // False when the chunk broke a cap under OnCap::Kill.
    bool keep(int stream, std::string_view chunk) {
        // The callback sees the whole chunk before the cap is applied, including bytes the result
        // will not keep.
        if (spec_.on_output) {
            // An exception from the callback goes to the awaiting coroutine (after the kill and
            // the reap), as run_process lets it reach its caller; never out of io_context::run.
            try {
                spec_.on_output(stream, chunk);
            } catch (...) {
                thrown_ = std::current_exception();
                stop(StopReason::Threw);
                return true;
            }
        }
        bool kept = stream == 1
                        ? process_detail::keep_within_cap(result_.out, spec_.stdout_cap, chunk, result_.out_truncated)
                        : process_detail::keep_within_cap(result_.err, spec_.stderr_cap, chunk, result_.err_truncated);
        // Under Truncate reading goes on past the cap, so the child does not block on a full pipe.
        return kept || spec_.on_cap == OnCap::Truncate;
    }

    static void close(asio::posix::stream_descriptor& descriptor) {
        boost::system::error_code ignored;
        descriptor.close(ignored);  // also cancels what is pending on it
    }

    void stop(StopReason reason) {
        // The first reason wins: a deadline firing after a cap was broken changes nothing.
        if (stopping_ || done_) return;
        stopping_ = true;
        result_.timed_out = reason == StopReason::Deadline;
        result_.killed_at_cap = reason == StopReason::Cap;
        if (reason == StopReason::Cancelled) cancelled_ = true;
        // Reaping only happens on this strand, so the leader is still unreaped here.
        process_detail::end_child_tree(pid_, true);
        close(in_);
        close(out_);
        close(err_);
        await_exit();
    }

    void await_exit() {
        // stop() can arrive when the outputs have ended and the exit is already being awaited; a
        // second wait must not be started.
        if (awaiting_exit_) return;
        awaiting_exit_ = true;
        wait_again();
    }

    void wait_again() {
        auto self = this->shared_from_this();
        if (pidfd_) {
            pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                               [self](boost::system::error_code ec) {
                                   if (!ec) self->try_reap();
                               });
            return;
        }
        exit_poll_.expires_after(std::chrono::milliseconds(2));
        exit_poll_.async_wait([self](boost::system::error_code ec) {
            if (!ec) self->try_reap();
        });
    }

    void try_reap() {
        if (done_) return;
        int status = 0;
        pid_t got = process_detail::try_reap(pid_, status);
        // Still running, or interrupted by a signal: neither says anything about the exit, so wait
        // once more.
        if (got == 0 || (got < 0 && errno == EINTR)) {
            wait_again();
            return;
        }
        // The child is no longer ours to reap; released, child_ will not signal a pid the system
        // may have reused.
        child_.release();
        if (got == pid_) process_detail::record_status(result_, status);
        if (got < 0 && !cancelled_)
            finish(fail(ProcessError{errno, "the child was reaped elsewhere"}));
        else
            finish(cancelled_ ? Outcome(fail(ProcessError{ECANCELED, "the run was cancelled"}))
                              : Outcome(std::move(result_)));
    }

    // Runs once, on the strand. Cancelling the timers and closing the pidfd lets their handlers
    // drop their references to the run. The slot is cleared before the handler is posted, since
    // the coroutine may use it for its next operation, and work_ is let go only after the post, so
    // the executor does not run out of work in between.
    void finish(Outcome outcome) {
        done_ = true;
        deadline_.cancel();
        exit_poll_.cancel();
        if (pidfd_) close(*pidfd_);
        if (slot_.is_connected()) slot_.clear();
        asio::post(handler_ex_, asio::append(std::move(handler_), thrown_, std::move(outcome)));
        work_.reset();
    }

    Handler handler_;
    asio::any_io_executor handler_ex_;
    asio::executor_work_guard<asio::any_io_executor> work_;
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_slot slot_;
    ProcessSpec spec_;
    Clock::time_point started_;
    Child child_;  // owns the duty to reap until try_reap has done it
    pid_t pid_;
    asio::posix::stream_descriptor in_, out_, err_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    asio::steady_timer deadline_, exit_poll_;
    // One block per stream, because both reads are pending at the same time.
    std::array<char, process_detail::kReadChunk> out_buffer_, err_buffer_;
    size_t written_ = 0;
    ProcessResult result_;
    std::exception_ptr thrown_;
    bool stopping_ = false, awaiting_exit_ = false, cancelled_ = false, done_ = false;
};

}  // namespace

asio::awaitable<Outcome> async_run_process(ProcessSpec spec) {
    // Writing to a child that closed its stdin would otherwise raise SIGPIPE, which by default
    // ends the whole process; write_more() expects EPIPE instead.
    ignore_sigpipe();
    if (spec.end_at_stdout_eof)
        co_return fail(ProcessError{EINVAL, "end_at_stdout_eof is for run_process only"});
    if (spec.stdin_null || spec.stderr_null)
        co_return fail(ProcessError{EINVAL, "the asynchronous runner pipes every standard stream"});
    auto started = Clock::now();
    auto child = process_detail::spawn(spec);
    if (!child) co_return fail(std::move(child).error());
    // With an exception_ptr first, use_awaitable rethrows it in the awaiting coroutine.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
        [&](auto handler) {
            using H = std::decay_t<decltype(handler)>;
            // This local reference ends with the lambda; from then on the operations begun by
            // start() hold the run.
            auto run = std::make_shared<AsyncRun<H>>(std::move(handler), std::move(*child), std::move(spec), started);
            run->start();
        },
        asio::use_awaitable);
}

}  // namespace base
