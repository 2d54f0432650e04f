// Any bytes: lossy decoding yields valid UTF-8 and is the identity on valid input; the
// cutting, trimming and cleaning functions keep their promises on garbage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string lossy = base::utf8_lossy(bytes);
    CHECK(base::is_valid_utf8(lossy));
    // Checked in both directions: valid input comes back unchanged, and invalid input must come
    // back changed.
    CHECK(base::is_valid_utf8(bytes) == (lossy == bytes));
    // The counters take raw bytes too, and must count a malformed sequence exactly as the decoder
    // replaces it.
    CHECK(base::scalar_count(lossy) == base::scalar_count(bytes));
    CHECK(base::utf16_length(lossy) == base::utf16_length(bytes));

    // The limit comes from the input's size, so it costs no input bytes and stays within 0 to 16:
    // 40 bytes give 6, and 34 bytes give the edge case 0.
    const size_t n = size % 17;
    const std::string within = base::cut_scalars_ellipsis_within(bytes, n);
    CHECK(base::is_valid_utf8(within) && base::scalar_count(within) <= n);
    const std::string after = base::cut_scalars_ellipsis_after(bytes, n);
    // The ellipsis comes on top of the n scalars here, while the variant above has to fit it
    // inside them.
    CHECK(base::is_valid_utf8(after) && base::scalar_count(after) <= n + 1);
    CHECK(lossy.starts_with(base::cut_scalars(bytes, n)));

    // Half the input size can fall inside a multi-byte character; the cut must then end before
    // that character instead of splitting it.
    const std::string_view cut = base::cut_utf8_bytes(lossy, size / 2);
    CHECK(cut.size() <= size / 2 && base::is_valid_utf8(cut));

    const std::string_view trimmed = base::trim_white_space(lossy);
    CHECK(base::trim_white_space(trimmed) == trimmed);

    const std::string clean = base::sanitize_display_text(bytes, n);
    CHECK(base::is_valid_utf8(clean) && base::scalar_count(clean) <= n);
    // Iterates over scalars rather than bytes, so control characters with a multi-byte encoding
    // are caught too.
    for (char32_t c : base::Scalars(clean)) CHECK(!base::is_control(c));
    return 0;
}
