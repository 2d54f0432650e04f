#include "zorva/base/secure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Every block the wiping allocator hands back, with whether it was all zero at that
// moment (the observer runs before the block is freed, so reading it is sound).
struct FreedBlock {
    const void* data;
    std::size_t size;
    bool zeroed;
};
std::vector<FreedBlock> freed_blocks;

void record_freed(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool zeroed = std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
    freed_blocks.push_back({data, size, zeroed});
}

class SecureWipe : public ::testing::Test {
protected:
    void SetUp() override {
        freed_blocks.clear();
        base::test_hooks::set_wipe_observer(record_freed);
    }
    void TearDown() override { base::test_hooks::set_wipe_observer(nullptr); }

    static const FreedBlock* freed(const void* data) {
        for (const auto& block : freed_blocks)
            if (block.data == data) return &block;
        return nullptr;
    }
};

TEST_F(SecureWipe, DestructionZeroesTheBlockBeforeFreeingIt) {
    const void* block = nullptr;
    {
        base::SecureString token("refresh-token-0123456789abcdef");
        block = token.data();
    }
    const FreedBlock* seen = freed(block);
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(seen->zeroed);
    EXPECT_GE(seen->size, std::strlen("refresh-token-0123456789abcdef"));
}

TEST_F(SecureWipe, GrowthZeroesEveryBlockTheBytesMovedOutOf) {
    base::SecureBytes key;
    std::vector<const void*> earlier_blocks;
    for (int i = 0; i < 64; ++i) {
        const void* before = key.data();
        key.append(std::string_view("0123456789abcdef"));
        if (before != nullptr && key.data() != before) earlier_blocks.push_back(before);
    }
    ASSERT_GE(earlier_blocks.size(), 3u);  // the appends really did reallocate
    for (const void* block : earlier_blocks) {
        const FreedBlock* seen = freed(block);
        ASSERT_NE(seen, nullptr);
        EXPECT_TRUE(seen->zeroed);
    }
    EXPECT_EQ(key.size(), 64u * 16u);
}

TEST_F(SecureWipe, ClearAndMoveAssignmentZeroTheBlockTheyDrop) {
    base::SecureBytes key(std::string_view("0123456789abcdef0123456789abcdef"));
    const void* first = key.data();
    key.clear();
    EXPECT_TRUE(key.empty());
    ASSERT_NE(freed(first), nullptr);
    EXPECT_TRUE(freed(first)->zeroed);

    base::SecureString old_secret("old-password-that-is-long");
    const void* second = old_secret.data();
    old_secret = base::SecureString("new-password");
    ASSERT_NE(freed(second), nullptr);
    EXPECT_TRUE(freed(second)->zeroed);
    EXPECT_EQ(old_secret.view(), "new-password");
}

TEST(SecureBuffers, AreMoveOnlyAndCloneOnPurpose) {
    static_assert(!std::is_copy_constructible_v<base::SecureBytes>);
    static_assert(!std::is_copy_assignable_v<base::SecureString>);
    static_assert(std::is_nothrow_move_constructible_v<base::SecureString>);

    base::SecureString secret("hunter2");
    base::SecureString copy = secret.clone();
    EXPECT_NE(copy.data(), secret.data());
    EXPECT_TRUE(copy.equals(secret));

    base::SecureString moved = std::move(secret);
    EXPECT_EQ(moved.view(), "hunter2");
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(SecureBuffers, StringsStayTerminatedForCInterfaces) {
    base::SecureString text;
    EXPECT_STREQ(text.c_str(), "");
    text.append("pass");
    text.append(std::string_view("word"));
    EXPECT_STREQ(text.c_str(), "password");
    EXPECT_EQ(text.size(), 8u);
    text.resize(4);
    EXPECT_STREQ(text.c_str(), "pass");
    text.resize(6);
    EXPECT_EQ(text.view(), std::string_view("pass\0\0", 6));
    text.resize(0);
    EXPECT_STREQ(text.c_str(), "");
}

TEST(SecureBuffers, ZeroedBytesAreWritableInPlace) {
    auto key = base::SecureBytes::zeroed(32);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(std::all_of(key.view().begin(), key.view().end(), [](uint8_t b) { return b == 0; }));
    key.mutable_view()[31] = 0x7f;
    EXPECT_EQ(key.view()[31], 0x7f);
}

TEST(SecureBuffers, EqualsComparesContentAndLength) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same-secret", "same-secret", true}, {"same-secret", "same-secreT", false},
        {"short", "shorter", false},          {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        base::SecureBytes a(c.a);
        base::SecureBytes b(c.b);
        EXPECT_EQ(a.equals(b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(base::SecureString(c.a).equals(c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(SecureBuffers, WipeZeroesAPlainBufferUpToItsCapacity) {
    std::string text = "a plain string holding a secret longer than the small buffer";
    text.resize(5);  // the rest of the secret still sits past size()
    std::size_t capacity = text.capacity();
    base::wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.capacity(), capacity);  // wiped where it was, not copied elsewhere first
    // The block is still the string's own allocation, so reading it is sound.
    const char* raw = text.data();
    EXPECT_TRUE(std::all_of(raw, raw + capacity, [](char c) { return c == 0; }));

    std::vector<uint8_t> bytes(100, 0xAA);
    bytes.resize(10);
    base::wipe(bytes);
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(bytes.capacity(), 100u);
    EXPECT_TRUE(std::all_of(bytes.data(), bytes.data() + 100, [](uint8_t b) { return b == 0; }));
}

TEST(SecureBuffers, SodiumInitialisesOnceFromAnyCaller) {
    EXPECT_TRUE(base::ensure_sodium().has_value());
    EXPECT_TRUE(base::ensure_sodium().has_value());
}

}  // namespace
