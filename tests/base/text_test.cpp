#include "zorva/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC2\x80", true},                 // U+0080
        {"\xDF\xBF", true},                 // U+07FF
        {"\xE0\xA0\x80", true},             // U+0800
        {"\xED\x9F\xBF", true},             // U+D7FF
        {"\xEE\x80\x80", true},             // U+E000
        {"\xF0\x90\x80\x80", true},         // U+10000
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\xC0\x80", false},                // overlong NUL
        {"\xC1\xBF", false},                // overlong
        {"\xE0\x9F\xBF", false},            // overlong three-byte
        {"\xED\xA0\x80", false},            // surrogate U+D800
        {"\xED\xBF\xBF", false},            // surrogate U+DFFF
        {"\xF0\x8F\xBF\xBF", false},        // overlong four-byte
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},                    // lone continuation
        {"\xE2\x82", false},                // truncated at the end
        {"a\xC3", false},
        {"\x00"s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        // The worked example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"\xF0\x9F\x98", "\uFFFD"},                  // one truncated emoji: one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate: ED is not followed by A0
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},      // overlong: E0 is not followed by 80
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"ok \xE2\x82\xAC", "ok \u20AC"},
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(base::is_valid_utf8(base::utf8_lossy(c.bytes)));
    }
}

TEST(Utf8, ScalarsIterateAndRoundTripThroughAppend) {
    const std::string text = "a\u00E9\u20AC\U0001F600\xFFz";
    std::vector<char32_t> seen;
    for (char32_t c : base::Scalars(text)) seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\uFFFD', U'z'}));

    std::string rebuilt;
    for (char32_t c : seen) base::append_utf8(rebuilt, c);
    EXPECT_EQ(rebuilt, base::utf8_lossy(text));

    std::string odd;
    base::append_utf8(odd, 0xD800);
    base::append_utf8(odd, 0x110000);
    EXPECT_EQ(odd, "\uFFFD\uFFFD");
}

TEST(CharacterClasses, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
    std::vector<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        if (base::is_white_space(c)) found.push_back(c);
    const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
    EXPECT_EQ(found, expected);
}

TEST(CharacterClasses, ControlIsC0DeleteAndC1) {
    size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += base::is_control(c);
    EXPECT_EQ(count, 65u);
    EXPECT_TRUE(base::is_control(0x00));
    EXPECT_TRUE(base::is_control(0x1F));
    EXPECT_FALSE(base::is_control(0x20));
    EXPECT_TRUE(base::is_control(0x7F));
    EXPECT_TRUE(base::is_control(0x9F));
    EXPECT_FALSE(base::is_control(0xA0));
}

TEST(Trim, RemovesWhiteSpaceOfEveryWidthFromBothEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  x  ", "x"},
        {"\u3000\u00A0a b\u2029\u0085", "a b"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
        {"x\xE3\x80", "x\xE3\x80"},          // a broken tail is not white space
        {"\x80 x \x80", "\x80 x \x80"},
        {"\xA0", "\xA0"},                    // a lone continuation byte is not U+00A0
    };
    for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Counting, ScalarsAndUtf16Units) {
    EXPECT_EQ(base::scalar_count(""), 0u);
    EXPECT_EQ(base::scalar_count("a\u00E9\U0001F600"), 3u);
    EXPECT_EQ(base::scalar_count("\xF0\x9F\x98"), 1u);
    EXPECT_EQ(base::utf16_length("a\u00E9\u20AC"), 3u);
    EXPECT_EQ(base::utf16_length("\U0001F600"), 2u);
    std::string thousand_astral;
    for (int i = 0; i < 1000; ++i) thousand_astral += "\U0001F600";
    EXPECT_EQ(base::utf16_length(thousand_astral), 2000u);
}

TEST(Cutting, ScalarCutsWithAndWithoutEllipsis) {
    const std::string e = "\u00E9";  // two bytes, one scalar
    struct Case {
        std::string text;
        size_t n;
        std::string plain, within, after;
    } cases[] = {
        {"", 0, "", "", ""},
        {"abc", 0, "", "", "\u2026"},
        {"abc", 3, "abc", "abc", "abc"},
        {"abcd", 3, "abc", "ab\u2026", "abc\u2026"},
        {e + e + e, 2, e + e, e + "\u2026", e + e + "\u2026"},
        {"a\U0001F600b", 2, "a\U0001F600", "a\u2026", "a\U0001F600\u2026"},
        {"ab\xFF", 2, "ab", "a\u2026", "ab\u2026"},
        {"ab\xFF", 3, "ab\uFFFD", "ab\uFFFD", "ab\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " n=" + std::to_string(c.n));
        EXPECT_EQ(base::cut_scalars(c.text, c.n), c.plain);
        EXPECT_EQ(base::cut_scalars_ellipsis_within(c.text, c.n), c.within);
        EXPECT_EQ(base::cut_scalars_ellipsis_after(c.text, c.n), c.after);
    }
}

TEST(Cutting, LogFieldAndStderrWidths) {
    const std::string of401(401, 'm'), of400(400, 'm');
    EXPECT_EQ(base::cut_scalars_ellipsis_within(of401, 400), std::string(399, 'm') + "\u2026");
    EXPECT_EQ(base::cut_scalars_ellipsis_within(of400, 400), of400);

    EXPECT_EQ(base::cut_scalars_ellipsis_after(std::string(600, 'x'), 512), std::string(512, 'x') + "\u2026");
    std::string three_hundred_wide;  // 600 bytes, 300 scalars
    for (int i = 0; i < 300; ++i) three_hundred_wide += "\u00E9";
    EXPECT_EQ(base::cut_scalars_ellipsis_after(three_hundred_wide, 512), three_hundred_wide);
}

TEST(Cutting, ByteCutNeverSplitsACharacter) {
    const std::string text = "ab\u20AC\U0001F600";  // 2 + 3 + 4 bytes
    struct Case {
        size_t max;
        std::string out;
    } cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\u20AC"}, {8, "ab\u20AC"}, {9, text}, {100, text}};
    for (const auto& c : cases) EXPECT_EQ(base::cut_utf8_bytes(text, c.max), c.out) << c.max;
}

TEST(Ascii, LowercaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(base::ascii_lowercase("Content-Type: \u00C9X"), "content-type: \u00C9x");
    EXPECT_EQ(base::ascii_lowercase("\xC3\x89"), "\xC3\x89");
}

}  // namespace
