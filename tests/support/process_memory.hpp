#pragma once
// Looks for secrets in another process's memory while it runs: every readable mapping of
// /proc/<pid>/maps is read through /proc/<pid>/mem and searched for each needle. Heap,
// stacks, libraries' data and freed blocks that were never wiped are all found; regions
// larger than `max_region` (the sanitizers' reserved shadow) are skipped.
//
//   auto hits = support::find_in_process_memory(app.pid(), {code, verifier});
//   EXPECT_EQ(hits[0].count, 0u);
//
// Reading another process's memory needs ptrace rights over it: a child of the test (or
// root) has them.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace support {

struct MemoryHits {
    std::size_t count = 0;
    std::vector<std::string> where;  // the mapping of each hit ("[heap]", a path, or its range)
};

// One entry per needle, in order. Throws std::runtime_error when the memory cannot be read
// at all.
std::vector<MemoryHits> find_in_process_memory(pid_t pid, const std::vector<std::string>& needles,
                                               std::size_t max_region = std::size_t{1} << 32);

}  // namespace support
