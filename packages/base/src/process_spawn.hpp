#pragma once
// Internals shared by the blocking and the asynchronous process runners.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "zorva/base/process.hpp"
#include "zorva/base/unique_fd.hpp"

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

// Starts the child described by SPEC (argv, environment, cwd, own process group, default
// signal dispositions, an empty signal mask, no inherited descriptors beyond 0, 1, 2).
[[nodiscard]] Result<Child, ProcessError> spawn(const ProcessSpec& spec);

// Starts the child described by SPEC detached from us: /dev/null for its three standard
// streams, a session (and so a process group) of its own, no inherited descriptors beyond
// those three, default signal dispositions and an empty mask. The caller reaps it.
[[nodiscard]] Result<pid_t, ProcessError> spawn_detached(const ProcessSpec& spec);

// SIGKILL to the child's whole group. Only while the leader is not reaped yet: its pid (and
// so the group id) cannot be reused by an unrelated process before that.
void kill_group(pid_t pid);

// Blocking waitpid (EINTR retried). Returns the wait status, or -1 when the child was
// reaped by someone else.
int reap(pid_t pid);

// Records how the child ended (exit code or signal) from a wait status.
void record_status(ProcessResult& result, int status);

// Appends CHUNK to BUF within CAP. Returns false (and sets TRUNCATED) when bytes were dropped.
bool keep_within_cap(std::string& buf, size_t cap, std::string_view chunk, bool& truncated);

// A pidfd for PID (readable once it has exited), or an invalid descriptor where the kernel
// has none.
UniqueFd open_pidfd(pid_t pid);

}  // namespace base::process_detail
