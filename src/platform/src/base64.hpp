#pragma once
// Standard-alphabet Base64 (padding optional) for the headless protocol's raw payloads.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace platform
