/*
 * Counts how often each needle occurs in another process by walking its mappings and reading each
 * one in chunks of 1 MiB. The end of one chunk is kept at the front of the buffer for the next, so
 * the memory needed stays at one chunk plus the longest needle, whatever the mapping's size. Hits
 * are collected per needle, with the place each was found.
 */
#include "support/process_memory.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

std::vector<MemoryHits> find_in_process_memory(pid_t pid, const std::vector<std::string>& needles,
                                               std::size_t max_region) {
    std::vector<MemoryHits> hits(needles.size());
    std::size_t longest = 0;
    for (const auto& needle : needles) longest = std::max(longest, needle.size());
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        if (mem >= 0) ::close(mem);
        throw std::runtime_error("the process's memory cannot be read");
    }
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<char> buffer(kChunk + longest);
    std::size_t regions_read = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        // The name runs to the end of the line because paths may hold spaces; an anonymous mapping
        // leaves it empty, and its hits are then listed by address range.
        std::getline(fields >> std::ws, name);
        if (perms.empty() || perms[0] != 'r') continue;
        auto dash = range.find('-');
        std::size_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        std::size_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - start > max_region || name == "[vvar]" || name == "[vsyscall]") continue;
        std::size_t carried = 0;  // the tail of the previous chunk, so a needle across two is seen
        for (std::size_t at = start; at < end;) {
            std::size_t want = std::min(kChunk, end - at);
            ssize_t got = ::pread(mem, buffer.data() + carried, want, static_cast<off_t>(at));
            if (got <= 0) break;
            std::size_t size = carried + static_cast<std::size_t>(got);
            for (std::size_t i = 0; i < needles.size(); ++i) {
                const std::string& needle = needles[i];
                // memmem finds an empty needle at every position, so it is passed over and its
                // count stays 0.
                if (needle.empty()) continue;
                const char* from = buffer.data();
                const char* stop = buffer.data() + size;
                while (const void* found = ::memmem(from, static_cast<std::size_t>(stop - from), needle.data(), needle.size())) {
                    const char* position = static_cast<const char*>(found);
                    // A hit wholly inside the carried tail was counted with the previous chunk.
                    if (position + needle.size() > buffer.data() + carried) {
                        ++hits[i].count;
                        hits[i].where.push_back(name.empty() ? range : name);
                    }
                    // Moving on by one byte counts overlapping hits: "aa" occurs twice in "aaa".
                    from = position + 1;
                }
            }
            // A needle cut by the chunk's end leaves at most longest - 1 bytes here, so 7 are kept
            // for a longest of 8. The test for 0 keeps the unsigned subtraction from wrapping.
            carried = std::min(longest > 0 ? longest - 1 : 0, size);
            std::memmove(buffer.data(), buffer.data() + size - carried, carried);
            at += static_cast<std::size_t>(got);
        }
        ++regions_read;
    }
    ::close(mem);
    if (regions_read == 0) throw std::runtime_error("no mapping of the process could be read");
    return hits;
}

}  // namespace support
