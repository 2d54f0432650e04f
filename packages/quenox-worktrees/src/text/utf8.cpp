/*
 * Validates, repairs, trims and quotes UTF-8 text held as plain bytes. check_at judges one
 * sequence at a time; first_invalid and lossy walk the input with it and move on by the length or
 * the failure it hands back. trim and quoted walk with decode_at instead, which does not validate,
 * so they expect text that is already valid, such as the result of lossy. No state is kept between
 * calls.
 */
#include "text/utf8.hpp"

#include <fmt/format.h>

namespace quenox::utf8 {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

size_t width_of(unsigned char b) {
    // Zero marks a byte that cannot begin a sequence: the continuation bytes 80 to BF, C0 and C1,
    // which could begin only overlong forms, and F5 upwards, which lies beyond U+10FFFF.
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The range the second byte must fall in, which excludes overlong forms, surrogates and
// values above U+10FFFF.
bool second_ok(unsigned char first, unsigned char second) {
    switch (first) {
        // E0 9F BF would spell U+07FF, which fits in two bytes, so A0 is the lowest second byte
        // here. After ED the limit is 9F, because ED A0 80 would be the surrogate U+D800.
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return is_cont(second);
    }
}

// Length of the valid sequence at `i`, or the failure found there.
std::optional<Invalid> check_at(std::string_view s, size_t i, size_t& len) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char first = byte(i);
    size_t width = width_of(first);
    if (width == 1) {
        len = 1;
        return std::nullopt;
    }
    if (width == 0) return Invalid{i, 1};
    for (size_t k = 1; k < width; ++k) {
        // The end of input is tested before the byte is read. E2 82 at the very end is incomplete
        // and gets no length, while E2 41 fails with length 1, so the 41 is then looked at afresh
        // as a character of its own.
        if (i + k >= s.size()) return Invalid{i, std::nullopt};
        bool good = k == 1 ? second_ok(first, byte(i + 1)) : is_cont(byte(i + k));
        if (!good) return Invalid{i, k};
    }
    len = width;
    return std::nullopt;
}

}  // namespace

std::optional<Invalid> first_invalid(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = 0;
        if (auto bad = check_at(bytes, i, len)) return bad;
        i += len;
    }
    return std::nullopt;
}

std::string describe(const Invalid& invalid) {
    if (invalid.error_len)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *invalid.error_len,
                           invalid.valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", invalid.valid_up_to);
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = 0;
        if (auto bad = check_at(bytes, i, len)) {
            out += "\xEF\xBF\xBD";
            // A failure without a length reaches to the end of the input, so the whole tail
            // becomes one U+FFFD and the loop ends.
            i += bad->error_len ? *bad->error_len : bytes.size() - i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

char32_t decode_at(std::string_view text, size_t& pos) {
    auto b = static_cast<unsigned char>(text[pos]);
    size_t width = width_of(b);
    // A byte that begins no sequence, or one cut off by the end, comes back as its own value and
    // moves pos by one, so a caller's loop still makes progress. pos must be below text.size() on
    // entry.
    if (width <= 1 || pos + width > text.size()) {
        ++pos;
        return b;
    }
    // The shift leaves the payload bits of the first byte: 1F for width 2, 0F for 3, 07 for 4. E2
    // 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t c = b & (0x7F >> width);
    for (size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    pos += width;
    return c;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(decode_at(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Walks back from the last byte to the start of its character, but not past begin. U+3000
        // is E3 80 80, so the step back covers three bytes.
        size_t start = end - 1;
        while (start > begin && is_cont(static_cast<unsigned char>(text[start]))) --start;
        size_t probe = start;
        if (!is_white_space(decode_at(text, probe))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = decode_at(text, pos);
        // The continue in these cases belongs to the while loop and so passes over the copying
        // below.
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
            out.append(text.substr(start, pos - start));
    }
    out += '"';
    return out;
}

}  // namespace quenox::utf8
