#pragma once
// Text for the writers' tests: plain runs of chosen lengths (around the lengths at which a
// writer changes how it hands text over) with an escape or a cut character after each, drawn
// from a small fixed generator so that a failing case comes back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

struct RunsAndEscapes {
    std::uint32_t seed;
    std::span<const std::string_view> escapes;
    std::span<const std::size_t> runs;

    // LENGTH bytes; each call goes on from where the one before left the generator.
    std::string next(std::size_t length) {
        std::string out;
        while (out.size() < length) {
            seed = seed * 1103515245u + 12345u;
            const std::uint32_t r = seed >> 8;
            out.append(runs[r % runs.size()], char('a' + r % 26));
            out += escapes[(r / 16) % escapes.size()];
        }
        out.resize(length);
        return out;
    }
};

}  // namespace support
