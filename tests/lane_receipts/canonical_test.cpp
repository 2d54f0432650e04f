// Canonical JSON: the byte form evidence digests hash, held to exact texts, and stable
// under a round trip through its own reader for random values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zorva/lane_receipts/canonical.hpp"

namespace {
using namespace lane_receipts;
namespace bj = base::json;

// A text the reader refuses is recorded as a failure with its error and gives "", which equals no
// expected text in the table, so it cannot pass by accident.
std::string of_text(std::string_view text) {
    auto v = parse_evidence_json(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error());
    return v ? canonical_json(*v) : "";
}

// The rows pin the number kinds. An integer keeps its digits while it fits 64 bits, so
// 18446744073709551615 stays and one more becomes the float 1.8446744073709552e+19. A float always
// shows a point or an exponent: 1e2 gives 100.0, and the exponent form starts at 1e+16 upwards and
// 1e-6 downwards. "-0" is an integer and loses its sign, "-0e0" is a float and keeps it. Of a
// repeated key the last value stays.
TEST(Canonical, TextsTable) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({"a":0,"B":1,"aa":2,"":3})", R"({"":3,"B":1,"a":0,"aa":2})"},
        {"1", "1"},
        {"1.0", "1.0"},
        {"1.50", "1.5"},
        {"1e2", "100.0"},
        {"10000000000000000000000", "1e+22"},
        {"1e22", "1e+22"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"0.00001", "0.00001"},
        {"1e-6", "1e-6"},
        {"0.000001", "1e-6"},
        {"2.5e-7", "2.5e-7"},
        {"1.5e20", "1.5e+20"},
        {"5e-324", "5e-324"},
        {"-0.0", "-0.0"},
        {"0.0", "0.0"},
        {"-0", "0"},
        {"[-0,{\"x\":-0}]", "[0,{\"x\":0}]"},
        {"-0e0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-7", "-7"},
        {"150.0", "150.0"},
        {"3.25", "3.25"},
        {R"("\u001b")", R"("\u001b")"},
        {R"("\u0001\u001f\b\t\n\f\r\"\\")", R"("\u0001\u001f\b\t\n\f\r\"\\")"},
        {"\"\xc3\xa9/\x7f\"", "\"\xc3\xa9/\x7f\""},
        {R"("\u00e9\/")", "\"\xc3\xa9/\""},
        {R"({"b":{"z":1,"y":[3,1,2]},"a":{"d":null,"c":true}})", R"({"a":{"c":true,"d":null},"b":{"y":[3,1,2],"z":1}})"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {"[true,false,null]", "[true,false,null]"},
    };
    for (const Case& c : cases) EXPECT_EQ(of_text(c.in), c.out) << c.in;
}

// Values are built directly here, so the writer is tested without the reader, including NaN, which
// no JSON number can spell.
TEST(Canonical, ValuesBuiltInMemory) {
    // JSON has no text for NaN or the infinities, so all three become null and cannot be told
    // apart once written.
    EXPECT_EQ(canonical_json(bj::Value(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(canonical_json(bj::Value(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(canonical_json(bj::Value(-std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(canonical_json(bj::Value(-0.0)), "-0.0");
    // The C++ type of the argument picks the kind: the int 1 is written without a point, the
    // double 1.0 with one, and so the two would hash differently.
    EXPECT_EQ(canonical_json(bj::Value(1)), "1");
    EXPECT_EQ(canonical_json(bj::Value(1.0)), "1.0");
    // Both ends of the 64-bit ranges must stay integers; by way of a double this one would round
    // up to 18446744073709551616.
    EXPECT_EQ(canonical_json(bj::Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(canonical_json(bj::Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    // A float whose kept text differs from its canonical form is re-formatted.
    EXPECT_EQ(canonical_json(bj::Value::float_with_text(100.0, "1e2")), "100.0");
    // The worked example: members a, b, c; inside a, Z before é.
    bj::Value example = bj::object({{"b", bj::array({1, 2.50, "x/y"})},
                                    {"a", bj::object({{"\xc3\xa9", nullptr}, {"Z", true}})},
                                    {"c", "tab\there"}});
    // 2.50 loses its trailing zero, the slash stays bare, and the tab byte comes out as a
    // backslash and a t.
    EXPECT_EQ(canonical_json(example), "{\"a\":{\"Z\":true,\"\xc3\xa9\":null},\"b\":[1,2.5,\"x/y\"],\"c\":\"tab\\there\"}");
    // Keys above U+FFFF order after U+E000..U+FFFF by their UTF-8 bytes.
    bj::Value keys = bj::object({{"\xf0\x9f\x98\x80", 1}, {"\xee\x80\x80", 2}});
    // Byte 0xee sorts before 0xf0. Ordering by UTF-16 units would swap the two keys, because the
    // surrogate 0xd83d is below 0xe000.
    EXPECT_EQ(canonical_json(keys), "{\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":1}");
    // The writer appends to the string it is given and must leave what is already there.
    std::string appended = "x";
    write_canonical_json(bj::Value(1), appended);
    EXPECT_EQ(appended, "x1");
}

TEST(Canonical, ReaderRefusesWhatIsNotJson) {
    // In turn: no value at all, an unclosed object, a trailing comma, a byte that is not UTF-8, a
    // cut literal, and a second value after the first.
    for (std::string_view bad : {"", "{", "[1,]", "\"\xff\"", "nul", "1 2"}) EXPECT_FALSE(parse_evidence_json(bad)) << bad;
    // The same with a number past the double range, which takes the reader of such texts.
    for (std::string_view bad : {"[1e400", "[1e400,]", "[1e400,\"\xff\"]", "[1e400] 2", "[1e400,01]", "[1e400,1.]",
                                 "[1e400,\"\\ud800\"]", "[1e400,\"\\udc00\"]", "[1e400,\"\\x\"]", "[1e400,\"\x01\"]",
                                 "{\"a\":1e400,}", "{1e400:1}", "[1e400,tru]", "[-1e400,-]"})
        EXPECT_FALSE(parse_evidence_json(bad)) << bad;
}

TEST(Canonical, DeepNestingIsReadUpToItsBound) {
    // nested(2, "1") gives "[[1]]". Only the brackets count as depth; the value inside adds no
    // level, since 1e400 is still read at the full bound.
    auto nested = [](std::size_t depth, std::string_view inside) {
        return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
    };
    // The empty inside takes the common reader and 1e400 the one for out-of-range numbers, so both
    // are held to the same bound.
    for (std::string_view inside : {"", "1e400"}) {
        SCOPED_TRACE(std::string(inside));
        auto deep = parse_evidence_json(nested(200, inside));
        ASSERT_TRUE(deep) << deep.error();
        // The brackets come back unchanged, while the infinite float inside is written null.
        EXPECT_EQ(canonical_json(*deep), nested(200, inside.empty() ? "" : "null"));
        EXPECT_TRUE(parse_evidence_json(nested(kEvidenceMaxDepth, inside)));
        auto deeper = parse_evidence_json(nested(kEvidenceMaxDepth + 1, inside));
        // The failure is asserted before error() is read, and the error must name the depth, so
        // that a refusal for some other reason does not pass.
        ASSERT_FALSE(deeper);
        EXPECT_EQ(deeper.error(), kEvidenceTooDeep);
    }
}

// Past the double range a number is an infinite float (written null), below it zero; an
// integer too long for 64 bits in range is a float. The rest of such a text reads as the
// common reader reads it: escapes, repeated keys, "-0", long and short integers.
TEST(Canonical, NumbersPastTheDoubleRangeAreFloats) {
    // This is 10^399, far above the largest double, about 1.8e308. The 30-digit integer in the
    // table is too long for 64 bits but well within a double, so it becomes 1e+29.
    const std::string digits400 = "1" + std::string(399, '0');
    // The fields own their text because some rows are joined at run time; a string_view would
    // dangle once the row's temporary is gone.
    struct Case {
        std::string text, canonical;
    } cases[] = {
        {"1e400", "null"},
        {"-1e400", "null"},
        {digits400, "null"},
        {"-" + digits400, "null"},
        {"[1e400,1e-400,-1e-400]", "[null,0.0,-0.0]"},
        {"[1e400,1" + std::string(29, '0') + ",18446744073709551615,-9223372036854775808,-0,-0.0,0.5e1]",
         "[null,1e+29,18446744073709551615,-9223372036854775808,0,-0.0,5.0]"},
        {"[0.0000001e400,100e-402]", "[null,0.0]"},
        {R"({"b":1e400,"a":"\u00e9\ud83d\ude00\n\/","b":2})", "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\n/\",\"b\":2}"},
    };
    // It is the value that counts, not the exponent as spelled: 0.0000001e400 is 1e393 and
    // overflows to null, while 100e-402 is 1e-400 and underflows to 0.0.
    for (const Case& c : cases) {
        auto read = parse_evidence_json(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(canonical_json(*read), c.canonical) << c.text;
    }
    // The table sees only "null", which a real null would give too, so the kind is checked here on
    // the value itself.
    auto infinite = parse_evidence_json("1e400");
    ASSERT_TRUE(infinite);
    EXPECT_TRUE(infinite->is_float());
    EXPECT_EQ(base::json::write(*infinite, base::json::Mode::Compact), "null");
}

// Random values of every kind, nested; object keys drawn from a small alphabet so that
// prefixes and byte order matter.
bj::Value random_value(std::mt19937_64& rng, int depth) {
    // Gives 0 to n - 1; n must be above zero, as it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    // Joins up to three pieces. Each piece is whole UTF-8, so every join is valid too; the 11
    // passed to pick must match the number of pieces.
    auto text = [&] {
        static const char* const pieces[] = {"a", "B", "\xc3\xa9", "\x1b", "/", "\"", "\\", "\n", "\xf0\x9f\x98\x80", "", "z"};
        std::string s;
        for (int i = pick(4); i > 0; --i) s += pieces[pick(11)];
        return s;
    };
    // Below depth 3 only the five scalar cases can be drawn, which ends the recursion.
    switch (depth > 3 ? pick(5) : pick(7)) {
        case 0: return bj::Value(nullptr);
        case 1: return bj::Value(pick(2) == 0);
        // The shift keeps the drawn number below 2^62, so negating it and taking one away cannot
        // overflow; the result runs from -1 down to -2^62.
        case 2: return pick(2) ? bj::Value(static_cast<std::uint64_t>(rng())) : bj::Value(-static_cast<std::int64_t>(rng() >> 2) - 1);
        case 3: {
            double d;
            do {
                // Random bits reach every exponent, subnormals included. NaN and infinities are
                // drawn again, because they would be written null and come back as another kind.
                std::uint64_t bits = rng();
                std::memcpy(&d, &bits, sizeof d);
            } while (!std::isfinite(d));
            // One time in three the float is a multiple of an eighth instead, up to 124.875, which
            // gives short texts and whole floats such as 1.0.
            return pick(3) ? bj::Value(d) : bj::Value(static_cast<double>(pick(1000)) / 8.0);
        }
        case 4: return bj::Value(text());
        case 5: {
            bj::Value::Array a;
            for (int i = pick(4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
            return bj::Value(std::move(a));
        }
        default: {
            bj::Value::Object o;
            for (int i = pick(5); i > 0; --i) {
                std::string key = text();
                bool taken = false;
                // A repeated key is dropped, since reading keeps just one member for each key and
                // the value would not come back whole.
                for (const auto& m : o) taken = taken || m.key == key;
                if (!taken) o.push_back({key, random_value(rng, depth + 1)});
            }
            return bj::Value(std::move(o));
        }
    }
}

TEST(Canonical, TheReaderOfOutOfRangeTextsReadsAsTheCommonOne) {
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < 2000; ++i) {
        bj::Value v = random_value(rng, 0);
        std::string text = base::json::write(v, base::json::Mode::Compact);
        auto common = parse_evidence_json("[" + text + "]");
        // The added 1e400 sends the same text through the other reader; only element 0 of each
        // array is then compared.
        auto other = parse_evidence_json("[" + text + ",1e400]");
        ASSERT_TRUE(common && other) << text;
        ASSERT_EQ(other->as_array().size(), 2u);
        EXPECT_EQ(other->as_array()[0], common->as_array()[0]) << text;
        EXPECT_EQ(canonical_json(other->as_array()[0]), canonical_json(common->as_array()[0])) << text;
    }
}

TEST(Canonical, RoundTripOfRandomValuesIsStable) {
    // The seed is fixed, so a failing value turns up again on the next run.
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 2000; ++i) {
        bj::Value v = random_value(rng, 0);
        std::string once = canonical_json(v);
        auto back = parse_evidence_json(once);
        ASSERT_TRUE(back) << once;
        // Texts are compared, not values: the first writing may sort the members of v, and the
        // second must then change nothing.
        EXPECT_EQ(canonical_json(*back), once);
    }
}

}  // namespace
