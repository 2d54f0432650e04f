// The two evidence digests against texts hashed by an independent program (sha256sum over
// the canonical text written out by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/quoted_by_hand.hpp"
#include "support/runs_and_escapes.hpp"
#include "support/temp_dir.hpp"
#include "zorva/lane_receipts/digest.hpp"

namespace {
using namespace lane_receipts;
namespace bj = base::json;

const std::string kEmptyWorktree = "sha256:529a86fccb63ee8b0f205aca38f81bb982cc9ee8f740e0e9f3a7d3bfc964c00e";
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(WorktreeDiff, EmptyWorktreeAndEntryOrder) {
    EXPECT_EQ(worktree_diff_digest("", {}), kEmptyWorktree);
    EXPECT_EQ(worktree_diff_digest(base::sha256(std::string_view()), {}), kEmptyWorktree);
    // B, a, a/b however they come in.
    const std::string ordered = "sha256:8b94c38f1838e5c97c25c3318ef890311ab74aedfe5401d96733ffeca9a9bff3";
    EXPECT_EQ(worktree_diff_digest("", {{"a/b", kHello}, {"B", kHello}, {"a", kHello}}), ordered);
    EXPECT_EQ(worktree_diff_digest("", {{"a", kHello}, {"a/b", kHello}, {"B", kHello}}), ordered);
    // The diff bytes count, the streamed hash gives the same digest.
    std::string diff = "diff --git a/x b/x\n\0binary\xff";
    EXPECT_NE(worktree_diff_digest(diff, {}), kEmptyWorktree);
    EXPECT_EQ(worktree_diff_digest(diff, {}), worktree_diff_digest(base::sha256(diff), {}));
    EXPECT_EQ(bare_hash_text("hello"), kHello);
}

TEST(WorktreeDiff, SameAsTheCanonicalArray) {
    std::vector<UntrackedEntry> entries = {{"z\n\"q", kHello}, {"\xc3\xa9", kHello}, {"-x", kHello}};
    bj::Value expected = bj::array({std::string(kWorktreeDiffDomain), bare_hash_text("d"),
                                    bj::array({bj::array({"-x", kHello}), bj::array({"z\n\"q", kHello}),
                                               bj::array({"\xc3\xa9", kHello})})});
    EXPECT_EQ(worktree_diff_digest("d", entries), base::digest_text(base::sha256(canonical_json(expected))));
}

TEST(LaneEvidence, IndependentTextAndWhatMatters) {
    std::vector<bj::Value> items = {bj::object({{"b", 1}, {"a", 1.0}})};
    EXPECT_EQ(lane_evidence_digest("t1", items, kEmptyWorktree),
              "sha256:31e7d097f37abc32e3049fe8e9217f49765a6d60ccd64b60ffb83e811b4595f7");
    // Member order inside an item changes nothing; the number kind does.
    std::vector<bj::Value> reordered = {bj::object({{"a", 1.0}, {"b", 1}})};
    EXPECT_EQ(lane_evidence_digest("t1", reordered, kEmptyWorktree), lane_evidence_digest("t1", items, kEmptyWorktree));
    std::vector<bj::Value> integer = {bj::object({{"a", 1}, {"b", 1}})};
    EXPECT_NE(lane_evidence_digest("t1", integer, kEmptyWorktree), lane_evidence_digest("t1", items, kEmptyWorktree));
    // Item order, the turn id and the diff digest count; an empty list still digests.
    std::vector<bj::Value> two = {bj::Value("x"), bj::Value("y")}, swapped = {bj::Value("y"), bj::Value("x")};
    EXPECT_NE(lane_evidence_digest("t1", two, kEmptyWorktree), lane_evidence_digest("t1", swapped, kEmptyWorktree));
    EXPECT_NE(lane_evidence_digest("t1", {}, kEmptyWorktree), lane_evidence_digest("t2", {}, kEmptyWorktree));
    EXPECT_EQ(lane_evidence_digest("t1", {}, kEmptyWorktree).size(), 71u);
    // The diff digest enters with its prefix.
    bj::Value with_prefix = bj::array({std::string(kLaneEvidenceDomain), "t1", bj::Value(bj::Value::Array{}), kEmptyWorktree});
    EXPECT_EQ(lane_evidence_digest("t1", {}, kEmptyWorktree), base::digest_text(base::sha256(canonical_json(with_prefix))));
}

// sha256sum over BYTES: 64 hexadecimal digits.
std::string sha256sum(const std::string& bytes) {
    support::TempDir dir;
    const auto path = dir.path() / "input";
    std::ofstream(path, std::ios::binary) << bytes;
    FILE* p = ::popen(("sha256sum " + path.string()).c_str(), "r");
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    return std::string(line).substr(0, 64);
}

TEST(LaneEvidence, ItemsTwoHundredDeepWithNumbersPastTheDoubleRange) {
    const std::string digits400 = "1" + std::string(399, '0');
    const std::string frame_item = std::string(199, '[') + R"({"n":)" + digits400 + R"(,"big":1e400,"mid":1)" +
                                   std::string(29, '0') + R"(,"neg":-)" + digits400 + "}" + std::string(199, ']');
    auto item = parse_evidence_json(frame_item);
    ASSERT_TRUE(item) << item.error();
    // The canonical text written out by hand, hashed by another program.
    const std::string by_hand = std::string(199, '[') + R"({"big":null,"mid":1e+29,"n":null,"neg":null})" +
                                std::string(199, ']');
    const std::string whole = R"(["zorva.tirzo-lane-evidence.v1","turn-7",[)" + by_hand + R"(,"x"],")" +
                              kEmptyWorktree + R"("])";
    std::vector<bj::Value> items = {*item, bj::Value("x")};
    EXPECT_EQ(lane_evidence_digest("turn-7", items, kEmptyWorktree), "sha256:" + sha256sum(whole));
}

TEST(LaneEvidence, LargeTurnHashedInPiecesGivesTheWholeText) {
    std::vector<bj::Value> items;
    for (int i = 0; i < 3000; ++i) items.push_back(bj::object({{"text", std::string(97, 'a' + i % 26)}, {"n", i}}));
    bj::Value whole = bj::array({std::string(kLaneEvidenceDomain), "turn", bj::Value(bj::Value::Array(items)), kEmptyWorktree});
    EXPECT_EQ(lane_evidence_digest("turn", items, kEmptyWorktree), base::digest_text(base::sha256(canonical_json(whole))));
}

using support::quoted_by_hand;

// Text that is awkward to escape: runs of plain ASCII of every length between escapes,
// every byte below 0x20 (NUL too), quotes, backslashes, DEL, and two-, three- and four-byte
// UTF-8 whose bytes are all at or above 0x80.
std::string awkward_text(std::size_t length, std::uint32_t seed) {
    static const std::string_view pieces[] = {
        "\"", "\\", "\n", "\t", "\r", "\b", "\f", std::string_view("\0", 1), "\x01", "\x1f", "\x7f", "/",
        "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"};
    std::string out;
    while (out.size() < length) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t r = seed >> 8;
        if (r % 3 == 0) out += pieces[(r / 3) % std::size(pieces)];
        else out.append(std::size_t((r / 3) % 40), char('a' + r % 26));
    }
    out.resize(length);  // may cut a UTF-8 sequence: the writer copies such bytes as they are
    return out;
}

TEST(LaneEvidence, LargeAwkwardTurnAgainstItsTextByHand) {
    // String lengths around the writer's sixteen- and eight-byte steps, its 16 KiB pieces and
    // the 64 KiB hashed at a time, so that escapes fall on and across every boundary.
    const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 4095, 16383, 16384, 16385, 65535,
                                   65536, 70001, 200000};
    std::vector<bj::Value> items;
    std::string texts;  // the items' canonical text, written out by hand
    std::uint32_t seed = 7;
    for (int round = 0; round < 6; ++round) {
        for (std::size_t length : lengths) {
            const std::string text = awkward_text(length, ++seed);
            const std::string key = awkward_text(length % 23, ++seed);
            // Members sorted by hand: "a" < "k" < "z", and the awkward key sits alone in
            // its object.
            items.push_back(bj::object({{"z", text},
                                        {"k", bj::array({std::int64_t(-int(length)), std::uint64_t(length), 0.25, true,
                                                         nullptr})},
                                        {"a", bj::object({{key, text}})}}));
            texts += texts.empty() ? "" : ",";
            texts += "{\"a\":{" + quoted_by_hand(key) + ":" + quoted_by_hand(text) + "},\"k\":[" +
                     std::to_string(-int(length)) + "," + std::to_string(length) + ",0.25,true,null],\"z\":" +
                     quoted_by_hand(text) + "}";
            items.push_back(bj::Value(text));
            texts += "," + quoted_by_hand(text);
        }
    }
    const std::string whole =
        R"(["zorva.tirzo-lane-evidence.v1","turn-awkward",[)" + texts + R"(],")" + kEmptyWorktree + R"("])";
    ASSERT_GT(whole.size(), std::size_t{4} << 20);
    const std::string digest = lane_evidence_digest("turn-awkward", items, kEmptyWorktree);
    EXPECT_EQ(digest, "sha256:" + sha256sum(whole));
    EXPECT_EQ(digest, "sha256:dfbd7d7894d58217ff88023dae9641e5f5b5f4365d77572f1e490bb44ada9fee");
}

TEST(LaneEvidence, LongPlainRunsBetweenEscapesAgainstTheirTextByHand) {
    // Plain runs on both sides of the lengths at which the text is hashed where it lies
    // (128 bytes) and cut (1024), escapes and cut UTF-8 between them, in strings and keys.
    static const std::string_view escapes[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "\x7f", "\xf0\x9f"};
    static const std::size_t runs[] = {0, 1, 16, 127, 128, 129, 1000, 1023, 1024, 1025, 2049, 9000};
    support::RunsAndEscapes generator{11, escapes, runs};
    auto text_of = [&](std::size_t length) { return generator.next(length); };
    std::vector<bj::Value> items;
    std::string texts;
    for (std::size_t length : {0u, 127u, 128u, 129u, 1023u, 1024u, 1025u, 5000u, 70000u, 300000u}) {
        for (int round = 0; round < 3; ++round) {
            const std::string text = text_of(length), key = text_of(length % 300);
            items.push_back(bj::object({{"t", text}, {"a", bj::object({{key, 1}})}}));
            texts += texts.empty() ? "" : ",";
            texts += "{\"a\":{" + quoted_by_hand(key) + ":1},\"t\":" + quoted_by_hand(text) + "}";
        }
    }
    const std::string whole = R"(["zorva.tirzo-lane-evidence.v1","turn-runs",[)" + texts + R"(],")" + kEmptyWorktree + R"("])";
    EXPECT_EQ(lane_evidence_digest("turn-runs", items, kEmptyWorktree), "sha256:" + sha256sum(whole));
    // A worktree whose paths are long plain runs.
    std::vector<UntrackedEntry> entries = {{std::string(5000, 'p') + "\n" + std::string(200, 'q'), kHello}, {"a", kHello}};
    const std::string listed = "[\"zorva.tirzo-worktree-diff.v1\",\"" + bare_hash_text("") + "\",[[\"a\",\"" + kHello +
                               "\"],[" + quoted_by_hand(entries[0].path) + ",\"" + kHello + "\"]]]";
    EXPECT_EQ(worktree_diff_digest("", entries), "sha256:" + sha256sum(listed));
}


// Items of every awkward kind: texts with escapes, NUL and invalid or cut UTF-8 between
// plain runs short and long (some hashed where they lie, some copied), numbers, nesting.
std::vector<bj::Value> awkward_items(std::size_t approx_bytes, std::uint32_t seed) {
    static const std::string_view escapes[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "\x7f", "\xff",
                                               "\xf0\x9f", "\xc3\xa9", "\xe2\x80\xa8"};
    static const std::size_t runs[] = {0, 1, 13, 127, 128, 129, 1023, 1024, 1025, 3000};
    support::RunsAndEscapes generator{seed, escapes, runs};
    std::vector<bj::Value> items;
    std::size_t bytes = 0;
    for (int i = 0; bytes < approx_bytes; ++i) {
        const std::size_t length = (i * 7919u) % 9000;
        const std::string text = generator.next(length);
        items.push_back(bj::object({{"text", text},
                                    {generator.next(i % 40), bj::array({i, -i, 0.5 * i, nullptr, false})},
                                    {"tool", bj::object({{"z", generator.next(200)}, {"a", std::uint64_t(i) << 40}})}}));
        bytes += canonical_json(items.back()).size() + 1;
    }
    return items;
}

std::string digest_built_whole(std::string_view turn, const std::vector<bj::Value>& items) {
    bj::Value whole = bj::array({std::string(kLaneEvidenceDomain), std::string(turn), bj::Value(bj::Value::Array(items)),
                                 kEmptyWorktree});
    return base::digest_text(base::sha256(canonical_json(whole)));
}

// A plain text last, of the length that brings the whole canonical text to SIZE bytes; the
// awkward items before it take all but 100,000 bytes, or AWKWARD bytes when given.
std::vector<bj::Value> sized_turn(std::size_t size, std::uint32_t seed, std::size_t awkward = ~std::size_t{0}) {
    std::vector<bj::Value> items = awkward_items(std::min(awkward, size > 100000 ? size - 100000 : 0), seed);
    items.push_back(bj::Value(""));
    bj::Value whole = bj::array({std::string(kLaneEvidenceDomain), "t", bj::Value(bj::Value::Array(items)), kEmptyWorktree});
    const std::size_t without = canonical_json(whole).size();
    if (without <= size) items.back() = bj::Value(std::string(size - without, 'p'));
    return items;
}

// Digests begun while it lives let at most BATCHES batches wait.
struct HashAheadLimit {
    explicit HashAheadLimit(std::size_t batches) { set_hash_ahead_batches_for_testing(batches); }
    ~HashAheadLimit() { set_hash_ahead_batches_for_testing(0); }
};

TEST(LaneEvidence, TurnsAroundTheHandOverToASecondThreadAgainstTheTextBuiltWhole) {
    // The second thread takes over right after kHashAheadFrom bytes, then takes batches of
    // about kHashAheadBatch bytes; the last sizes reuse batches many times, and the very
    // last, mostly plain text that is written far faster than it is hashed, brings the
    // writer to the limit of kHashAheadBatches batches waiting.
    const std::size_t from = kHashAheadFrom, batch = kHashAheadBatch;
    const std::size_t sizes[] = {from - 1, from, from + 1, from + 2, from + batch - 1, from + batch, from + batch + 1,
                                 from + 3 * batch + 5, std::size_t{3} << 20, from + (2 * kHashAheadBatches + 1) * batch + 17};
    std::uint32_t seed = 100;
    for (std::size_t size : sizes) {
        const std::vector<bj::Value> items = sized_turn(size, ++seed, size == sizes[std::size(sizes) - 1] ? 2 * from : ~std::size_t{0});
        bj::Value whole = bj::array({std::string(kLaneEvidenceDomain), "t", bj::Value(bj::Value::Array(items)), kEmptyWorktree});
        ASSERT_EQ(canonical_json(whole).size(), size);
        const std::string expected = digest_built_whole("t", items);
        EXPECT_EQ(lane_evidence_digest("t", items, kEmptyWorktree), expected) << size;
        // With room for two batches only, the writer waits for the thread again and again.
        HashAheadLimit two(2);
        EXPECT_EQ(lane_evidence_digest("t", items, kEmptyWorktree), expected) << size << " with two";
    }
    // Escapes on both sides of the hand-over and across it (the first text ends AT bytes
    // into the whole), then single texts far longer than a batch: plain (hashed where it
    // lies) and all escapes (copied).
    bj::Value head = bj::array({std::string(kLaneEvidenceDomain), "t", bj::Value(bj::Value::Array{bj::Value("")})});
    const std::size_t prefix = canonical_json(head).size() - 3;  // up to the first text's quote
    for (std::size_t at = from - 6; at <= from + 1; ++at) {
        std::vector<bj::Value> items = {bj::Value(std::string(at - prefix, 'r')),
                                        bj::Value("\"\\\n\xff" + std::string(1, '\0') + "\xf0\x9f"),
                                        bj::Value(std::string(3 * batch, 'q')), bj::Value(std::string(3 * batch, '\n'))};
        EXPECT_EQ(lane_evidence_digest("t", items, kEmptyWorktree), digest_built_whole("t", items)) << at;
    }
    // Escaped text, copied as it is written, many times what the copies are kept in.
    const std::vector<bj::Value> escaped = {bj::Value(std::string(from, 'r')),
                                            bj::Value(std::string(std::size_t{3} << 20, '\n')), bj::Value("end")};
    EXPECT_EQ(lane_evidence_digest("t", escaped, kEmptyWorktree), digest_built_whole("t", escaped));
}

TEST(LaneEvidence, LargeDigestsAtOnceFromMoreThreadsThanProcessors) {
    // Each digest's second thread then waits for a processor now and then, at its start,
    // between batches and within one, and the writer hashes meanwhile; the more so when
    // the writer waits for it whenever two batches are ahead.
    std::vector<std::vector<bj::Value>> turns;
    std::vector<std::string> expected;
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        turns.push_back(awkward_items(std::size_t{2} << 20, seed));
        expected.push_back(digest_built_whole("t", turns.back()));
    }
    const std::size_t count = std::max<std::size_t>(8, 3 * std::size_t(std::thread::hardware_concurrency()));
    for (std::size_t limit : {std::size_t{0}, std::size_t{2}}) {
        HashAheadLimit waiting(limit);
        std::vector<std::string> got(count);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i)
            threads.emplace_back([&, i] { got[i] = lane_evidence_digest("t", turns[i % turns.size()], kEmptyWorktree); });
        for (std::thread& thread : threads) thread.join();
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], expected[i % turns.size()]) << i << " limit " << limit;
    }
}

TEST(WorktreeDiff, ListLongerThanTheHandOverAgainstTheArrayBuiltWhole) {
    std::vector<UntrackedEntry> entries;
    bj::Value::Array listed;
    for (int i = 0; i < 9000; ++i) entries.push_back({std::string(i % 300, 'd') + "/\n-" + std::to_string(i), kHello});
    std::vector<UntrackedEntry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const auto& entry : sorted) listed.push_back(bj::array({entry.path, entry.digest}));
    bj::Value whole = bj::array({std::string(kWorktreeDiffDomain), bare_hash_text("d"), bj::Value(std::move(listed))});
    const std::string text = canonical_json(whole);
    ASSERT_GT(text.size(), kHashAheadFrom + 2 * kHashAheadBatch);
    EXPECT_EQ(worktree_diff_digest("d", entries), base::digest_text(base::sha256(text)));
}

}  // namespace
