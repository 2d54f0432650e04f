#pragma once
// A coroutine parked in one of our queues (the async mutex, one-shot channels): its
// completion handler and a work-tracked executor, so that the io_context does not run dry
// while it waits, and so that it is always resumed on its own executor, never inline in
// whoever released it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace base::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

class Parked {
public:
    using Handler = asio::any_completion_handler<void(ErrorCode)>;

    template <class ConcreteHandler>
    explicit Parked(ConcreteHandler&& handler)
        : slot_(asio::get_associated_cancellation_slot(handler)),
          executor_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                                 asio::execution::outstanding_work.tracked)),
          handler_(std::forward<ConcreteHandler>(handler)) {}

    Parked(Parked&&) noexcept = default;
    Parked& operator=(Parked&&) noexcept = default;

    // Where a cancellation request for this wait arrives; may be unconnected.
    asio::cancellation_slot& slot() { return slot_; }

    // Resumes the coroutine later on its executor with ec. `keepalive` travels with the
    // resumption: its release() is called just before the coroutine runs, and if the
    // executor drops the resumption unrun (its io_context was destroyed first) it is
    // destroyed unreleased instead. That is how a handed-over lock is passed on when its
    // new owner never runs.
    template <class Keepalive>
    void complete(ErrorCode ec, Keepalive keepalive) &&;
    void complete(ErrorCode ec) &&;

    // Called by the resumption, on the coroutine's executor.
    void resume(ErrorCode ec) {
        if (slot_.is_connected()) slot_.clear();
        std::move(handler_)(ec);
    }

    const asio::any_io_executor& executor() const { return executor_; }

private:
    asio::cancellation_slot slot_;
    asio::any_io_executor executor_;
    Handler handler_;
};

struct NoKeepalive {
    void release() {}
};

template <class Keepalive>
struct ParkedResumption {
    Parked parked;
    ErrorCode ec;
    Keepalive keepalive;
    void operator()() {
        keepalive.release();
        parked.resume(ec);
    }
};

template <class Keepalive>
void Parked::complete(ErrorCode ec, Keepalive keepalive) && {
    auto executor = executor_;
    asio::post(executor, ParkedResumption<Keepalive>{std::move(*this), ec, std::move(keepalive)});
}

inline void Parked::complete(ErrorCode ec) && { std::move(*this).complete(ec, NoKeepalive{}); }

}  // namespace base::detail
