#pragma once
#include <string>

namespace support {

// Live (not zombie) processes whose command line holds `needle`. A process that ends
// while it is being read counts as gone.
size_t live_processes_naming(const std::string& needle);

}  // namespace support
