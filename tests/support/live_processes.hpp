#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace support {

// The whole of a /proc file, or empty when it cannot be read (its process may have ended).
std::string read_proc_file(const std::filesystem::path& path);

// The pids of live (not zombie) processes, other than this one, whose /proc folder passes
// `keep`. A process that ends while it is being looked at is left out.
std::vector<int> live_processes_where(const std::function<bool(const std::filesystem::path& proc)>& keep);

// Live (not zombie) processes whose command line holds `needle`. A process that ends
// while it is being read counts as gone.
size_t live_processes_naming(const std::string& needle);

// The process no longer runs: it is not in the process table, or it is a zombie left to an
// init that does not reap.
bool process_gone(int pid);
// The session PID belongs to, or 0 when it cannot be read.
int session_of(int pid);

// process_gone, waited for up to about two seconds.
bool process_gone_soon(int pid);

// This process has no child left, running or unreaped.
bool no_children_left();

// A shell command that forks sleepers without end, every few milliseconds, with its standard
// input and output on /dev/null (its standard error is the caller's): it and each sleeper
// take a process group of their own, and each sleeper's parent exits at once, so only the
// session ties them to whoever started it.
inline constexpr const char* kOrphaningForkStorm =
    "perl -MPOSIX -e 'POSIX::setpgid(0, 0); while (1) { if (fork == 0) { if (fork == 0) { POSIX::setpgid(0, 0); "
    "exec \"sleep\", \"600\" } POSIX::_exit(0) } wait; select(undef, undef, undef, 0.005) }' </dev/null >/dev/null";

}  // namespace support
