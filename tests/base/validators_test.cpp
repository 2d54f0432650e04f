/*
 * Checks the text validators of base against tables of inputs that should pass and inputs that
 * should be refused. The key tests make their texts with the codec's own encoders from one 32-byte
 * key, then change one property at a time, such as padding, alphabet or length, so that a refusal
 * points at one rule. The identifier tests do the same with hex digits, and the last two cover
 * display text and blank optional text. The tests share no state and can run in any order.
 */
#include "zorva/base/validators.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "zorva/base/codec.hpp"

namespace {

// Each group fb ff bf splits into the 6-bit values 62, 63, 62, 63, the only two symbols on which
// the standard and URL-safe alphabets differ. A key without them would encode alike in both, and
// the wrong-alphabet cases would prove nothing.
std::array<uint8_t, 32> sample_key() {
    std::array<uint8_t, 32> key{};
    // 0xfb 0xff 0xbf repeated puts "+/" or "-_" into the encodings.
    for (size_t i = 0; i < key.size(); ++i) key[i] = std::array<uint8_t, 3>{0xfb, 0xff, 0xbf}[i % 3];
    return key;
}

TEST(CommandError, CopiesCodeAndMessage) {
    EXPECT_EQ(base::command_error("not_allowed", "Only the app's main window can do that."),
              (base::CommandError{"not_allowed", "Only the app's main window can do that."}));
}

TEST(DecodeBase64Key, AcceptsOnlyUnpaddedUrlSafe32Bytes) {
    const auto key = sample_key();
    const std::string url = base::base64url_encode_unpadded(key);
    const std::string standard = base::base64_encode_padded(key);
    // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 symbols; padding would make it 44.
    ASSERT_EQ(url.size(), 43u);
    ASSERT_NE(url.find_first_of("-_"), std::string::npos);
    EXPECT_EQ(base::decode_base64_key(url), key);

    // The key's last symbol is '8' (111100), whose two low bits are unused and zero. 'B' is
    // 000001, so an unused bit is set and the text is no longer the canonical form of any key.
    std::string spare_bits = url;
    spare_bits.back() = 'B';  // 32 bytes leave two unused bits in the last symbol
    const std::string refused[] = {
        url + "=",
        standard,                                      // "+", "/" and "="
        standard.substr(0, 43),                        // standard alphabet, unpadded
        url.substr(0, 42),                             // 31 bytes
        base::base64url_encode_unpadded(std::array<uint8_t, 33>{}),  // 44 symbols, 33 bytes
        std::string(45, 'A'),
        std::string(1000, 'A'),
        spare_bits,
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE(base::decode_base64_key(text)) << text;
}

// The opposite rule to decode_base64_key: here the padding and the standard alphabet are required,
// so neither function accepts the other's form.
TEST(IsBase64Key, AcceptsOnlyPaddedStandard32Bytes) {
    const auto key = sample_key();
    const std::string standard = base::base64_encode_padded(key);
    ASSERT_EQ(standard.size(), 44u);
    ASSERT_EQ(standard.back(), '=');
    EXPECT_TRUE(base::is_base64_key(standard));

    std::string spare_bits = standard;
    // Index 42 is the last data symbol; index 43 holds the '='.
    spare_bits[42] = 'B';
    // Three of these have the right length of 44, so a length check alone would let them through:
    // 33 bytes fill 44 symbols exactly, and 31 bytes give 42 symbols and "==".
    const std::string refused[] = {
        standard.substr(0, 43),                                  // unpadded
        base::base64url_encode_unpadded(key) + "=",              // URL-safe symbols
        base::base64_encode_padded(std::array<uint8_t, 33>{}),   // 44 symbols, 33 bytes
        base::base64_encode_padded(std::array<uint8_t, 31>{}),   // 44 symbols, 31 bytes
        spare_bits,
        standard + "=",
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE(base::is_base64_key(text)) << text;
}

TEST(IsPrefixedHexId, PrefixThen32LowercaseHexDigits) {
    const std::string digits = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(base::is_prefixed_hex_id("dres_" + digits, "dres_"));
    EXPECT_TRUE(base::is_prefixed_hex_id("phone_" + digits, "phone_"));
    // Each refusal breaks one rule: an uppercase digit, 31 digits, 33 digits, a prefix in the
    // wrong case, another prefix, and a last character outside a-f.
    EXPECT_FALSE(base::is_prefixed_hex_id("dres_0123456789Abcdef0123456789abcdef", "dres_"));
    EXPECT_FALSE(base::is_prefixed_hex_id("dres_" + digits.substr(1), "dres_"));
    EXPECT_FALSE(base::is_prefixed_hex_id("dres_" + digits + "0", "dres_"));
    EXPECT_FALSE(base::is_prefixed_hex_id("DRES_" + digits, "dres_"));
    EXPECT_FALSE(base::is_prefixed_hex_id("grp_" + digits, "dres_"));
    EXPECT_FALSE(base::is_prefixed_hex_id("dres_" + digits.substr(0, 31) + "g", "dres_"));
}

TEST(ParseHex32, MakesTheDeviceReference) {
    const std::string digits = "00112233445566778899aabbccddeeff";
    // The result is the digits with "device_" put in front, not a number. A text that already
    // carries the prefix is refused below, so the function cannot be applied to its own output.
    EXPECT_EQ(base::parse_hex32(digits), "device_" + digits);
    EXPECT_FALSE(base::parse_hex32("00112233445566778899AABBCCDDEEFF"));
    EXPECT_FALSE(base::parse_hex32(digits + digits));
    EXPECT_FALSE(base::parse_hex32(digits.substr(1)));
    EXPECT_FALSE(base::parse_hex32("device_" + digits));
    EXPECT_FALSE(base::parse_hex32(""));
}

TEST(SanitizeDisplayText, DropsControlsAndKeepsNCharacters) {
    // Line breaks, tabs, DEL and the range U+0080 to U+009F are dropped, while U+00A0, just past
    // that range, stays. The limit n applies to what is kept.
    struct Case {
        std::string text;
        size_t n;
        std::string out;
    } cases[] = {
        {"a\nb", 96, "ab"},
        {"a\u0085b", 96, "ab"},
        {"a\u00A0b", 96, "a\u00A0b"},
        {"\t\x7F\u009Fx\u200B\uFFFD ", 96, "x\u200B\uFFFD "},  // format characters and U+FFFD pass
        {"\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},              // n counts characters, not bytes
        {"\n\n\nabc", 2, "ab"},                                  // dropped characters do not count
        {"abc", 0, ""},
        {"", 10, ""},
        {"a\xFFz", 96, "a\uFFFDz"},                              // invalid input comes out valid
    };
    // PrintToString escapes control characters, so a failing case stays readable in the log.
    for (const auto& c : cases)
        EXPECT_EQ(base::sanitize_display_text(c.text, c.n), c.out) << testing::PrintToString(c.text);

    const std::string printable(500, 'p');
    EXPECT_EQ(base::sanitize_display_text(printable, 400), std::string(400, 'p'));
}

// Absent and empty differ: nullopt is not blank, but a present empty string is. U+3000 shows that
// white space goes beyond ASCII.
TEST(IsPresentButBlank, OnlyAPresentTextOfWhiteSpace) {
    EXPECT_TRUE(base::is_present_but_blank(std::string()));
    EXPECT_TRUE(base::is_present_but_blank(std::string(" \t\r\n\u3000")));
    EXPECT_FALSE(base::is_present_but_blank(std::nullopt));
    EXPECT_FALSE(base::is_present_but_blank(std::string(" ?? new.txt\n")));
    // The explicit length is needed, because a plain literal would end at the NUL and give an
    // empty string, which counts as blank.
    EXPECT_FALSE(base::is_present_but_blank(std::string("\0", 1)));
}

}  // namespace
