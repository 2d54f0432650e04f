// The streamed writer against the string writer: the same bytes, whatever the pieces.
#include "zorva/base/json_stream.hpp"

#include "support/quoted_by_hand.hpp"
#include "support/runs_and_escapes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace json = base::json;
using support::quoted_by_hand;

namespace {

// Keeps what it is given and checks how: never an empty piece. When `meddle` is set it
// also writes a document with sorted keys of its own for every piece it takes, on the same
// thread, while the writer that feeds it may be in the middle of sorting an object.
struct Collect final : json::ByteSink {
    std::string text;
    std::vector<std::string_view> pieces;  // valid only during take; kept for their addresses
    std::vector<std::string_view> lasting;  // those handed over as lasting
    std::size_t empty = 0;
    bool meddle = false;
    void take_lasting(std::string_view bytes) override {
        lasting.push_back(bytes);
        take(bytes);
    }
    void take(std::string_view bytes) override {
        if (bytes.empty()) ++empty;
        pieces.push_back(bytes);
        text += bytes;
        if (meddle) {
            const json::Value own = json::object({{"z", 1}, {"b", json::object({{"y", 1}, {"c", 2}})}, {"a", 3}});
            EXPECT_EQ(json::write(own, json::Mode::SortedKeys), R"({"a":3,"b":{"c":2,"y":1},"z":1})");
        }
    }
};

std::string streamed_string(std::string_view s) {
    Collect sink;
    json::StreamWriter(sink).string(s).flush();
    EXPECT_EQ(sink.empty, 0u);
    return sink.text;
}

// Plain runs on both sides of the lengths at which the writer hands text over where it
// lies (128) and cuts it (1024), with escapes between them.
std::string runs_and_escapes(std::uint32_t seed, std::size_t length) {
    static const std::string_view escapes[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "\x7f", "\xe2\x80\xa8"};
    static const std::size_t runs[] = {0, 1, 15, 16, 17, 31, 32, 127, 128, 129, 500, 1023, 1024, 1025, 3000};
    return support::RunsAndEscapes{seed, escapes, runs}.next(length);
}

TEST(JsonStream, EveryByteAtEveryOffsetAroundTheLengthsThatChangeTheWay) {
    for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 127u, 128u, 129u, 160u}) {
        for (int c = 0; c < 256; ++c) {
            for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
                std::string text(length, 'a');
                if (at < length) text[at] = char(c);
                if (at + 1 < length) text[at + 1] = char(255 - c);
                ASSERT_EQ(streamed_string(text), quoted_by_hand(text)) << "byte " << c << " at " << at << " of " << length;
            }
        }
    }
    // Longer texts: the bytes that matter at every offset near where the text is cut, and
    // at a sample of the others.
    const unsigned char bytes[] = {0, '\n', 0x1f, ' ', '"', '\\', 0x7f, 0x80, 0xff};
    for (std::size_t length : {1023u, 1024u, 1025u, 2048u, 2100u}) {
        for (unsigned char c : bytes) {
            for (std::size_t at = 0; at < length; at += (at < 140 || at + 140 > length || (at > 880 && at < 1170)) ? 1 : 37) {
                std::string text(length, 'p');
                text[at] = char(c);
                ASSERT_EQ(streamed_string(text), quoted_by_hand(text)) << "byte " << int(c) << " at " << at << " of " << length;
            }
        }
    }
}

TEST(JsonStream, DocumentsGiveTheStringWritersBytesInEveryMode) {
    std::vector<json::Value> members;
    json::Value::Object wide;  // more members than the small sort handles, keys out of order
    for (int i = 40; i > 0; --i) wide.push_back({"k" + std::to_string(i * 7919 % 100), json::Value(i % 3 == 0 ? -i : i)});
    json::Value doc = json::object(
        {{"zeta", runs_and_escapes(1, 20000)},
         {"", json::array({1.0, 1e16, 5e-324, -0.0, 0.1, std::uint64_t(1) << 63, std::int64_t(-1) << 63, nullptr, false})},
         {"\xc3\xa9\n", json::object({{runs_and_escapes(2, 300), runs_and_escapes(3, 1500)}, {"b", true}})},
         {"wide", json::Value(wide)},
         {"many", json::array({})}});
    for (std::uint32_t seed = 0; seed < 200; ++seed) doc.as_object().back().value.as_array().push_back(runs_and_escapes(seed, seed * 37 % 2500));
    for (json::Mode mode : {json::Mode::Compact, json::Mode::SortedKeys, json::Mode::Canonical}) {
        for (bool meddle : {false, true}) {
            Collect sink;
            sink.meddle = meddle;
            json::StreamWriter w(sink);
            w.raw("[").value(doc, mode).raw(",").string(runs_and_escapes(9, 5000)).raw("]");
            w.flush();
            w.flush();  // nothing more
            EXPECT_EQ(sink.text, "[" + json::write(doc, mode) + "," + quoted_by_hand(runs_and_escapes(9, 5000)) + "]");
            EXPECT_EQ(sink.empty, 0u);
        }
    }
}

TEST(JsonStream, LongPlainRunsAreHandedOverWhereTheyLie) {
    const std::string text(1 << 20, 'q');
    Collect sink;
    json::StreamWriter w(sink);
    w.string(text);
    auto within = [](std::string_view piece, const std::string& s) {
        return piece.data() >= s.data() && piece.data() + piece.size() <= s.data() + s.size();
    };
    std::size_t from_text = 0;
    for (std::string_view piece : sink.pieces)
        if (within(piece, text)) from_text += piece.size();
    EXPECT_EQ(from_text, text.size());
    // Large raw text too; the writer goes on afterwards with what it buffers.
    const std::string raw(5000, '1');
    w.raw(raw).raw(",").flush();
    EXPECT_EQ(sink.text, quoted_by_hand(text) + raw + ",");
    // Exactly the pieces that lie in the given text are handed over as lasting: the
    // writer's own buffer never is.
    std::size_t lasting = 0;
    for (std::string_view piece : sink.lasting) {
        EXPECT_TRUE(within(piece, text) || within(piece, raw));
        lasting += piece.size();
    }
    EXPECT_EQ(lasting, text.size() + raw.size());
    // Text with escapes between long runs: the runs are lasting, the escapes are not.
    Collect mixed;
    const std::string runs = std::string(300, 'a') + "\n" + std::string(2000, 'b') + "\"" + std::string(100, 'c');
    json::StreamWriter(mixed).string(runs).flush();
    EXPECT_EQ(mixed.text, quoted_by_hand(runs));
    std::size_t mixed_lasting = 0;
    for (std::string_view piece : mixed.lasting) {
        EXPECT_TRUE(within(piece, runs));
        EXPECT_EQ(piece.find_first_of("\"\\\n"), std::string_view::npos);
        mixed_lasting += piece.size();
    }
    EXPECT_GE(mixed_lasting, 300u);  // at least the run before the first escape
}

}  // namespace
