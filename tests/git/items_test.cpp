/*
 * Checks the pull-style steps that yield one item per next() call until they return nothing:
 * decoding phone keys, choosing saved agents, draining pending sign-ins and splitting log text.
 * Each test runs a step over a small in-memory table or string and compares what came out, so no
 * repository is needed.
 */
#include "zorva/git/items.hpp"

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "zorva/base/codec.hpp"

namespace zorva::git {
namespace {

// 32 bytes are 256 bits, which take 43 characters of 6 bits; the last character has two spare bits
// that must be zero.
std::string key_text(uint8_t fill) {
    std::array<uint8_t, 32> key;
    key.fill(fill);
    return base::base64url_encode_unpadded(key);
}

TEST(PhoneKeys, SkipsKeysThatDoNotDecode) {
    EXPECT_FALSE(decode_device_phone_keys(nullptr).next());
    DecodeDevicePhoneKeys::PhoneTable empty;
    EXPECT_FALSE(decode_device_phone_keys(&empty).next());
    std::string good = key_text(7);
    ASSERT_EQ(good.size(), 43u);
    // Only a and g are well formed. b carries padding, c starts with a character outside the URL
    // alphabet, d ends in B, whose spare bits are not zero, e is 86 characters long and f is one
    // short.
    DecodeDevicePhoneKeys::PhoneTable table = {
        {"a", good},        {"b", good + "="},      {"c", "+" + good.substr(1)}, {"d", good.substr(0, 42) + "B"},
        {"e", good + good}, {"f", good.substr(0, 42)}, {"g", key_text(9)}};
    auto step = decode_device_phone_keys(&table);
    std::vector<std::string> ids;
    while (auto item = step.next()) ids.push_back(item->phone_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "g"}));
    EXPECT_FALSE(step.next());
}

struct Entry {
    std::string entryId, source;
};

// The bundled entry is left out by its source. u2 has no recorded kind and must still appear, with
// an empty kind rather than a default number.
TEST(SavedAgents, OnlyUserApprovedEntries) {
    std::unordered_map<std::string, Entry> entries = {
        {"b1", {"b1", "bundled"}}, {"u1", {"u1", "byo_approved"}}, {"u2", {"u2", "byo_approved"}}};
    std::unordered_map<std::string, int> kinds = {{"u1", 3}};
    auto step = select_saved_agents(entries, kinds);
    std::map<std::string, std::optional<int>> got;
    while (auto item = step.next()) got[item->entry.entryId] = item->kind;
    EXPECT_EQ(got, (std::map<std::string, std::optional<int>>{{"u1", 3}, {"u2", std::nullopt}}));
}

TEST(PendingSignIns, DrainDestroysEveryEntryAndKeepsTheTable) {
    std::unordered_map<std::string, std::string> pending = {{"k1", "secret1"}, {"k2", "secret2"}, {"k3", "s3"}};
    std::vector<std::string> destroyed;
    std::vector<std::string> keys;
    {
        auto destroy = [&](std::string&& entry) { destroyed.push_back(std::move(entry)); };
        // The constructor already empties the table, so the entries now belong to the step. One
        // next() hands out one key, and leaving the scope must destroy the remaining entries,
        // giving three in all.
        DrainPendingSignIns step(pending, destroy);
        EXPECT_TRUE(pending.empty());
        if (auto key = step.next()) keys.push_back(*key);
    }  // ending early destroys the rest
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(destroyed.size(), 3u);
    EXPECT_TRUE(pending.empty());
}

TEST(LogWords, SplitsAtWhiteSpaceAndControls) {
    auto words = [](std::string_view text) {
        std::vector<std::string> out;
        auto step = split_log_words(text);
        while (auto w = step.next()) out.emplace_back(*w);
        return out;
    };
    EXPECT_TRUE(words("").empty());
    EXPECT_TRUE(words(" \t\r\n ").empty());
    EXPECT_EQ(words("  one \x01two  "), (std::vector<std::string>{"one", "two"}));
    // No-break space, next line and ideographic space all separate words. The literals are cut in
    // pieces because a hex escape would otherwise swallow the following b, c or d as another
    // digit.
    EXPECT_EQ(words("a\xc2\xa0" "b\xc2\x85" "c\xe3\x80\x80" "d"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Zero width space and the byte order mark are not white space in Unicode, so they stay inside
    // the word.
    EXPECT_EQ(words("a\xe2\x80\x8b" "b\xef\xbb\xbf" "c \xc3\xa9\xc3\xa9"),
              (std::vector<std::string>{"a\xe2\x80\x8b" "b\xef\xbb\xbf" "c", "\xc3\xa9\xc3\xa9"}));
}

}  // namespace
}  // namespace zorva::git
