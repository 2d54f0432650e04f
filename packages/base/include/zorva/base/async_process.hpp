#pragma once
// The asynchronous form of run_process, for coroutines on the runtime's io_context.
#include <boost/asio/awaitable.hpp>

#include "zorva/base/process.hpp"

namespace base {

// Runs the child with the same rules as run_process, on the awaiting coroutine's executor
// (its pipes, exit and deadline are awaited; nothing blocks a worker). When the awaiting
// coroutine is cancelled (terminal or partial cancellation, e.g. a parallel_group racing a
// timer) the child's process group is SIGKILLed and reaped, and the result is
// ProcessError{ECANCELED}. When the coroutine is destroyed while it waits (its io_context
// goes away), the group is SIGKILLed and reaped as well.
boost::asio::awaitable<Result<ProcessResult, ProcessError>> async_run_process(ProcessSpec spec);

}  // namespace base
