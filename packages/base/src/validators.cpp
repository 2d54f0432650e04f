/*
 * Checks and converts untrusted-shape text such as keys, ids, host and port pairs and endpoint
 * URLs before other code uses it. The functions keep no shared state and can be called in any
 * order. Most test the length first, then the characters, and report a refusal as false or an
 * empty optional without saying which rule failed. The display-text function instead drops what it
 * doesn't want and returns the rest.
 */
#include "zorva/base/validators.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/base/text.hpp"

namespace base {

CommandError command_error(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
}

std::optional<std::array<uint8_t, 32>> decode_base64_key(std::string_view text) {
    if (text.size() > 44) return std::nullopt;
    std::array<uint8_t, 32> key{};
    // A text that decodes to more than 32 bytes does not fit the buffer and is refused.
    const auto length = base64url_decode_unpadded_into(text, key);
    // A shorter decode is refused too, so a caller never gets a key padded out with zeros.
    if (!length || *length != key.size()) return std::nullopt;
    return key;
}

bool is_server_id(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool is_base64_key(std::string_view text) {
    if (text.size() != 44) return false;
    // 44 characters are 11 groups of 3 bytes, so 33 bytes hold even a text without padding;
    // requiring 32 then means exactly one "=".
    std::array<uint8_t, 33> buffer{};
    const auto length = base64_decode_padded_into(text, buffer);
    return length && *length == 32;
}

bool is_prefixed_hex_id(std::string_view text, std::string_view prefix) {
    // The length test comes first, so exactly 32 characters remain after the prefix.
    return text.size() == prefix.size() + 32 && text.starts_with(prefix) &&
           is_lower_hex(text.substr(prefix.size()));
}

bool is_host_port(std::string_view text) {
    if (text.size() >= 260) return false;
    // Splitting at the last colon leaves any earlier one in the host, where the loop refuses it:
    // "a:b:80" gives host "a:b".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5) return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::string> parse_hex32(std::string_view text) {
    if (text.size() != 32 || !is_lower_hex(text)) return std::nullopt;
    return "device_" + std::string(text);
}

// The limit N counts kept characters, not bytes, and skipped control characters don't use it up.
std::string sanitize_display_text(std::string_view text, size_t n) {
    std::string out;
    size_t kept = 0;
    for (char32_t c : Scalars(text)) {
        if (kept == n) break;
        if (is_control(c)) continue;
        append_utf8(out, c);
        ++kept;
    }
    return out;
}

// An absent value gives false, an empty string true.
bool is_present_but_blank(std::optional<std::string> text) {
    return text && trim_white_space(*text).empty();
}

std::optional<Url> parse_provider_endpoint(std::string_view endpoint) {
    if (endpoint.empty() || endpoint.size() > 512 || trim_white_space(endpoint).size() != endpoint.size())
        return std::nullopt;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as below 0x21.
    for (char c : endpoint)
        if (static_cast<uint8_t>(c) < 0x21 || c == 0x7F) return std::nullopt;
    auto url = parse_url(endpoint);
    if (!url || !url->username().empty() || !url->password().empty() || url->query() || url->fragment())
        return std::nullopt;
    if (!url->has_host() || url->host().empty()) return std::nullopt;
    const std::string_view host = url->host();
    // Plain http is accepted for these three loopback spellings only.
    if (url->scheme() == "https" ||
        (url->scheme() == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")))
        return std::move(*url);
    return std::nullopt;
}

}  // namespace base
