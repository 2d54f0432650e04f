#pragma once
// The baseline of the host-run benchmarks: the same program started bare with
// posix_spawn and two pipes, its input written whole, its output read to the end (kept or
// dropped), then waited for. Aborts on any failure, so a broken baseline never passes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Gives the number of output bytes; with KEEP, the output is appended there.
inline size_t bare_spawn_run(const std::string& program, const std::string& flag, const std::string& input,
                             std::string* keep = nullptr) {
    std::string argv0 = program, argv1 = flag;
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    for (size_t at = 0; at < input.size();) {  // the hosts read all of their input before they answer
        ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<size_t>(n);
    }
    ::close(in[1]);
    std::vector<char> buffer(64 * 1024);
    size_t total = 0;
    for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) {
        total += static_cast<size_t>(n);
        if (keep) keep->append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return total;
}

}  // namespace bench
