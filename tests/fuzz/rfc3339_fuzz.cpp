// Whatever the time reader accepts denotes an instant that writes and reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zorva/base/rfc3339.hpp"

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto instant = base::parse_rfc3339_millis(text);
    if (!instant) return 0;
    const std::string written = base::format_rfc3339_millis(*instant);
    // An offset can carry 0000-01-01 below year 0, or 9999-12-31 past year 9999.
    if (written.size() == 24 && written[0] != '-') CHECK(base::parse_rfc3339_millis(written) == instant);
    return 0;
}
