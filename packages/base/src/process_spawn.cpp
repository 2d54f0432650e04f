#include "process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

Result<pid_t, ProcessError> spawn_detached(const ProcessSpec& spec) {
    TRY(validate(spec));
    if (spec.exec_fd >= 0 || !spec.stdin_data.empty() || spec.on_output)
        return fail(invalid("a detached child takes no descriptor, input or output handler"));
    std::vector<std::string> argv_strings;
    argv_strings.reserve(spec.args.size() + 1);
    argv_strings.push_back(spec.argv0.value_or(spec.program));
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    Environment env_strings;
    build_environment(spec, env_strings);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings.entries);

    ChildPlan plan;
    plan.path = spec.program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    plan.new_session = true;
    plan.parent_death_signal = false;
    auto pid = start_child(plan, ChildKind::OutlivesUs);
    if (!pid) {
        auto error = std::move(pid).error();
        return fail(ProcessError{error.errno_value, fmt::format("cannot start {}: {}", describe_start(spec), error.message)});
    }
    return *pid;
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
