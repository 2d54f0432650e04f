#include "zorva/base/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using base::as_bytes;
using base::Bytes;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Hex, EncodesLowercaseAndDecodesOnlyLowercase) {
    const std::array<uint8_t, 4> raw = {0x00, 0x9f, 0xA0, 0xff};
    EXPECT_EQ(base::hex_encode(raw), "009fa0ff");
    EXPECT_EQ(base::hex_decode_lower("009fa0ff"), Bytes(raw.begin(), raw.end()));
    EXPECT_EQ(base::hex_decode_lower(""), Bytes{});
    for (const char* bad : {"0", "009FA0FF", "0g", " 00", "00\n"})
        EXPECT_FALSE(base::hex_decode_lower(bad)) << bad;
    EXPECT_TRUE(base::is_lower_hex("0123456789abcdef"));
    EXPECT_FALSE(base::is_lower_hex("0123456789abcdeF"));
}

// RFC 4648 section 10.
TEST(Base64, TestVectorsOfTheRfc) {
    struct Case {
        const char *raw, *padded;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_encode_padded(as_bytes(c.raw)), c.padded);
        EXPECT_EQ(base::base64_decode_padded(c.padded), bytes_of(c.raw)) << c.padded;
        std::string unpadded(c.padded);
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(base::base64url_encode_unpadded(as_bytes(c.raw)), unpadded);
        EXPECT_EQ(base::base64url_decode_unpadded(unpadded), bytes_of(c.raw)) << unpadded;
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    const std::array<uint8_t, 3> raw = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base::base64_encode_padded(raw), "+/+/");
    EXPECT_EQ(base::base64url_encode_unpadded(raw), "-_-_");
    EXPECT_FALSE(base::base64_decode_padded("-_-_"));
    EXPECT_FALSE(base::base64url_decode_unpadded("+/+/"));
}

TEST(Base64, RoundTripsEveryLengthUpTo64) {
    Bytes raw;
    for (int n = 0; n <= 64; ++n) {
        EXPECT_EQ(base::base64_decode_padded(base::base64_encode_padded(raw)), raw);
        EXPECT_EQ(base::base64url_decode_unpadded(base::base64url_encode_unpadded(raw)), raw);
        if (!raw.empty()) {
            EXPECT_EQ(base::base64_decode_padded_lenient_bits(base::base64_encode_padded(raw)), raw);
        }
        raw.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
    EXPECT_EQ(base::base64_encode_padded(Bytes(32, 0)).size(), 44u);
    EXPECT_EQ(base::base64url_encode_unpadded(Bytes(32, 0)).size(), 43u);
}

TEST(Base64, CanonicalReadersRefuseEverythingButTheOneForm) {
    const char* padded_refused[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zg===",     // padding surplus
        "Zm8",       // padding missing
        "Zm8==",     // padding surplus
        "Zh==",      // leftover bits set
        "Zm9=",      // leftover bits set
        "Z===",      // impossible length
        "Z",         // impossible length
        "====",
        "Zg==Zg==",  // padding in the middle
        "Zm9v\n",    // white space
        " Zm9v",
        "Zm 9v",
        "Zm9v-_==",  // URL-safe symbols
    };
    for (const char* text : padded_refused) EXPECT_FALSE(base::base64_decode_padded(text)) << text;

    const char* unpadded_refused[] = {
        "Zg==",  // any padding
        "Zm8=",
        "Zh",    // leftover bits set
        "Zm9",
        "Z",     // impossible length
        "Zm9vY",
        "Zm+v",  // standard symbols
        "Zm/v",
        "Zm9v ",
    };
    for (const char* text : unpadded_refused) EXPECT_FALSE(base::base64url_decode_unpadded(text)) << text;
    EXPECT_FALSE(base::base64url_decode_unpadded(std::string_view("Zm9v\0", 5)));
}

// Bytes above 0x7F once slipped through libsodium's classifier as symbols.
TEST(Base64, BytesOutsideAsciiAreNeverSymbols) {
    for (const char* text : {"\x8c\x48\xff\x89", "Zm9v\xc3\xa9" "A=", "\xff\xff\xff\xff", "Zg\xbd\xbd"}) {
        EXPECT_FALSE(base::base64url_decode_unpadded(text)) << testing::PrintToString(text);
        EXPECT_FALSE(base::base64_decode_padded(text)) << testing::PrintToString(text);
        EXPECT_FALSE(base::base64_decode_padded_lenient_bits(text)) << testing::PrintToString(text);
    }
    for (int b = 0x80; b <= 0xFF; ++b) {
        const std::string text = std::string("AAA") + static_cast<char>(b);
        EXPECT_FALSE(base::base64url_decode_unpadded(text)) << b;
        EXPECT_FALSE(base::base64_decode_padded(text)) << b;
    }
}

// A byte outside the alphabet is refused wherever it stands: in a whole group or among the
// symbols before the padding.
TEST(Base64, StoreReaderRefusesAForeignByteAtEveryPosition) {
    for (std::string good : {"Zm9vYmFy", "Zm9vYg==", "Zm9vYmE="}) {
        ASSERT_TRUE(base::base64_decode_padded_lenient_bits(good)) << good;
        const size_t symbols = good.find('=') == std::string::npos ? good.size() : good.find('=');
        for (size_t at = 0; at < symbols; ++at)
            for (char bad : {'-', '_', '=', ' ', '\0', '\x80', '\xff'}) {
                std::string text = good;
                text[at] = bad;
                if (text.find_first_not_of('=', at) == std::string::npos) continue;  // padding, not a fault
                EXPECT_FALSE(base::base64_decode_padded_lenient_bits(text)) << testing::PrintToString(text);
            }
    }
}

TEST(Base64, DecodeIntoRefusesTextsThatDoNotFit) {
    std::array<uint8_t, 3> out{};
    EXPECT_EQ(base::base64url_decode_unpadded_into("Zm9v", out), 3u);
    EXPECT_FALSE(base::base64url_decode_unpadded_into("Zm9vYg", out));
    EXPECT_EQ(base::base64_decode_padded_into("Zm8=", out), 2u);
    EXPECT_FALSE(base::base64_decode_padded_into("Zm9vYg==", out));
}

TEST(Base64, StoreReaderIgnoresSpareBitsButKeepsTheShape) {
    EXPECT_EQ(base::base64_decode_padded_lenient_bits("Zh=="), bytes_of("f"));
    EXPECT_EQ(base::base64_decode_padded_lenient_bits("Zm9="), bytes_of("fo"));
    EXPECT_EQ(base::base64_decode_padded_lenient_bits("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
    const char* refused[] = {
        "",          // empty content is never stored
        "Zg",        // not a multiple of 4
        "Zm9vY",
        "Z===",      // three pads
        "====",
        "Zg==Zg==",  // "=" before the last group
        "Z=g=",
        "Zm9v\n",
        "Zm9v Zm9v",
        "Zm9v-_-_",
    };
    for (const char* text : refused) EXPECT_FALSE(base::base64_decode_padded_lenient_bits(text)) << text;
}

// The store reader takes long texts in blocks of 32 symbols: every byte value at every
// position of its blocks and the groups after them is judged as the strict reader judges it
// (the last group aside, where a "=" may only leave spare bits set), and every length around
// the blocks' edges reads back what was written.
TEST(Base64, StoreReaderJudgesEveryByteInLongTextsAsTheStrictReader) {
    Bytes raw(96);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string good = base::base64_encode_padded(raw);
    ASSERT_EQ(good.size(), 128u);
    for (size_t at = 0; at + 4 < good.size(); ++at)
        for (int b = 0; b < 256; ++b) {
            std::string text = good;
            text[at] = static_cast<char>(b);
            ASSERT_EQ(base::base64_decode_padded_lenient_bits(text), base::base64_decode_padded(text))
                << at << " " << b;
        }
    for (size_t length = 1; length <= 200; ++length) {
        Bytes some(length);
        for (size_t i = 0; i < length; ++i) some[i] = static_cast<uint8_t>(i * 101 + length);
        ASSERT_EQ(base::base64_decode_padded_lenient_bits(base::base64_encode_padded(some)), some) << length;
    }
}

}  // namespace

// Every text of up to four of SYMBOLS, then random encodings of up to 300 bytes by ENCODE,
// one symbol spoiled in every other one: each handed to CHECK.
template <class Check>
void for_each_reader_case(const std::string& symbols, std::string (*encode)(std::span<const uint8_t>), Check check) {
    std::vector<std::string> level{""};
    for (int length = 0; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const auto& text : level) {
            check(text);
            for (char c : symbols) next.push_back(text + c);
        }
        level = std::move(next);
    }
    std::uint64_t state = 88172645463325252u;
    auto random = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
    for (int round = 0; round < 4000; ++round) {
        Bytes raw(random() % 300);
        for (auto& b : raw) b = static_cast<uint8_t>(random());
        std::string text = encode(raw);
        if (round % 2 && !text.empty()) text[random() % text.size()] = symbols[random() % symbols.size()];
        check(text);
    }
}

// The table reader for public bytes must agree with the constant-time one on every text:
// all short texts over a small alphabet that mixes symbols, near misses and high bytes,
// then random longer ones, into buffers that fit and ones one byte short.
TEST(Base64, PublicReaderAgreesWithTheConstantTimeOne) {
    const std::string symbols = std::string("AQgw_-9+=/ .") + '\0' + "\x80\xff";
    auto agree = [](const std::string& text) {
        ASSERT_EQ(base::base64url_decode_unpadded_public(text), base::base64url_decode_unpadded(text))
            << testing::PrintToString(text);
        for (std::size_t size : {text.size(), text.size() * 3 / 4, text.size() * 3 / 4 - (text.size() >= 4 ? 1 : 0)}) {
            std::vector<uint8_t> a(size), b(size);
            const auto fast = base::base64url_decode_unpadded_public_into(text, a);
            ASSERT_EQ(fast, base::base64url_decode_unpadded_into(text, b)) << testing::PrintToString(text) << size;
            if (fast) {
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + std::ptrdiff_t(*fast), b.begin()));
            }
        }
    };
    for_each_reader_case(symbols, &base::base64url_encode_unpadded, agree);
}

// The same for the standard padded alphabet, its padding among the symbols.
TEST(Base64, PaddedPublicReaderAgreesWithTheConstantTimeOne) {
    const std::string symbols = std::string("AQgw+/9-_= .\n") + '\0' + "\x80\xff";
    auto agree = [](const std::string& text) {
        ASSERT_EQ(base::base64_decode_padded_public(text), base::base64_decode_padded(text))
            << testing::PrintToString(text);
    };
    for_each_reader_case(symbols, &base::base64_encode_padded, agree);
}
