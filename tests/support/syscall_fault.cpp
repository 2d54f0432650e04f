/*
 * Runs a callback in a forked child under ptrace and makes one chosen system call of it fail with
 * a chosen error. The child stops itself once so that the parent can set its options; the parent
 * then moves it from one system call stop to the next. At the entry of the chosen call the number
 * is replaced, so that the kernel does nothing, and at the exit that follows the result is
 * overwritten. The callback's text comes back through a pipe, read once the child has ended.
 */
#include "support/syscall_fault.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <sys/user.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace support {

#if defined(__x86_64__)
const std::vector<long> kRenameCalls = {SYS_rename, SYS_renameat, SYS_renameat2};
#else
const std::vector<long> kRenameCalls = {};
#endif

namespace {

// The child's exit status when it cannot be traced. It counts as that only while the first stop
// has not come, so a BODY that itself exits with 77 is not taken for it.
constexpr int kNoTracing = 77;

void write_all(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

FaultedRun run_with_syscall_fault(const SyscallFault& fault, const std::function<std::string()>& body) {
    FaultedRun run;
#if !defined(__x86_64__)
    (void)fault;
    (void)body;
    run.unsupported = "system call faults are set only on x86-64";
    return run;
#else
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.unsupported = "no pipe";
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        run.unsupported = "no fork";
        return run;
    }
    if (child == 0) {
        ::close(out[0]);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoTracing);
        ::raise(SIGSTOP);  // the parent sets its options, then lets BODY begin
        write_all(out[1], body());
        ::_exit(0);  // no handlers of the test program run twice
    }
    ::close(out[1]);

    int status = 0;
    // System call stops come in pairs, entry then exit; the flag is flipped at each one to tell
    // which it is.
    bool entering = true, failing = false;
    bool started = false;
    int pending = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        // Zero resumes the child without a signal: its own SIGSTOP, if passed on, would stop it
        // again.
        pending = 0;
        if (!started) {
            if (sig != SIGSTOP) {
                pending = sig;
            } else {
                started = true;
                ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
            }
        } else if (sig == (SIGTRAP | 0x80)) {
            // PTRACE_O_TRACESYSGOOD adds 0x80 to the stop signal, which tells a system call stop
            // from a real SIGTRAP.
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            if (entering) {
                const long call = static_cast<long>(regs.orig_rax);
                // The count grows only on a match: with nth = 2 the first match makes it 1 and
                // passes, the second is failed, and a third makes it 3 and passes.
                if (std::find(fault.calls.begin(), fault.calls.end(), call) != fault.calls.end() &&
                    ++run.calls == fault.nth) {
                    regs.orig_rax = static_cast<unsigned long long>(-1);  // not carried out
                    ::ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                    failing = true;
                }
            } else if (failing) {
                // The kernel reports an error as its negated number: 5 becomes -5 here, which the
                // C library turns into -1 with errno 5.
                regs.rax = static_cast<unsigned long long>(-static_cast<long long>(fault.error));
                ::ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                failing = false;
                run.injected = true;
            }
            entering = !entering;
        } else {
            pending = sig;  // a signal of the child's own: delivered as it came
        }
        ::ptrace(started ? PTRACE_SYSCALL : PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(pending)));
    }
    run.output = read_all(out[0]);
    ::close(out[0]);
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exit_status = 128 + WTERMSIG(status);
    if (run.exit_status == kNoTracing && !started) run.unsupported = "this process may not trace its children";
    return run;
#endif
}

}  // namespace support
