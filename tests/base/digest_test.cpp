/*
 * Pins the exact bytes that go into each digest, by comparing with published values or with a
 * plain SHA-256 over input built by hand. The framed hash puts an eight-byte big-endian length
 * before each part, and native_state_id is such a hash over a tag, a label and a purpose, written
 * as text. A change in any of these layouts changes the resulting ids, so the expected inputs are
 * spelled out byte by byte.
 */
#include "zorva/base/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorva/base/codec.hpp"

namespace {

using base::as_bytes;

std::string hex(const base::Sha256Digest& d) { return base::digest_hex(d); }

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex(base::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(base::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base::digest_text(base::sha256("")),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, StreamingMatchesOneShotForEverySplit) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
    const auto whole = base::sha256(data);
    base::Sha256 hash;
    // Splits run 0, 13, ... 299, so the first round starts with an empty update and the last
    // leaves a single byte for the second one.
    for (size_t split = 0; split <= data.size(); split += 13) {
        hash.update(std::string_view(data).substr(0, split)).update(std::string_view(data).substr(split));
        EXPECT_EQ(hash.finish(), whole) << split;  // finish() also resets for the next round
    }
    // The state moved here is the one finish() has just reset, so "abc" is hashed alone.
    base::Sha256 moved = std::move(hash);
    EXPECT_EQ(moved.update("abc").finish(), base::sha256("abc"));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, TestVectorsOfTheRfc) {
    const std::vector<uint8_t> key1(20, 0x0b);
    EXPECT_EQ(hex(base::hmac_sha256(key1, "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(base::hmac_sha256(as_bytes("Jefe"), "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // SHA-256 works in blocks of 64 bytes, so HMAC first hashes this key of 131 bytes down to 32.
    const std::vector<uint8_t> key6(131, 0xaa);
    EXPECT_EQ(hex(base::hmac_sha256(key6, "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key and empty data are valid input.
    EXPECT_EQ(hex(base::hmac_sha256({}, "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(FramedSha256, HashesLengthPrefixedParts) {
    // The explicit sizes 10 and 9 are needed: without them the string would end at the first zero
    // byte. The empty part in the middle still adds its eight-byte length.
    const std::string expected_input = std::string("\0\0\0\0\0\0\0\2ab", 10) + std::string(8, '\0') +
                                       std::string("\0\0\0\0\0\0\0\1c", 9);
    EXPECT_EQ(base::framed_sha256({"ab", "", "c"}), base::sha256(expected_input));
    EXPECT_EQ(base::FramedSha256().add("ab").add("").add("c").finish(), base::sha256(expected_input));
    EXPECT_EQ(base::framed_sha256(std::initializer_list<std::string_view>{}), base::sha256(""));
    // Both join to "abc"; only the length prefixes keep them apart.
    EXPECT_NE(base::framed_sha256({"ab", "c"}), base::framed_sha256({"a", "bc"}));

    // A tag is closed by one zero byte and has no length in front, unlike the parts after it.
    const std::string tagged = std::string("tag\0", 4) + std::string("\0\0\0\0\0\0\0\1x", 9);
    EXPECT_EQ(base::FramedSha256("tag").add("x").finish(), base::sha256(tagged));
}

TEST(NativeStateId, HashesTheTaggedFramedLabelAndPurpose) {
    const std::string tag = "vorlan-zorva-native-state:v1";
    ASSERT_EQ(tag.size(), 28u);
    const std::string input = tag + std::string(1, '\0') + std::string("\0\0\0\0\0\0\0\2ab", 10) +
                              std::string("\0\0\0\0\0\0\0\1c", 9);
    // 28 for the tag, 1 for its zero byte, 8 + 2 for "ab" and 8 + 1 for "c".
    ASSERT_EQ(input.size(), 48u);
    EXPECT_EQ(base::native_state_id("ab", "c"), "v1_" + hex(base::sha256(input)));

    // One zero byte closes the tag and two empty parts give eight zero bytes each: 17.
    const std::string empty_input = tag + std::string(17, '\0');
    EXPECT_EQ(base::native_state_id("", ""), "v1_" + hex(base::sha256(empty_input)));

    EXPECT_NE(base::native_state_id("ab", "c"), base::native_state_id("c", "ab"));
    EXPECT_NE(base::native_state_id("ab", "c"), base::native_state_id("a", "bc"));

    const std::string id = base::native_state_id("device-bootstrap", "local-store-v1");
    // "v1_" and 64 hex digits.
    EXPECT_EQ(id.size(), 67u);
    EXPECT_TRUE(id.starts_with("v1_"));
    EXPECT_TRUE(base::is_lower_hex(std::string_view(id).substr(3)));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(base::constant_time_equal(as_bytes("secret"), as_bytes("secret")));
    EXPECT_FALSE(base::constant_time_equal(as_bytes("secret"), as_bytes("secreT")));
    // A matching prefix of another length is unequal, not an error.
    EXPECT_FALSE(base::constant_time_equal(as_bytes("secret"), as_bytes("secre")));
    EXPECT_TRUE(base::constant_time_equal(as_bytes(""), as_bytes("")));
}

}  // namespace
