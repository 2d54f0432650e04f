#pragma once
// A fault the kernel itself reports: BODY runs in a forked child traced by this process,
// and the k-th call (counted from 1, from the moment BODY begins) of any of the named
// system calls is not carried out and answers -ERROR, as a failing disk would answer it.
// Every later call runs normally. The child's output is what BODY returns.
//
//   auto run = support::run_with_syscall_fault({.calls = support::kRenameCalls, .nth = 2, .error = EIO},
//                                              [&] { return observations(); });
//   if (run.unsupported) GTEST_SKIP() << run.unsupported;
//   EXPECT_EQ(run.output, "...");  EXPECT_EQ(run.calls, 2);  EXPECT_TRUE(run.injected);
//
// Works as root too (no permission trick). BODY must not start threads: only the child's
// first thread is traced.
#include <functional>
#include <string>
#include <vector>

namespace support {

// rename, renameat and renameat2: every way a file is moved into place.
extern const std::vector<long> kRenameCalls;

struct SyscallFault {
    std::vector<long> calls;
    int nth = 1;
    int error = 5;  // EIO
};

struct FaultedRun {
    int exit_status = -1;     // the child's exit status, or 128 + signal
    std::string output;       // what BODY returned
    int calls = 0;            // calls of the named system calls the child made in BODY
    bool injected = false;    // the k-th came and was failed
    const char* unsupported = nullptr;  // why no fault could be set (no tracing here)
};

FaultedRun run_with_syscall_fault(const SyscallFault& fault, const std::function<std::string()>& body);

}  // namespace support
