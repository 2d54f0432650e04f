/*
 * Draws bytes from the kernel's getrandom and renders them as hex ids and version 4 UUIDs. Both id
 * makers fill a 16-byte array through random_bytes and pass its failure to their caller, so no id
 * is built from a partly filled buffer.
 */
#include "zorva/base/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zorva/base/codec.hpp"

namespace base {

Result<void> random_bytes(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // A call may deliver fewer bytes than asked for, so the next round continues after those
        // already filled.
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("getrandom failed: {}", std::error_code(errno, std::generic_category()).message()));
        }
        filled += static_cast<size_t>(got);
    }
    return {};
}

Result<std::string> random_hex_id(std::string_view prefix) {
    std::array<uint8_t, 16> bytes{};
    TRY(random_bytes(bytes));
    std::string id(prefix);
    id += hex_encode(bytes);
    return id;
}

Result<std::string> random_uuid_v4() {
    std::array<uint8_t, 16> b{};
    TRY(random_bytes(b));
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hex_encode(b);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

}  // namespace base
