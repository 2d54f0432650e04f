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

}  // namespace base
