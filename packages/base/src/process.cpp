#include "zorva/base/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "process_spawn.hpp"
#include "zorva/base/secure.hpp"

namespace base {
namespace {

using process_detail::Child;
using Clock = std::chrono::steady_clock;

enum class Stop { Drained, Deadline, Cap, StdoutEnded };

constexpr size_t kReserveCapMax = 8u << 20;

// Milliseconds left before DEADLINE for poll (-1: wait forever, 0: already passed).
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

bool passed(const std::optional<Clock::time_point>& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// Feeds stdin and drains both outputs in one poll loop, so a child that fills one pipe
// while we wait on another cannot deadlock us.
class BlockingPump {
public:
    BlockingPump(const ProcessSpec& spec, ProcessResult& result, Child& child)
        : spec_(spec), result_(result), child_(child), buffer_(process_detail::kReadChunk) {
        if (spec_.stdin_data.empty()) child_.stdin_w.reset();
        // A capped reply of a few MiB grows into one buffer instead of being copied at every
        // doubling; the reservation is address space until the bytes arrive.
        // One byte over, so that the byte that breaks the cap needs no larger block.
        if (spec_.stdout_cap <= kReserveCapMax) result_.out.reserve(spec_.stdout_cap + 1);
    }
    BlockingPump(const BlockingPump&) = delete;
    BlockingPump& operator=(const BlockingPump&) = delete;
    // The scratch block held the last chunk read, which may be a secret.
    ~BlockingPump() { secure_zero(buffer_.data(), buffer_.size()); }

    Result<Stop, ProcessError> run(const std::optional<Clock::time_point>& deadline) {
        // An answer that ends at the end of stdout also ends when the child exits: a
        // grandchild it left holding stdout must not keep a finished reply waiting.
        UniqueFd exit_fd;
        if (spec_.end_at_stdout_eof) exit_fd = process_detail::open_pidfd(child_.pid());
        while (child_.stdout_r || (child_.stderr_r && !spec_.end_at_stdout_eof)) {
            pollfd fds[4];
            nfds_t count = 0;
            auto add = [&](const UniqueFd& fd, short events) {
                if (fd) fds[count++] = {fd.get(), events, 0};
            };
            add(child_.stdin_w, POLLOUT);
            add(child_.stdout_r, POLLIN);
            add(child_.stderr_r, POLLIN);
            add(exit_fd, POLLIN);
            int ready = ::poll(fds, count, poll_timeout(deadline));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(ProcessError{errno, "poll: " + std::generic_category().message(errno)});
            }
            if (ready == 0 && passed(deadline)) return Stop::Deadline;
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == exit_fd.get()) {
                    exit_fd.reset();
                    if (!drain_what_is_there()) return Stop::Cap;
                    child_.stdout_r.reset();
                    break;
                }
                if (fds[i].fd == child_.stdin_w.get()) {
                    write_stdin();
                } else if (!drain(fds[i].fd == child_.stdout_r.get() ? 1 : 2)) {
                    return Stop::Cap;
                }
            }
            if (passed(deadline)) return Stop::Deadline;
        }
        // Both outputs are done; a child still wanting input gets end of file.
        if (child_.stdin_w && written_ < spec_.stdin_data.size()) result_.stdin_incomplete = true;
        child_.stdin_w.reset();
        return spec_.end_at_stdout_eof ? Stop::StdoutEnded : Stop::Drained;
    }

private:
    void write_stdin() {
        const auto& data = spec_.stdin_data;
        ssize_t n = ::write(child_.stdin_w.get(), data.data() + written_, data.size() - written_);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            child_.stdin_w.reset();  // EPIPE: the child stopped reading; not our failure
            result_.stdin_incomplete = true;  // ... but the caller may care
            return;
        }
        written_ += static_cast<size_t>(n);
        if (written_ == data.size()) child_.stdin_w.reset();
    }

    // The child has exited: what its stdout pipe already holds is the rest of its answer
    // (bounded, since a grandchild may still be writing). False at a cap under OnCap::Kill.
    bool drain_what_is_there() {
        for (int reads = 0; reads < 64 && child_.stdout_r; ++reads) {
            pollfd fd{child_.stdout_r.get(), POLLIN, 0};
            if (::poll(&fd, 1, 0) <= 0) break;
            if (!drain(1)) return false;
        }
        return true;
    }

    // Standard output straight into the kept text, as much as the pipe holds per read, with
    // no copy through the scratch buffer. Only where the bytes read can all be kept, or a
    // byte beyond the cap ends the run: a stream drained past its cap goes the scratch way.
    // False when the cap was broken under OnCap::Kill.
    bool drain_stdout_in_place(bool& done) {
        std::string& out = result_.out;
        const size_t cap = spec_.stdout_cap;
        const size_t room = out.size() < cap ? cap - out.size() : 0;
        done = false;
        if (spec_.on_output || (spec_.on_cap == OnCap::Truncate && room < process_detail::kReadChunk)) return true;
        // One byte more than the room tells a broken cap; what fits the capacity comes first.
        size_t want = room == SIZE_MAX ? room : room + 1;
        size_t spare = out.capacity() - out.size();
        if (spare < std::min(want, process_detail::kReadChunk)) {
            // Doubling, never past the byte that breaks the cap.
            size_t grown = out.size() + std::max<size_t>(out.size(), process_detail::kReadChunk);
            if (cap != SIZE_MAX) grown = std::min(grown, cap + 1);
            process_detail::grow_wiping(out, grown);
            spare = out.capacity() - out.size();
        }
        want = std::min(want, spare);
        ssize_t n = 0;
        int error = 0;
        const size_t old = out.size();
        out.resize_and_overwrite(old + want, [&](char* p, size_t) {
            n = ::read(child_.stdout_r.get(), p + old, want);
            if (n < 0) error = errno;
            return old + (n > 0 ? static_cast<size_t>(n) : 0);
        });
        done = true;
        if (n < 0) {
            if (error != EAGAIN && error != EINTR) child_.stdout_r.reset();
            return true;
        }
        if (n == 0) {
            child_.stdout_r.reset();
            return true;
        }
        if (static_cast<size_t>(n) <= room) return true;
        out.resize(old + room);
        result_.out_truncated = true;
        return spec_.on_cap == OnCap::Truncate;
    }

    // Reads one chunk of STREAM. False when the chunk broke a cap under OnCap::Kill.
    bool drain(int stream) {
        if (stream == 1) {
            bool done = false;
            bool kept = drain_stdout_in_place(done);
            if (done) return kept;
        }
        UniqueFd& fd = stream == 1 ? child_.stdout_r : child_.stderr_r;
        ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return true;
            fd.reset();
            return true;
        }
        if (n == 0) {
            fd.reset();
            return true;
        }
        std::string_view chunk(buffer_.data(), static_cast<size_t>(n));
        if (spec_.on_output) spec_.on_output(stream, chunk);
        bool kept = stream == 1
                        ? process_detail::keep_within_cap(result_.out, spec_.stdout_cap, chunk, result_.out_truncated)
                        : process_detail::keep_within_cap(result_.err, spec_.stderr_cap, chunk, result_.err_truncated);
        return kept || spec_.on_cap == OnCap::Truncate;
    }

    const ProcessSpec& spec_;
    ProcessResult& result_;
    Child& child_;
    std::vector<char> buffer_;
    size_t written_ = 0;
};

bool exited_without_reaping(pid_t pid) { return process_detail::has_exited(pid); }

// Waits until the child has exited (left as a zombie, not reaped) or DEADLINE passes.
// True when it exited in time.
bool await_exit(pid_t pid, const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return true;  // the reap itself waits
    if (auto exited = process_detail::await_exit_on_pidfd(pid, *deadline)) return *exited;
    auto pause = std::chrono::microseconds(200);
    while (!exited_without_reaping(pid)) {
        if (passed(deadline)) return false;
        timespec ts{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
        ::nanosleep(&ts, nullptr);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
    return true;
}

}  // namespace

bool ProcessResult::success() const {
    return exit_code == 0 && !timed_out && !killed_at_cap;
}

bool kill_and_reap(int pid) {
    if (pid <= 0) return false;
    process_detail::end_child_tree(pid, false);
    return process_detail::reap(pid) >= 0;
}

Result<DetachedRun, ProcessError> run_detached(const ProcessSpec& spec, std::chrono::milliseconds deadline) {
    unsigned long long started = process_detail::boot_ticks();
    pid_t pid = TRY(process_detail::spawn_detached(spec));
    DetachedRun run;
    if (!await_exit(pid, Clock::now() + deadline)) {
        // Some openers stay in the foreground of what they started (xdg-open's generic path
        // waits for the browser). It is not ours to end; only its zombie is.
        std::thread([pid] { (void)process_detail::reap(pid); }).detach();
        run.still_running = true;
        return run;
    }
    // What it started and left running is the user's, even what left its session.
    process_detail::keep_what_it_left(pid, started);
    int status = process_detail::reap(pid);
    if (status >= 0 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (status >= 0 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

RunningChild::RunningChild(RunningChild&& other) noexcept
    : stdin_w(std::move(other.stdin_w)),
      stdout_r(std::move(other.stdout_r)),
      stderr_r(std::move(other.stderr_r)),
      pid_(std::exchange(other.pid_, -1)) {}

RunningChild& RunningChild::operator=(RunningChild&& other) noexcept {
    if (this != &other) {
        end();
        stdin_w = std::move(other.stdin_w);
        stdout_r = std::move(other.stdout_r);
        stderr_r = std::move(other.stderr_r);
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

bool RunningChild::exited() const { return pid_ <= 0 || exited_without_reaping(pid_); }

void RunningChild::end() {
    stdin_w.reset();
    stdout_r.reset();
    stderr_r.reset();
    if (pid_ <= 0) return;
    // Still unreaped, so the group and session ids cannot name anybody else's yet.
    (void)kill_and_reap(std::exchange(pid_, -1));
}

void RunningChild::reap_when_exits() {
    if (pid_ > 0) process_detail::reap_when_exits(pid_);
}

std::optional<int> RunningChild::exit_status() const {
    if (pid_ <= 0) return std::nullopt;
    return process_detail::exit_status(pid_);
}

void RunningChild::let_run() {
    stdin_w.reset();
    stdout_r.reset();
    stderr_r.reset();
    if (pid_ <= 0) return;
    pid_t pid = std::exchange(pid_, -1);
    std::thread([pid] { (void)process_detail::reap(pid); }).detach();
}

Result<RunningChild, ProcessError> start_process(const ProcessSpec& spec) {
    ignore_sigpipe();
    if (!spec.stdin_data.empty() || spec.on_output || spec.timeout || spec.end_at_stdout_eof)
        return fail(ProcessError{EINVAL, "a running child takes no input, output handler or deadline"});
    Child child = TRY(process_detail::spawn(spec));
    UniqueFd in = std::move(child.stdin_w), out = std::move(child.stdout_r), err = std::move(child.stderr_r);
    return RunningChild(child.release(), std::move(in), std::move(out), std::move(err));
}

Result<ProcessResult, ProcessError> run_process(const ProcessSpec& spec) {
    ignore_sigpipe();
    std::optional<Clock::time_point> deadline;
    if (spec.timeout) deadline = Clock::now() + *spec.timeout;

    if (spec.outlives_us) {
        // Nothing to pump: its streams are /dev/null. Its watchdog keeps the deadline, here
        // or after our end; only the watchdog's exit is awaited, and only one that outlasts
        // its own ending of the run is ended here.
        UniqueFd report;
        pid_t watchdog = TRY(process_detail::spawn_watched(spec, spec.timeout.value_or(std::chrono::milliseconds(-1)),
                                                           report));
        std::optional<Clock::time_point> overdue;
        if (deadline) overdue = *deadline + kLetFinishGrace + std::chrono::seconds(5);
        ProcessResult result;
        bool ended = await_exit(watchdog, overdue);
        if (!ended) process_detail::end_child_tree(watchdog, false);  // its session holds the run
        (void)process_detail::reap(watchdog);
        auto watched = ended ? process_detail::read_watch_report(report) : std::nullopt;
        if (watched && watched->start_error != 0)
            return fail(ProcessError{watched->start_error,
                                     "cannot start " + spec.program + ": " +
                                         std::generic_category().message(watched->start_error)});
        // A watchdog that gave no report was ended itself: the run counts as cut short.
        result.timed_out = !watched || watched->timed_out;
        if (watched) process_detail::record_status(result, watched->status);
        return result;
    }

    unsigned long long started = process_detail::boot_ticks();
    Child child = TRY(process_detail::spawn(spec));
    ProcessResult result;
    Stop stop = TRY(BlockingPump(spec, result, child).run(deadline));
    if (stop == Stop::Drained && !await_exit(child.pid(), deadline)) stop = Stop::Deadline;
    // It finished by itself: a service it started is the user's now.
    if (stop == Stop::Drained && spec.leaves_service) process_detail::keep_what_it_left(child.pid(), started);
    else if (stop == Stop::Drained) process_detail::note_what_it_left(child.pid(), started);

    // The leader is not reaped yet, so its group and session ids still name our child's.
    // A run ended before it finished ends what it left as well, whatever left its session.
    if (stop != Stop::Drained) process_detail::end_child_tree(child.pid(), true);
    result.timed_out = stop == Stop::Deadline;
    result.killed_at_cap = stop == Stop::Cap;
    result.ended_at_eof = stop == Stop::StdoutEnded;
    child.stdin_w.reset();
    child.stdout_r.reset();
    child.stderr_r.reset();
    process_detail::record_status(result, process_detail::reap(child.release()));
    return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_var) {
    auto runnable = [](const std::string& candidate) {
        struct stat st {};
        return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string candidate(name);
        if (name.front() == '/' && runnable(candidate)) return std::filesystem::path(candidate);
        return std::nullopt;
    }
    while (true) {
        size_t colon = path_var.find(':');
        std::string_view dir = path_var.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (runnable(candidate)) return std::filesystem::path(candidate);
        }
        if (colon == std::string_view::npos) break;
        path_var.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace base
