/*
 * Checks the random helpers by properties that hold for nearly any good draw: the buffer gets
 * filled, identifiers have a fixed text shape, and repeated draws differ.
 */
#include "zorva/base/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "zorva/base/codec.hpp"

namespace {

TEST(RandomBytes, FillsLargeBuffersCompletely) {
    // Larger than one getrandom call returns at once, so the partial-read loop runs.
    std::vector<uint8_t> big(1 << 21, 0);
    ASSERT_TRUE(base::random_bytes(big));
    size_t zeros = 0;
    for (uint8_t b : big) zeros += b == 0;
    // Of 2,097,152 bytes about 8,192 are zero by chance and the limit is 16,384, so an unwritten
    // tail of roughly 8,200 bytes is enough to fail.
    EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
    EXPECT_TRUE(base::random_bytes({}));
}

TEST(RandomHexId, PrefixAnd32LowercaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = base::random_hex_id("pwt_");
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 36u);
        EXPECT_TRUE(id->starts_with("pwt_"));
        EXPECT_TRUE(base::is_lower_hex(std::string_view(*id).substr(4)));
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomUuid, Version4TextForm) {
    const auto id = base::random_uuid_v4();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[dash], '-') << *id;
    EXPECT_EQ((*id)[14], '4');
    // The variant's top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    EXPECT_NE(*id, *base::random_uuid_v4());
}

}  // namespace
