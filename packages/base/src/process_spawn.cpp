#include "process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zorva/base/secure.hpp"

extern char** environ;

namespace base::process_detail {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

ProcessError invalid(std::string message) { return {EINVAL, std::move(message)}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<void, ProcessError> validate(const ProcessSpec& spec) {
    if (spec.exec_fd < 0 && (spec.program.empty() || spec.program.front() != '/'))
        return fail(invalid(fmt::format("program must be an absolute path: \"{}\"", spec.program)));
    if (has_nul(spec.program) || (spec.argv0 && has_nul(*spec.argv0)))
        return fail(invalid("program name holds a NUL byte"));
    for (const auto& arg : spec.args)
        if (has_nul(arg)) return fail(invalid("argument holds a NUL byte"));
    auto bad_name = [](std::string_view name) {
        return name.empty() || name.find('=') != std::string_view::npos || has_nul(name);
    };
    for (const auto& [name, value] : spec.env_set)
        if (bad_name(name) || has_nul(value))
            return fail(invalid(fmt::format("bad environment variable \"{}\"", name)));
    for (const auto& name : spec.env_remove)
        if (bad_name(name)) return fail(invalid(fmt::format("bad environment variable \"{}\"", name)));
    if (spec.cwd && has_nul(spec.cwd->native())) return fail(invalid("cwd holds a NUL byte"));
    if (spec.stdin_null && !spec.stdin_data.empty()) return fail(invalid("stdin is /dev/null but has data to write"));
    return {};
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Environment entries for one start. The values a caller sets may be secrets (a provider's
// key handed to a host): every entry is wiped when the start is over, whatever its outcome.
struct Environment {
    std::vector<std::string> entries;
    Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment() {
        for (std::string& entry : entries) wipe(entry);
    }
};

// Our environment (unless cleared) minus env_remove, then env_set (a later setting of the
// same name wins). Each entry is built in a buffer of its final size, so no smaller copy of a
// value is left behind in freed memory.
void build_environment(const ProcessSpec& spec, Environment& built) {
    auto is_set = [&](std::string_view name, size_t from) {
        for (size_t i = from; i < spec.env_set.size(); ++i)
            if (spec.env_set[i].first == name) return true;
        return false;
    };
    auto is_removed = [&](std::string_view name) {
        for (const auto& removed : spec.env_remove)
            if (removed == name) return true;
        return false;
    };
    std::vector<std::string>& env = built.entries;
    size_t count = spec.env_set.size();
    if (!spec.clear_env)
        for (char** entry = environ; entry && *entry; ++entry) ++count;
    env.reserve(count);
    if (!spec.clear_env) {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            auto name = name_of(text);
            if (!is_removed(name) && !is_set(name, 0)) env.emplace_back(text);
        }
    }
    for (size_t i = 0; i < spec.env_set.size(); ++i) {
        const auto& [name, value] = spec.env_set[i];
        if (is_set(name, i + 1)) continue;
        std::string& entry = env.emplace_back();
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append(1, '=').append(value);
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Moves FD above 0, 1 and 2 (keeping close-on-exec), so that the dup2 onto a standard
// stream in the child always clears the flag on a distinct descriptor.
Result<UniqueFd, ProcessError> above_std(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(ProcessError{errno, "fcntl(F_DUPFD_CLOEXEC): " + errno_text(errno)});
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe, ProcessError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ProcessError{errno, "pipe2: " + errno_text(errno)});
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    pipe.read = TRY(above_std(std::move(pipe.read)));
    pipe.write = TRY(above_std(std::move(pipe.write)));
    return pipe;
}

// Pipe room beyond this counts against the user's share of pipe memory: asking more of
// many pipes at once would leave every later pipe of the user's at one page.
constexpr size_t kPipeSizeMax = size_t{1} << 20;

void set_pipe_size(int fd, size_t size) {
    // Best effort: the kernel may refuse (a lowered maximum, the user's pipe memory spent),
    // and the default room only makes the child block more often.
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min(size, kPipeSizeMax)));
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string describe_start(const ProcessSpec& spec) {
    std::string what = spec.exec_fd >= 0 ? fmt::format("descriptor {}", spec.exec_fd) : spec.program;
    if (spec.cwd) what += fmt::format(" in {}", spec.cwd->string());
    return what;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.release()),
      stdin_w(std::move(other.stdin_w)),
      stdout_r(std::move(other.stdout_r)),
      stderr_r(std::move(other.stderr_r)) {}

Child::~Child() {
    stdin_w.reset();
    stdout_r.reset();
    stderr_r.reset();
    if (pid_ > 0) {
        end_child_tree(pid_, true);
        reap(pid_);
    }
}

Result<Child, ProcessError> spawn(const ProcessSpec& spec) {
    TRY(validate(spec));

    // The executable for exec_fd: a close-on-exec copy above the standard streams, run with
    // execveat on the descriptor itself, so the file that runs is the one the caller opened
    // (and checked) even if the path was swapped. Pinned programs hand a sealed in-memory
    // copy here, so an in-place rewrite of the file cannot change it either.
    UniqueFd exec_copy;
    std::string path = spec.program;
    if (spec.exec_fd >= 0) {
        int copy = ::fcntl(spec.exec_fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
            return fail(ProcessError{errno, fmt::format("exec descriptor {}: {}", spec.exec_fd, errno_text(errno))});
        exec_copy.reset(copy);
        path = fmt::format("/dev/fd/{}", copy);
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(spec.args.size() + 1);
    argv_strings.push_back(spec.argv0.value_or(spec.exec_fd >= 0 && spec.program.empty() ? path : spec.program));
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    Environment env_strings;
    build_environment(spec, env_strings);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings.entries);

    auto in = TRY(make_pipe());
    auto out = TRY(make_pipe());
    auto err = TRY(make_pipe());
    if (spec.stdout_pipe_size > 0) set_pipe_size(out.read.get(), spec.stdout_pipe_size);

    ChildPlan plan;
    plan.path = path.c_str();
    plan.exec_fd = exec_copy.get();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.stdin_fd = spec.stdin_null ? -1 : in.read.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = spec.stderr_null ? -1 : err.write.get();
    plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    plan.new_session = true;
    plan.child_subreaper = true;
    auto pid = start_child(plan, spec.leaves_service ? ChildKind::LeavesService : ChildKind::Ours);
    if (!pid) {
        auto error = std::move(pid).error();
        return fail(ProcessError{error.errno_value, fmt::format("cannot start {}: {}", describe_start(spec), error.message)});
    }

    // A stream sent to /dev/null has no pipe end of ours: the pump sees it as already done.
    if (spec.stdin_null) in.write.reset();
    if (spec.stderr_null) err.read.reset();
    if (in.write) set_nonblocking(in.write.get());
    set_nonblocking(out.read.get());
    if (err.read) set_nonblocking(err.read.get());
    return Child(*pid, std::move(in.write), std::move(out.read), std::move(err.read));
}

namespace {

// The argv, environment and plan of a start detached from us: /dev/null for the three
// streams, a session of its own, no parent-death signal.
struct DetachedStart {
    std::vector<std::string> argv_strings;
    Environment env_strings;
    std::vector<char*> argv, envp;
    ChildPlan plan;
};

Result<void, ProcessError> prepare_detached(const ProcessSpec& spec, DetachedStart& start) {
    TRY(validate(spec));
    if (spec.exec_fd >= 0 || !spec.stdin_data.empty() || spec.on_output)
        return fail(invalid("a detached child takes no descriptor, input or output handler"));
    start.argv_strings.reserve(spec.args.size() + 1);
    start.argv_strings.push_back(spec.argv0.value_or(spec.program));
    start.argv_strings.insert(start.argv_strings.end(), spec.args.begin(), spec.args.end());
    build_environment(spec, start.env_strings);
    start.argv = pointers(start.argv_strings);
    start.envp = pointers(start.env_strings.entries);
    start.plan.path = spec.program.c_str();
    start.plan.argv = start.argv.data();
    start.plan.envp = start.envp.data();
    start.plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    start.plan.new_session = true;
    start.plan.parent_death_signal = false;
    return {};
}

ProcessError start_failure(const ProcessSpec& spec, const ProcessError& error) {
    return ProcessError{error.errno_value, fmt::format("cannot start {}: {}", describe_start(spec), error.message)};
}

// ---- the watchdog of a run let finish ----------------------------------------------------------

// What the watchdog (a copy of this process) is given: the run's plan, a stack to start it
// on, the report descriptor and the deadlines. It lives in the copy's memory alone.
struct Watch {
    ChildPlan run;
    char* run_stack_top = nullptr;
    int report_fd = -1;
    long long timeout_ms = -1;  // -1: none
    long long grace_ms = 0;
};

constexpr size_t kWatchStackBytes = 64 * 1024;

ZORVA_CHILD_CODE long long monotonic_ms() {
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits for the run PID until UNTIL (monotonic milliseconds; -1: no end): true once it has
// ended (STATUS its wait status, -1 when it could not be waited for).
ZORVA_CHILD_CODE bool await_run(long pid, long long until, int& status) {
    const unsigned long child_signal = 1UL << (SIGCHLD - 1);
    for (;;) {
        long got = ::syscall(SYS_wait4, pid, &status, WNOHANG, nullptr);
        if (got == pid) return true;
        if (got < 0) {
            status = -1;
            return true;
        }
        timespec pause{1, 0};
        if (until >= 0) {
            long long left = until - monotonic_ms();
            if (left <= 0) return false;
            pause = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1'000'000};
        }
        // SIGCHLD stays blocked here: it wakes the wait without ever reaching a handler.
        (void)::syscall(SYS_rt_sigtimedwait, &child_signal, nullptr, &pause, sizeof child_signal);
    }
}

// The watchdog: it leads the run's session, starts the run in a group of its own (which
// gets SIGTERM should the watchdog die), and ends that group at the deadline, SIGTERM first
// so that git removes its lock files, SIGKILL after the grace. Every signal stays blocked
// (it was so when the copy was made): nothing sent to it runs code of ours. It exits as the
// run ends, after writing how the run ended.
ZORVA_CHILD_CODE int watchdog_main(void* data) {
    auto* watch = static_cast<Watch*>(data);
    struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        unsigned long mask;
    } default_action{};
    // An ignored SIGCHLD would have the run reaped before the watchdog could read its end.
    (void)::syscall(SYS_rt_sigaction, SIGCHLD, &default_action, nullptr, sizeof(unsigned long));
    (void)::syscall(SYS_setsid);
    (void)::syscall(SYS_prctl, PR_SET_NAME, "zorva-watchdog", 0, 0, 0);
    // Nothing of ours stays open in it (a lock, a socket, a pipe a reader waits on) but the
    // report, moved to descriptor 3.
    long null_fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0);
    for (int target = 0; target < 3 && null_fd >= 0; ++target)
        if (null_fd != target) (void)::syscall(SYS_dup2, null_fd, target);
    if (watch->report_fd != 3) (void)::syscall(SYS_dup2, watch->report_fd, 3);
    (void)::syscall(SYS_close_range, 4, ~0U, 0);

    int report[3] = {0, -1, 0};  // start error, wait status, timed out
    watch->run.parent = static_cast<pid_t>(::syscall(SYS_getpid));
    watch->run.error = 0;
    long pid = ::clone(exec_child_plan, watch->run_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &watch->run);
    if (pid < 0) {
        report[0] = EAGAIN;
    } else if (watch->run.error != 0) {
        report[0] = watch->run.error;
        int status = 0;
        (void)await_run(pid, -1, status);
    } else {
        int status = -1;
        long long until = watch->timeout_ms < 0 ? -1 : monotonic_ms() + watch->timeout_ms;
        if (!await_run(pid, until, status)) {
            report[2] = 1;
            (void)::syscall(SYS_kill, -pid, SIGTERM);
            (void)::syscall(SYS_kill, -pid, SIGCONT);  // a stopped run could not act on it
            if (!await_run(pid, monotonic_ms() + watch->grace_ms, status)) {
                (void)::syscall(SYS_kill, -pid, SIGKILL);
                (void)await_run(pid, -1, status);
            }
        }
        report[1] = status;
    }
    (void)::syscall(SYS_write, 3, report, sizeof report);
    ::syscall(SYS_exit_group, 0);
    return 0;
}

}  // namespace

Result<pid_t, ProcessError> spawn_detached(const ProcessSpec& spec) {
    DetachedStart start;
    TRY(prepare_detached(spec, start));
    auto pid = start_child(start.plan, ChildKind::OutlivesUs);
    if (!pid) return fail(start_failure(spec, pid.error()));
    return *pid;
}

Result<pid_t, ProcessError> spawn_watched(const ProcessSpec& spec, std::chrono::milliseconds timeout,
                                          UniqueFd& report) {
    DetachedStart start;
    TRY(prepare_detached(spec, start));
    auto channel = TRY(make_pipe());
    void* stack = ::mmap(nullptr, kWatchStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) return fail(ProcessError{errno, "mmap: " + errno_text(errno)});
    Watch watch;
    watch.run = start.plan;
    watch.run.new_session = false;  // the watchdog's session, a group of its own
    watch.run.parent_death_signal = true;
    watch.run.death_signal = SIGTERM;
    watch.run_stack_top = static_cast<char*>(stack) + kWatchStackBytes;
    watch.report_fd = channel.write.get();
    watch.timeout_ms = timeout.count() < 0 ? -1 : timeout.count();
    watch.grace_ms = kLetFinishGrace.count();
    ChildPlan plan;
    plan.new_session = true;
    plan.parent_death_signal = false;
    plan.entry = watchdog_main;
    plan.entry_arg = &watch;
    auto pid = start_child(plan, ChildKind::OutlivesUs);
    ::munmap(stack, kWatchStackBytes);  // the copy has its own
    if (!pid) return fail(start_failure(spec, pid.error()));
    report = std::move(channel.read);
    return *pid;
}

std::optional<WatchReport> read_watch_report(const UniqueFd& report) {
    int words[3] = {0, -1, 0};
    ssize_t n;
    do {
        n = ::read(report.get(), words, sizeof words);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof words)) return std::nullopt;
    return WatchReport{words[0], words[1], words[2] != 0};
}

void record_status(ProcessResult& result, int status) {
    if (status < 0) return;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

void grow_wiping(std::string& buf, size_t capacity) {
    if (capacity <= buf.capacity()) return;
    std::string bigger;
    bigger.reserve(capacity);
    bigger.append(buf);
    wipe(buf);
    buf = std::move(bigger);
}

bool keep_within_cap(std::string& buf, size_t cap, std::string_view chunk, bool& truncated) {
    size_t room = buf.size() < cap ? cap - buf.size() : 0;
    const size_t kept = std::min(chunk.size(), room);
    // Doubling, as append would, but through a wiped block.
    if (buf.size() + kept > buf.capacity()) grow_wiping(buf, std::max(buf.size() + kept, 2 * buf.capacity()));
    if (chunk.size() <= room) {
        buf.append(chunk);
        return true;
    }
    buf.append(chunk.substr(0, room));
    truncated = true;
    return false;
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
    (void)pid;
#endif
    return UniqueFd();
}

std::optional<bool> await_exit_on_pidfd(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd) return std::nullopt;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{pidfd.get(), POLLIN, 0};
        int ready = ::poll(&fd, 1, left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace base::process_detail
