#pragma once
// The two rejection shapes of commands, and small text checks shared by several
// subsystems. All pure; none fails fatally on any input.
//
// JSON serialisation of CommandRejection ({"reason": ...}) and CommandError
// ({"code": ..., "message": ...}, in that order) lives with the strict JSON module.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/url.hpp"

namespace base {

// Rejection of broker-style commands: `reason` is a snake_case error identifier, maybe
// prefixed "fail_closed:", never a sentence.
struct CommandRejection {
    std::string reason;
    bool operator==(const CommandRejection&) const = default;
};

// Rejection of daemon, phone and keep-awake commands: a snake_case `code` and one
// sentence for the user.
struct CommandError {
    std::string code;
    std::string message;
    bool operator==(const CommandError&) const = default;
};

[[nodiscard]] CommandError command_error(std::string_view code, std::string_view message);

// A 32-byte key written as unpadded base64url (43 symbols). Texts longer than 44 bytes
// are refused before decoding; "=", the standard alphabet's "+" and "/", non-zero spare
// bits and any length other than 32 decoded bytes are refused.
[[nodiscard]] std::optional<std::array<uint8_t, 32>> decode_base64_key(std::string_view text);

// True for a 32-byte key written as canonical padded standard base64: exactly 44 bytes
// ending in the one "=" that 32 bytes need.
[[nodiscard]] bool is_base64_key(std::string_view text);

// True when the text is `prefix` (byte-exact) followed by exactly 32 of 0-9 / a-f.
[[nodiscard]] bool is_prefixed_hex_id(std::string_view text, std::string_view prefix);

// An agent runtime's server id: 1 to 64 of ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_server_id(std::string_view text);

// HOST ":" PORT, split at the last colon: a host of ASCII letters, digits, "." and "-", a
// port of one to five digits (its value is not checked), under 260 bytes in all. No
// bracketed address form is understood.
[[nodiscard]] bool is_host_port(std::string_view text);

// 32 lowercase hexadecimal digits become the device reference "device_" + digits.
[[nodiscard]] std::optional<std::string> parse_hex32(std::string_view text);

// Drops control characters (U+0000-001F, U+007F-009F) and keeps the first `n` of the
// remaining scalars; everything else, format characters and U+FFFD included, passes.
// Invalid UTF-8 is read lossily, so the result is always valid UTF-8.
[[nodiscard]] std::string sanitize_display_text(std::string_view text, size_t n);

// True when the text is present and nothing but White_Space; false when it is absent or
// holds any other character.
[[nodiscard]] bool is_present_but_blank(std::optional<std::string> text);

// A model provider's endpoint, read the one way both the settings that store it and the
// host that fetches from it read it: 1 to 512 bytes with no surrounding White_Space, no
// byte below 0x21 nor 0x7F, a WHATWG absolute URL with a non-empty host, no user name,
// password, query or fragment; "https" with any host, "http" only on "localhost",
// "127.0.0.1" and "[::1]" (hosts as the parser lower-cases them). The parsed URL, or none.
[[nodiscard]] std::optional<Url> parse_provider_endpoint(std::string_view endpoint);

}  // namespace base
