// The canonical Base64 and hex readers accept exactly one text per byte string: whatever
// they accept must be what the encoder writes for the decoded bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zorva/base/codec.hpp"
#include "zorva/base/validators.hpp"

// Aborting is how a finding reaches the fuzz driver, and unlike assert this stays active when
// NDEBUG is defined. The do/while makes it one statement, so it can be the body of an unbraced if.
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto raw = base::base64url_decode_unpadded(text)) CHECK(base::base64url_encode_unpadded(*raw) == text);
    if (auto raw = base::base64_decode_padded(text)) CHECK(base::base64_encode_padded(*raw) == text);
    // Only the length is compared here, so an accepted text may differ from what the encoder
    // writes. The result must also hold at least one byte, which means the empty text has to be
    // refused.
    if (auto raw = base::base64_decode_padded_lenient_bits(text)) {
        CHECK(!raw->empty() && base::base64_encode_padded(*raw).size() == text.size());
    }
    if (auto raw = base::hex_decode_lower(text)) CHECK(base::hex_encode(*raw) == text);
    if (auto key = base::decode_base64_key(text)) CHECK(base::base64url_encode_unpadded(*key) == text);
    // The result is dereferenced untested: whatever the validator accepts, the padded decoder must
    // accept too. 32 bytes make 44 characters, the last one '='.
    if (base::is_base64_key(text)) CHECK(base::base64_decode_padded(text)->size() == 32);
    return 0;
}
