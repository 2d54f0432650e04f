#pragma once
// Internals shared by the blocking and the asynchronous process runners.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/process.hpp"
#include "zorva/base/unique_fd.hpp"

// Code that runs in a child between its start and its exec (or in a copy of this process
// that never execs): raw system calls only, no sanitizer's checks.
#define ZORVA_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize("undefined"), noinline))

namespace base::process_detail {

inline constexpr size_t kReadChunk = 64 * 1024;

// A started child and our ends of its pipes (close-on-exec, non-blocking). Until release(),
// destroying it kills the child's group and reaps the child, so no path leaves a zombie.
class Child {
public:
    Child() = default;
    Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
        : pid_(pid), stdin_w(std::move(in)), stdout_r(std::move(out)), stderr_r(std::move(err)) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The caller takes over the duty to reap.
    pid_t release() { return std::exchange(pid_, -1); }

private:
    pid_t pid_ = -1;

public:
    UniqueFd stdin_w, stdout_r, stderr_r;
};

// Starts the child described by SPEC (argv, environment, cwd, a session and so a process
// group of its own, which nothing it starts can leave for ours; the subreaper of what it
// orphans; default signal dispositions, an empty signal mask, no inherited descriptors
// beyond 0, 1, 2).
[[nodiscard]] Result<Child, ProcessError> spawn(const ProcessSpec& spec);

// Starts the child described by SPEC detached from us: /dev/null for its three standard
// streams, a session (and so a process group) of its own, no inherited descriptors beyond
// those three, default signal dispositions and an empty mask. The caller reaps it.
[[nodiscard]] Result<pid_t, ProcessError> spawn_detached(const ProcessSpec& spec);

// Everything a new child needs, prepared before it exists: between its start and its exec
// it shares our memory, so it only makes system calls on what is here.
struct ChildPlan {
    const char* path = nullptr;  // run when exec_fd < 0
    int exec_fd = -1;            // run with execveat; kept open (close-on-exec cleared) for a "#!" script
    char** argv = nullptr;
    char** envp = nullptr;
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null
    const char* cwd = nullptr;
    bool new_session = false;          // a session of its own; otherwise a process group of its own
    bool child_subreaper = false;      // adopts what its descendants orphan (PR_SET_CHILD_SUBREAPER)
    bool parent_death_signal = true;   // DEATH_SIGNAL when we die
    int death_signal = SIGKILL;
    pid_t parent = 0;                  // set by start_child
    int error = 0;                     // errno of the step that failed in the child
    // When set, the child is a copy of this process (no exec, no shared memory) that runs
    // ENTRY(ENTRY_ARG) and exits; only the raw system calls ENTRY makes are safe there. The
    // fields above are then ENTRY's to use: nothing of them is applied for it.
    int (*entry)(void*) = nullptr;
    void* entry_arg = nullptr;
};

// Runs PLAN's steps in the child of a clone(CLONE_VM | CLONE_VFORK) and execs: for a copy
// of this process (a watchdog) that starts a program of its own.
int exec_child_plan(void* plan);

// How the child stands towards our end.
enum class ChildKind {
    Ours,           // ended with its group when we end
    LeavesService,  // as Ours while it runs; what it leaves behind once it finished by itself outlives us
    OutlivesUs,     // never ended by us, nor anything in its session
};

// Starts the child from a thread that lives as long as the process (the parent-death signal
// follows the thread that made the child) and records it as ours. In a copy of this process
// made by fork (a test's crash rig), which has no such thread, it starts from the calling
// thread, records nothing and sets no parent-death signal.
[[nodiscard]] Result<pid_t, ProcessError> start_child(ChildPlan& plan, ChildKind kind);

// Once a LeavesService or OutlivesUs child has exited by itself (it is not reaped yet):
// what it started since SINCE (boot_ticks() at its start) and left running, adopted by us
// as it exited, outlives us.
void keep_what_it_left(pid_t pid, unsigned long long since);
// Once an ordinary child has exited by itself (not reaped yet): what it left running, adopted
// by us as it exited, is its own, never taken for a service another run started.
void note_what_it_left(pid_t pid, unsigned long long since);
unsigned long long boot_ticks();

// Blocking wait for PID's end (EINTR retried), then the reap. Returns the wait status, or
// -1 when the child was reaped by someone else.
int reap(pid_t pid);

// Reaps PID if it has exited: PID (STATUS set), 0 while it runs, -1 when it is not ours to
// wait for (ECHILD).
pid_t try_reap(pid_t pid, int& status);

// Has PID exited (reaped by the reaper, or a zombie waiting for us)?
bool has_exited(pid_t pid);

// The reaper takes PID's status as soon as it exits, so no zombie waits for the owner;
// exit_status() then tells it.
void reap_when_exits(pid_t pid);
std::optional<int> exit_status(pid_t pid);

// SIGKILL to the child, its group, its session and every process below it (stopped first,
// then killed by pid, so that nothing forks away meanwhile). With ADOPTED, a child that has
// exited by itself also takes the orphans we adopted from it that began during its run: a
// run's leftovers that left its session. Only while the child is not reaped yet: its pid
// (and so the group and session ids) cannot be reused by an unrelated process before that.
void end_child_tree(pid_t pid, bool adopted);


// Starts SPEC's program detached from us as spawn_detached does, under a watchdog: a copy of
// this process that leads the program's session, is not ended at our end, and ends the
// program's group at TIMEOUT by SIGTERM (git then removes its own lock files) and, after
// kLetFinishGrace, by SIGKILL, whether or not we are still alive; it exits as the program
// ends. The watchdog is the returned child (the caller reaps it); it writes how the
// program ended to REPORT (read it with read_watch_report once the watchdog has exited).
[[nodiscard]] Result<pid_t, ProcessError> spawn_watched(const ProcessSpec& spec, std::chrono::milliseconds timeout,
                                                        UniqueFd& report);
struct WatchReport {
    int start_error = 0;  // errno when the program could not be started
    int status = -1;      // its wait status
    bool timed_out = false;
};
[[nodiscard]] std::optional<WatchReport> read_watch_report(const UniqueFd& report);

// Records how the child ended (exit code or signal) from a wait status.
void record_status(ProcessResult& result, int status);

// Appends CHUNK to BUF within CAP. Returns false (and sets TRUNCATED) when bytes were dropped.
bool keep_within_cap(std::string& buf, size_t cap, std::string_view chunk, bool& truncated);

// Makes room for `capacity` bytes in a captured output. A program's output may carry a
// secret (a password, a token): the block it outgrows is zeroed before it is freed.
void grow_wiping(std::string& buf, size_t capacity);

// A pidfd for PID (readable once it has exited), or an invalid descriptor where the kernel
// has none.
UniqueFd open_pidfd(pid_t pid);

// Waits on a pidfd until PID has exited (left unreaped) or DEADLINE passes: true when it
// exited, false at the deadline, nullopt when no pidfd could be had or polled (the caller
// then looks some other way).
std::optional<bool> await_exit_on_pidfd(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace base::process_detail
