#pragma once
// Child processes without a shell: an argv vector, an explicit environment, pipes pumped
// so that neither output stream can stall the other (or our stdin writes), output caps, a
// deadline, and the child in a session of its own and the subreaper of what it orphans, so
// that a kill reaches whatever it started, even what left its group. Every path reaps the
// child: no zombies, no leaked descriptors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"

namespace base {

// What happens when a stream sends more than its cap: keep draining and drop the extra
// bytes, or kill the child's process group at once.
enum class OnCap { Truncate, Kill };

// How long a run let finish is given after the SIGTERM of its deadline before SIGKILL.
inline constexpr std::chrono::milliseconds kLetFinishGrace{2000};

struct ProcessSpec {
    std::string program;                       // absolute path of the executable
    std::vector<std::string> args;             // argv[1..]
    std::optional<std::string> argv0;          // default: program
    std::optional<std::filesystem::path> cwd;
    bool clear_env = false;                    // start from an empty environment instead of ours
    std::vector<std::pair<std::string, std::string>> env_set;  // applied after env_remove
    std::vector<std::string> env_remove;
    std::string stdin_data;                    // written, then stdin closed (empty: closed at once)
    // The child's stdin reads from /dev/null and/or its stderr goes to /dev/null, instead of
    // a pipe of ours: nothing of that stream is ever waited for, so a grandchild that keeps
    // it open cannot hold the run. Blocking runner only (the asynchronous one refuses them).
    bool stdin_null = false;
    bool stderr_null = false;
    size_t stdout_cap = SIZE_MAX, stderr_cap = SIZE_MAX;
    OnCap on_cap = OnCap::Truncate;
    // The room of the stdout pipe in bytes, where a child writes a large answer at once: it
    // blocks on a full pipe (and wakes us) once per this many bytes instead of once per 64
    // KiB. Asked of the kernel up to 1 MiB (what an unprivileged user may have); a refusal
    // leaves the default. 0: the default.
    size_t stdout_pipe_size = 0;
    std::optional<std::chrono::milliseconds> timeout;  // deadline from spawn to exit, output phase included
    // When >= 0: run the file open on this descriptor instead of PROGRAM, so that what was
    // checked (hashed) is exactly what runs. A "#!" script works too: this one child keeps
    // the descriptor open across the exec, so its interpreter reads the script through
    // /proc/self/fd/N; every other child we start is closed off from it.
    int exec_fd = -1;
    // The child's answer is complete at the end of its standard output: the run stops
    // there, kills the child's group and reaps it, whatever the child (or anything it left
    // behind holding standard error) still does. Only run_process offers it; the
    // asynchronous form refuses it (EINVAL).
    bool end_at_stdout_eof = false;
    // The child must be let finish whatever becomes of us (a run that writes the user's
    // files): no parent-death signal, a session of its own, not ended at our exit, and its
    // three standard streams on /dev/null, so that no dead pipe of ours can kill it
    // half-way. Its deadline holds even after we are gone: a watchdog in its session ends
    // it there by SIGTERM (git then removes its own lock files) and kLetFinishGrace later by
    // SIGKILL. run_process waits for it up to the deadline and the grace.
    bool outlives_us = false;
    // What the child starts and leaves running once it has finished by itself (a service it
    // starts for the user) outlives us; the child itself, and what it started, are ended
    // with its group while it still runs (deadline, cap, our end).
    bool leaves_service = false;
    // Sees every chunk as it arrives (the bytes kept still obey the caps). Called on the
    // calling thread (run_process) or the runner's strand (async_run_process). If it
    // throws, the child's group is killed and reaped and the exception reaches the caller
    // (or the awaiting coroutine).
    std::function<void(int stream /*1 or 2*/, std::string_view chunk)> on_output;
};

struct ProcessResult {
    std::optional<int> exit_code;  // set when it exited
    std::optional<int> signal;     // set when killed by a signal
    std::string out, err;
    bool out_truncated = false, err_truncated = false;
    bool timed_out = false, killed_at_cap = false;
    // end_at_stdout_eof ended the run: the child was killed after its output ended.
    bool ended_at_eof = false;
    // stdin_data was not written in full: the child closed its end (or ended) first.
    bool stdin_incomplete = false;
    // Exited with 0, and we did not stop it (deadline, cap kill).
    bool success() const;
};

// The child could not be started (ENOENT, EACCES, ...) or the request was malformed
// (EINVAL: relative program, NUL inside an argument, bad variable name). For the
// asynchronous form also ECANCELED: the run was cancelled, the child killed and reaped.
struct ProcessError {
    int errno_value;
    std::string message;
};

// Runs the child to completion on the calling thread (it blocks; keep it off the runtime
// workers and the main thread).
[[nodiscard]] Result<ProcessResult, ProcessError> run_process(const ProcessSpec& spec);

// How far a detached run got while we waited for it.
struct DetachedRun {
    std::optional<int> exit_code;  // set when it exited
    std::optional<int> signal;     // set when it was ended by a signal
    bool still_running = false;    // the deadline passed first; it runs on, unwatched
    bool success() const { return exit_code == 0; }
};

// Runs a program that hands its work to others and returns, as a desktop opener does
// (xdg-open starting a browser): its standard streams are /dev/null and it gets a session
// of its own, so nothing it starts shares a pipe, a terminal or a process group with us.
// Only its own exit status is awaited, up to DEADLINE; after that it is left running (and
// reaped in the background when it ends). Nothing is ever killed. SPEC's program, args,
// argv0, cwd and environment are used; stdin_data, exec_fd and on_output must be unset,
// and caps and timeout do not apply.
[[nodiscard]] Result<DetachedRun, ProcessError> run_detached(const ProcessSpec& spec,
                                                             std::chrono::milliseconds deadline);

// Searches PATH_VAR (colon-separated) for an executable regular file called NAME and
// returns its absolute path. Empty and relative entries of PATH_VAR are skipped: a lookup
// must never resolve against whatever folder we happen to be in. A NAME containing "/" is
// returned as is when it is absolute and executable.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                                   std::string_view path_var);

// Ignores SIGPIPE for the whole process (once; later calls do nothing), so that a child
// closing its stdin shows up as EPIPE instead of killing us. Children still start with
// the default disposition.
void ignore_sigpipe();

// A child that runs on after its start (a supervised launch, a host session): its pid and
// our ends of its pipes (close-on-exec, non-blocking). It leads a session of its own.
// Destroying it (or end()) kills the child with everything below it and reaps it; let_run() instead
// leaves it running and reaps it in the background once it exits, so no path leaves a
// zombie.
class RunningChild {
public:
    RunningChild() = default;
    RunningChild(int pid, UniqueFd in, UniqueFd out, UniqueFd err)
        : stdin_w(std::move(in)), stdout_r(std::move(out)), stderr_r(std::move(err)), pid_(pid) {}
    RunningChild(RunningChild&& other) noexcept;
    RunningChild& operator=(RunningChild&& other) noexcept;
    ~RunningChild() { end(); }

    int pid() const { return pid_; }
    // Without waiting: has it exited (it stays unreaped until end() or let_run())?
    [[nodiscard]] bool exited() const;
    // Closes our pipe ends, SIGKILLs the child with its group, its session and every
    // process below it, reaps it. Idempotent.
    void end();
    // Closes our pipe ends and hands the child to a background waiter that reaps it when
    // it exits; nothing is killed.
    void let_run();
    // From now on the child is reaped as soon as it exits (no zombie waits for end());
    // exit_status() then tells how it ended.
    void reap_when_exits();
    // The wait status once it was reaped by reap_when_exits' reaper.
    [[nodiscard]] std::optional<int> exit_status() const;

    UniqueFd stdin_w, stdout_r, stderr_r;

private:
    int pid_ = -1;
};

// Starts SPEC's child and returns it running: program (or exec_fd), args, argv0, cwd,
// environment, stdin_null and stderr_null apply; stdin_data, caps, timeout and on_output
// do not (the caller owns the pipes).
[[nodiscard]] Result<RunningChild, ProcessError> start_process(const ProcessSpec& spec);

// Makes this process the child subreaper of everything it starts, so that a grandchild
// that left its group (setsid) is still ours to end; exited orphans are reaped by pid. Call
// once, early, from the program's entry.
void become_child_subreaper();

// Ends every child we started and have not let go (with its group, its session and every
// process below it), and every orphan adopted from them, then reaps them; new starts are refused from then on. What outlives us
// on purpose (outlives_us, run_detached and what they start, what a finished
// leaves_service run left behind) is never touched. For the program's ways out.
void end_all_children();

// Declares that the calling thread lives until the program ends, or until the runtime that
// made it stops, when everything of ours ends anyway: the children it starts are made on it
// directly. A child's parent-death signal follows the thread that made it, so children of any
// other thread are made on a thread kept for that, at the cost of two hand-offs. The main
// thread is taken as such a thread without saying so.
void this_thread_outlives_its_children() noexcept;

// Records a child this process started by other means (a fork of its own, in a process
// group of its own) as one of ours: it is ended with its group at our end, and its exit
// status is left to its owner (no orphan reaping takes it).
void record_started_child(int pid);

// Ends a child that runs on past its use: SIGKILL to the child, its process group and
// session (when it leads them) and every process below it, then waits for it. True when the child was reaped here; false
// when it is not (or no longer) ours to wait for.
bool kill_and_reap(int pid);

}  // namespace base
