#pragma once
#include <string>

namespace support {

// Live (not zombie) processes whose command line holds `needle`. A process that ends
// while it is being read counts as gone.
size_t live_processes_naming(const std::string& needle);

// The process no longer runs: it is not in the process table, or it is a zombie left to an
// init that does not reap.
bool process_gone(int pid);
// process_gone, waited for up to about two seconds.
bool process_gone_soon(int pid);

}  // namespace support
