/*
 * Decodes, checks, repairs, trims and cuts UTF-8 text held in byte strings. decode_scalar is the
 * core: the forward scans call it on the rest of the text and step on by the length it reports,
 * which is at least 1, so they end on malformed input too. Functions that build their result
 * through utf8_lossy turn malformed pieces into the replacement character, while those that return
 * a view hand back the caller's own bytes unrepaired. No state is kept between calls.
 */
#include "zorva/base/text.hpp"

namespace base {
namespace {

constexpr bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// The range allowed for the second byte after a lead byte; the third and fourth are
// always 80..BF. These ranges exclude overlong forms, surrogates and values above
// U+10FFFF, which is what makes the maximal-subpart rule come out right.
struct LeadInfo {
    uint8_t length;  // 0 for a byte that can never start a sequence
    uint8_t second_lo, second_hi;
};

// ED must be tested before the E1..EF range that contains it, or surrogates such as ED A0 80 would
// pass. Bytes 80..C1 and F5..FF fall through to length 0.
constexpr LeadInfo lead_info(uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (in(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (in(b, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (in(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

// The text must not be empty, since p[0] is read without a check. On failure the length covers the
// bytes that still fitted: E2 82 41 gives length 2, so the next call starts at 41.
Utf8Step decode_scalar(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t lead = p[0];
    const LeadInfo info = lead_info(lead);
    if (info.length == 1) return {lead, 1, true};
    if (info.length == 0) return {kReplacementCharacter, 1, false};

    // The mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC gives 2, then 0x82, then
    // 0x20AC.
    char32_t value = lead & (0xFF >> (info.length + 1));
    for (uint8_t i = 1; i < info.length; ++i) {
        const bool fits = i < text.size() &&
                          (i == 1 ? in(p[i], info.second_lo, info.second_hi) : in(p[i], 0x80, 0xBF));
        if (!fits) return {kReplacementCharacter, i, false};
        value = (value << 6) | (p[i] & 0x3F);
    }
    return {value, info.length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs dominate real input; skip them without the full decoder.
        if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = decode_scalar(bytes.substr(pos));
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced before the
    // length is chosen.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = decode_scalar(bytes.substr(pos));
        if (step.valid)
            out.append(bytes.substr(pos, step.length));
        else
            append_utf8(out, kReplacementCharacter);
        pos += step.length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Malformed bytes at either end stop the trimming and are kept. The result points into the
// caller's text.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_scalar(text);
        if (!step.valid || !is_white_space(step.scalar)) break;
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        // White space is at most three bytes long; find where the last character starts.
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 3 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        // The decode must succeed and end exactly at the end of the text. With a four-byte last
        // character, start stops inside it, the decode fails and the trimming ends.
        const Utf8Step step = decode_scalar(text.substr(start));
        if (!step.valid || start + step.length != text.size() || !is_white_space(step.scalar)) break;
        text.remove_suffix(step.length);
    }
    return text;
}

namespace {

// Byte offset just after the first n scalars, or npos when the text has at most n.
size_t offset_after_scalars(std::string_view text, size_t n) {
    // The end of the text is tested before n, so "abc" gives 2 for n = 2 but npos for n = 3.
    // Callers read npos as "nothing to cut".
    size_t pos = 0;
    for (size_t count = 0; pos < text.size(); ++count) {
        if (count == n) return pos;
        pos += decode_scalar(text.substr(pos)).length;
    }
    return std::string_view::npos;
}

// The cut prefix, made valid UTF-8 like every other result of this module.
std::string prefix_text(std::string_view text, size_t end) { return utf8_lossy(text.substr(0, end)); }

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

// A malformed piece counts as one, just as utf8_lossy writes one replacement character for it.
size_t scalar_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) pos += decode_scalar(text.substr(pos)).length;
    return count;
}

size_t utf16_length(std::string_view text) {
    size_t units = 0;
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_scalar(text.substr(pos));
        units += step.scalar > 0xFFFF ? 2 : 1;
        pos += step.length;
    }
    return units;
}

// An npos offset passes through substr as "the whole text", so short input needs no test here.
std::string cut_scalars(std::string_view text, size_t n) {
    return prefix_text(text, offset_after_scalars(text, n));
}

// The ellipsis counts towards n: with n = 4, "abcd" stays whole and "abcdef" becomes "abc" plus
// the ellipsis.
std::string cut_scalars_ellipsis_within(std::string_view text, size_t n) {
    if (n == 0) return {};
    if (offset_after_scalars(text, n) == std::string_view::npos) return utf8_lossy(text);
    std::string out = prefix_text(text, offset_after_scalars(text, n - 1));
    out.append(kEllipsis);
    return out;
}

// The ellipsis comes on top of n: with n = 4, "abcdef" becomes "abcd" plus the ellipsis, five
// scalars in total.
std::string cut_scalars_ellipsis_after(std::string_view text, size_t n) {
    const size_t end = offset_after_scalars(text, n);
    if (end == std::string_view::npos) return utf8_lossy(text);
    std::string out = prefix_text(text, end);
    out.append(kEllipsis);
    return out;
}

std::string_view cut_utf8_bytes(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t next = pos + decode_scalar(text.substr(pos)).length;
        if (next > max_bytes) break;
        pos = next;
    }
    return text.substr(0, pos);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace base
