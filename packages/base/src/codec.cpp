#include "zorva/base/codec.hpp"

#include <array>
#include <cstring>

#include <immintrin.h>
#include <sodium.h>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string sodium_encode(std::span<const uint8_t> bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating NUL libsodium writes
    return out;
}

// libsodium's reader is strict only with no ignored characters and no end pointer: then
// it refuses trailing input, wrong padding and non-zero leftover bits. Its character
// classification reads the text through a plain (signed) char, so some bytes above 0x7F
// decode as symbols; bytes outside ASCII are therefore refused here first.
std::optional<size_t> sodium_decode(std::string_view text, std::span<uint8_t> out, int variant) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    size_t length = 0;
    // libsodium declares its output pointer non-null; an empty span may have none.
    uint8_t none = 0;
    if (sodium_base642bin(out.empty() ? &none : out.data(), out.size(), text.data(), text.size(), /*ignore=*/nullptr,
                          &length, /*b64_end=*/nullptr, variant) != 0)
        return std::nullopt;
    return length;
}

std::optional<Bytes> sodium_decode_vector(std::string_view text, int variant) {
    Bytes out(text.size() / 4 * 3 + 2);
    const auto length = sodium_decode(text, out, variant);
    if (!length) return std::nullopt;
    out.resize(*length);
    return out;
}

constexpr int standard_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes whole blocks of 32 standard symbols (no padding among them) from IN into OUT,
// 24 bytes a block, while at least 44 symbols are left, so that each block's 32-byte store
// stays inside the output of the symbols after it. Returns how many symbols it decoded, or
// nullopt at a byte outside the alphabet. The symbols' classes come from their two nibbles
// (one shuffle each); the offset that turns a symbol into its value from its high nibble.
__attribute__((target("avx2"))) std::optional<size_t> decode_standard_blocks_avx2(const char* in, size_t symbols,
                                                                                 uint8_t* out) {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
    const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                           10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    size_t i = 0;
    for (; i + 44 <= symbols; i += 32, out += 24) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
        const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        if (!_mm256_testz_si256(lo, hi)) return std::nullopt;
        const __m256i is_slash = _mm256_cmpeq_epi8(v, mask_2f);
        const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
        v = _mm256_add_epi8(v, roll);
        v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pack_pairs), pack_quads);
        v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    }
    return i;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    }
    return out;
}

std::optional<Bytes> hex_decode_lower(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = lower_hex_value(text[2 * i]);
        const int lo = lower_hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (lower_hex_value(c) < 0) return false;
    return true;
}

std::string base64url_encode_unpadded(std::span<const uint8_t> bytes) {
    return sodium_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<Bytes> base64url_decode_unpadded(std::string_view text) {
    return sodium_decode_vector(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<size_t> base64url_decode_unpadded_into(std::string_view text, std::span<uint8_t> out) {
    return sodium_decode(text, out, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

namespace {

constexpr std::array<uint8_t, 256> kUrlSymbolValues = [] {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return table;
}();

// The decoded length of an unpadded text, or nothing when no text of that length is valid.
std::optional<size_t> unpadded_decoded_length(size_t symbols) {
    if (symbols % 4 == 1) return std::nullopt;
    return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
}

}  // namespace

std::optional<size_t> base64url_decode_unpadded_public_into(std::string_view text, std::span<uint8_t> out) {
    const auto length = unpadded_decoded_length(text.size());
    if (!length || *length > out.size()) return std::nullopt;
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0, o = 0;
    uint8_t bad = 0;  // any symbol outside the alphabet sets the high bit
    for (; i + 4 <= text.size(); i += 4, o += 3) {
        const uint8_t a = kUrlSymbolValues[in[i]], b = kUrlSymbolValues[in[i + 1]], c = kUrlSymbolValues[in[i + 2]],
                      d = kUrlSymbolValues[in[i + 3]];
        bad |= a | b | c | d;
        const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
        out[o] = static_cast<uint8_t>(group >> 16);
        out[o + 1] = static_cast<uint8_t>(group >> 8);
        out[o + 2] = static_cast<uint8_t>(group);
    }
    const size_t rest = text.size() - i;
    if (rest >= 2) {
        const uint8_t a = kUrlSymbolValues[in[i]], b = kUrlSymbolValues[in[i + 1]];
        const uint8_t c = rest == 3 ? kUrlSymbolValues[in[i + 2]] : 0;
        bad |= a | b | c;
        const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
        out[o] = static_cast<uint8_t>(group >> 16);
        // The unused low bits of the last symbol must be zero: one accepted text per value.
        if (rest == 2 && (b & 0x0F) != 0) bad |= 0x80;
        if (rest == 3) {
            out[o + 1] = static_cast<uint8_t>(group >> 8);
            if ((c & 0x03) != 0) bad |= 0x80;
        }
    }
    if (bad & 0x80) return std::nullopt;
    return *length;
}

std::optional<Bytes> base64url_decode_unpadded_public(std::string_view text) {
    const auto length = unpadded_decoded_length(text.size());
    if (!length) return std::nullopt;
    Bytes out(*length);
    if (!base64url_decode_unpadded_public_into(text, out)) return std::nullopt;
    return out;
}

std::string base64_encode_padded(std::span<const uint8_t> bytes) {
    return sodium_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> base64_decode_padded(std::string_view text) {
    return sodium_decode_vector(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<size_t> base64_decode_padded_into(std::string_view text, std::span<uint8_t> out) {
    return sodium_decode(text, out, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> base64_decode_padded_lenient_bits(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view symbols = text.substr(0, text.size() - padding);

    // Four symbols a step through four tables of their bits already in place (stored records
    // carry megabytes of this text): one test refuses a byte outside the alphabet, a third "="
    // or one before the end among them, and the three bytes go out in one store.
    constexpr uint32_t kRefused = 0xff000000u;
    static constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = [] {
        std::array<std::array<uint32_t, 256>, 4> placed{};
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 256; ++c) {
                const int v = standard_value(static_cast<char>(c));
                placed[k][c] = v < 0 ? kRefused : static_cast<uint32_t>(v) << (18 - 6 * k);
            }
        return placed;
    }();
    auto value = [&](size_t at) { return static_cast<int>(kPlaced[3][static_cast<unsigned char>(symbols[at])]); };
    auto placed = [&](int k, size_t at) { return kPlaced[k][static_cast<unsigned char>(symbols[at])]; };

    // One byte of room past the end for the last four-byte store; cut off before returning.
    Bytes out(symbols.size() * 6 / 8 + 1);
    const size_t whole = symbols.size() / 4 * 4;
    size_t start = 0;
    if (has_avx2()) {
        auto done = decode_standard_blocks_avx2(symbols.data(), whole, out.data());
        if (!done) return std::nullopt;
        start = *done;
    }
    size_t o = start / 4 * 3;
    for (size_t i = start; i < whole; i += 4) {
        const uint32_t v = placed(0, i) | placed(1, i + 1) | placed(2, i + 2) | placed(3, i + 3);
        if (v & kRefused) return std::nullopt;
        const std::array<uint8_t, 4> three{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                           static_cast<uint8_t>(v), 0};
        std::memcpy(out.data() + o, three.data(), 4);
        o += 3;
    }
    // Two or three symbols before the padding: one or two bytes; the last symbol's unused
    // bits are not looked at.
    if (const size_t rest = symbols.size() - whole; rest > 0) {
        uint32_t v = 0;
        for (size_t i = 0; i < rest; ++i) {
            const int x = value(whole + i);
            if (x < 0) return std::nullopt;
            v |= uint32_t(x) << (18 - 6 * i);
        }
        out[o++] = static_cast<uint8_t>(v >> 16);
        if (rest == 3) out[o++] = static_cast<uint8_t>(v >> 8);
    }
    out.resize(o);
    return out;
}

std::optional<Bytes> base64_decode_padded_public(std::string_view text) {
    if (text.empty()) return Bytes{};
    auto out = base64_decode_padded_lenient_bits(text);
    if (!out) return std::nullopt;
    // Canonical: the unused low bits of the symbol before the padding are zero.
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (padding > 0) {
        const int last = standard_value(text[text.size() - 1 - padding]);
        if ((last & (padding == 1 ? 0x3 : 0xF)) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace base
