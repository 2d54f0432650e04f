// The pull reader and the direct record reading built on it, held to the document reader:
// whatever parse() refuses the reader never vouches for, and where it vouches it has read
// exactly what parse() and the record reader make of the text.
#include "zorva/base/json_direct.hpp"
#include "zorva/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = base::json;
using namespace std::string_literals;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Steps over the whole text and gives its document when the reader vouches for it.
std::optional<json::Value> pulled(std::string_view text, const json::ParseOptions& options = {}) {
    json::Reader r(text, options);
    std::string_view whole;
    if (!r.skip(&whole) || !r.end()) return std::nullopt;
    EXPECT_EQ(whole, text.substr(static_cast<std::size_t>(whole.data() - text.data()), whole.size()));
    json::Reader again(text, options);
    json::Value v;
    if (!again.value(v) || !again.end()) return std::nullopt;
    return v;
}

TEST(JsonReader, NeverVouchesForWhatParseRefuses) {
    const std::string big_object = [] {
        std::string s = "{";
        for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return s + "\"k37\":true}";
    }();
    const std::string cases[] = {
        // syntax
        "", " ", "1 2", "{} x", "[1],", "[1,]", "{\"a\":1,}", "01", "-01", "+1", ".5", "1.", "1e", "1e+", "-",
        "nul", "True", "{'a':1}", "{a:1}", "/*c*/1", "[1]//", "NaN", "Infinity", "\"a", "[", "{\"a\" 1}",
        "{\"a\":}", "{,}", "[,1]", "{\"a\":1 \"b\":2}", "[1 2]", "0x10", "]", "}", "{\"a\":1]", "[1}",
        // strings: control characters, bad escapes, invalid UTF-8
        "\"\t\"", "\"a\x01\"", "\"\\x41\"", "\"\\\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\\ud800\"", "\"\\udc00\"", "\xc3\xa9",
        // NUL, wherever it stands, and a byte order mark
        "123\0"s, "[1]\0xyz"s, "{\"a\":1}\0garbage"s, "\0"s, "\0[1]"s, "[1,\0 2]"s, "\"a\0b\""s, "{\"a\"\0:1}"s,
        "true\0"s, "1.5\0"s, "[1] \0"s, "\xEF\xBB\xBF{}",
        // repeated keys, also deep inside values a caller would skip
        "{\"a\":1,\"a\":2}", "{\"x\":[{\"n\":1,\"n\":2}]}", big_object,
        // depth and range
        nested(129), std::string(100000, '['), "1e400", "[-1e400]",
    };
    for (const std::string& text : cases) {
        ASSERT_FALSE(json::parse(text)) << "parse accepted: " << text.substr(0, 80);
        EXPECT_FALSE(pulled(text)) << "vouched for: " << text.substr(0, 80);
        std::string s;
        json::Reader r(text);
        EXPECT_FALSE(r.string(s) && r.end()) << text.substr(0, 80);
    }
    // A tighter depth, and repeats that only Refuse refuses.
    EXPECT_FALSE(pulled(R"({"a":[{}]})", {.max_depth = 2}));
    EXPECT_TRUE(pulled(R"({"a":[1]})", {.max_depth = 2}));
    EXPECT_FALSE(pulled("[]", {.max_depth = 0}));
    EXPECT_TRUE(pulled(nested(128)));
    EXPECT_EQ(pulled("{\"x\":[{\"n\":1,\"n\":2}]}", {.duplicate_keys = json::DuplicateKeys::KeepAll}),
              json::parse("{\"x\":[{\"n\":1,\"n\":2}]}", {.duplicate_keys = json::DuplicateKeys::KeepAll}).value());
    EXPECT_FALSE(pulled("{\"a\":1}", {.duplicate_keys = json::DuplicateKeys::KeepLast}));
}

TEST(JsonReader, ReadsWhatParseReadsAndLeavesTheRestToIt) {
    const std::string read[] = {
        "0", "-7", "18446744073709551", "1.50", "-0", "1E2", "-2.5e-3", "true", "false", "null", "\"\"",
        "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", " \t\r\n[ 1 , {\"a\" : null} ]\n ",
        "{\"b\":[1,2.50,-3,\"x/y\"],\"a\":{\"z\":null,\"y\":false},\"e\":1E2}", std::string(40, 'x').insert(0, "\"") + "\"",
    };
    for (const std::string& text : read) {
        auto v = pulled(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(json::write(*v), json::write(json::parse(text).value())) << text;
    }
    // Forms parse() reads and the reader leaves to it.
    const std::string left[] = {"\"\\u0041\"", "{\"\\u0061\":1}", "{\"a\\n\":1}", "1234567890123456789",
                                "-1234567890123456789"};
    for (const std::string& text : left) {
        EXPECT_TRUE(json::parse(text)) << text;
        EXPECT_FALSE(pulled(text)) << text;
    }
}

TEST(JsonReader, PullsMembersAndRefusesMisuse) {
    json::Reader r(R"( {"n": 5, "s": "a\"b", "list": [1, -2], "skip": {"deep": [[{}]]}, "f": 1.5} )");
    std::uint64_t n = 0;
    std::string s;
    std::int64_t first = 0, second = 0;
    std::string_view skipped;
    ASSERT_TRUE(r.begin_object());
    std::string_view key;
    ASSERT_TRUE(r.member(key));
    EXPECT_EQ(key, "n");
    ASSERT_TRUE(r.u64(n));
    ASSERT_TRUE(r.member(key));
    ASSERT_TRUE(r.string(s));
    ASSERT_TRUE(r.member(key));
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(r.element());
    ASSERT_TRUE(r.i64(first));
    ASSERT_TRUE(r.element());
    ASSERT_TRUE(r.i64(second));
    EXPECT_FALSE(r.element());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.member(key));
    ASSERT_TRUE(r.skip(&skipped));
    EXPECT_EQ(skipped, R"({"deep": [[{}]]})");
    ASSERT_TRUE(r.member(key));
    EXPECT_EQ(key, "f");
    std::uint64_t not_an_integer = 0;
    EXPECT_FALSE(r.u64(not_an_integer));  // a float
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.end());
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(s, "a\"b");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, -2);

    // A value read where none is due, or a second root value.
    json::Reader twice("1");
    std::uint64_t one = 0;
    EXPECT_TRUE(twice.u64(one));
    EXPECT_FALSE(twice.u64(one));
    json::Reader early(R"({"a":1})");
    ASSERT_TRUE(early.begin_object());
    EXPECT_FALSE(early.u64(one));
    json::Reader unread(R"({"a":1,"b":2})");
    ASSERT_TRUE(unread.begin_object());
    ASSERT_TRUE(unread.member(key));
    EXPECT_FALSE(unread.member(key));  // the value of "a" was not read
    // Kinds that do not fit.
    for (const char* text : {"-1", "-0", "1.0", "1e2", "\"1\"", "null"}) {
        json::Reader u(text);
        EXPECT_FALSE(u.u64(one)) << text;
    }
}

// A string decoded where it stands, towards the front of its own text, is the string read.
TEST(JsonReader, PlainStringsAndValuesTheCallerChecked) {
    // A string with no escape that keeps the reader's rules ends at its closing quote; any
    // other gives none.
    struct Case {
        std::string text;
        std::ptrdiff_t close;  // -1: none
    };
    const Case cases[] = {
        {R"("")", 1},
        {R"("abc" tail)", 4},
        {"\"" + std::string(100, 'x') + "\",", 101},
        {"\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", 8},
        {R"("a\"b")", -1},
        {R"("a\n")", -1},
        {"\"a\x01\"", -1},
        {"\"a\0b\""s, -1},
        {"\"\xff\"", -1},
        {"\"\xc0\xaf\"", -1},
        {"\"\xed\xa0\x80\"", -1},
        {"\"\xe5\x90", -1},
        {R"("unterminated)", -1},
        {"abc\"", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        const char* begin = c.text.data();
        const char* close = json::plain_string_end(begin, begin + c.text.size());
        EXPECT_EQ(close ? close - begin : -1, c.close) << c.text;
    }

    // A value the caller read itself is stepped over where it stands, and nowhere else.
    const std::string text = R"({"a": [1,2] ,"b":true})";
    const std::string_view list(text.data() + 6, 5);
    {
        json::Reader r(text);
        std::string_view key;
        bool flag = false;
        ASSERT_TRUE(r.begin_object() && r.member(key) && key == "a");
        ASSERT_TRUE(r.skip_checked(list));
        ASSERT_TRUE(r.member(key) && key == "b" && r.boolean(flag) && flag);
        EXPECT_FALSE(r.member(key));
        EXPECT_TRUE(r.end());
    }
    for (std::string_view elsewhere : {list.substr(1), std::string_view(text.data() + 5, 6),
                                       std::string_view(text.data() + 6, text.size())}) {
        json::Reader r(text);
        std::string_view key;
        ASSERT_TRUE(r.begin_object() && r.member(key));
        EXPECT_FALSE(r.skip_checked(elsewhere));
        EXPECT_FALSE(r.ok());
    }
}

TEST(JsonReader, DecodesAStringInPlace) {
    for (std::string text : {R"({"p":"a\"b\\c\/d\b\f\n\r\tz","q":1})"s, R"({"p":"","q":1})"s,
                             R"({"p":"\\\\","q":1})"s, R"({"p":")" + std::string(5000, 'x') + R"(\n","q":1})"}) {
        std::string decoded;
        json::Reader by_copy(text);
        std::string_view key;
        ASSERT_TRUE(by_copy.begin_object() && by_copy.member(key) && by_copy.string(decoded));
        json::Reader in_place(text);
        std::string_view body;
        bool escaped = false;
        std::uint64_t q = 0;
        ASSERT_TRUE(in_place.begin_object() && in_place.member(key) && in_place.string_body(body, escaped));
        ASSERT_TRUE(in_place.member(key) && in_place.u64(q) && !in_place.member(key) && in_place.end());
        EXPECT_EQ(escaped, body.find('\\') != std::string_view::npos);
        text.resize(json::unescape(body, text.data()));
        EXPECT_EQ(text, decoded);
    }
    json::Reader bad("\"a\\u0041\"");
    std::string_view body;
    bool escaped = false;
    EXPECT_FALSE(bad.string_body(body, escaped));
}

// ---- records read straight from the text -------------------------------------------------------

struct Part {
    std::string label;
    std::uint8_t count = 0;
    bool operator==(const Part&) const = default;
};
constexpr auto json_record(const Part*) {
    return json::record<Part>("struct Part", json::field("label", &Part::label), json::field("count", &Part::count));
}

enum class Shade { Light, Dark };
constexpr auto json_words(Shade) { return json::words<Shade>({{"light", Shade::Light}, {"dark", Shade::Dark}}); }

struct Whole {
    std::string name;
    std::optional<std::uint64_t> size;
    std::vector<std::string> tags;
    std::vector<Part> parts;
    std::optional<std::vector<std::string>> words;
    bool flag = true;
    std::int16_t level = 0;
    Shade shade = Shade::Light;
    double ratio = 0;
    Part extra;
    bool operator==(const Whole&) const = default;
};
// A member read by a function of its own: the direct reader hands it the value's document.
json::Status read_extra(const json::Value& v, Part& out) { return json::read_record(v, out); }
template <json::UnknownFields U>
struct WholeOf : Whole {};
template <json::UnknownFields U>
constexpr auto json_record(const WholeOf<U>*) {
    using W = WholeOf<U>;
    return json::record<W>("struct Whole", json::field("name", &W::name), json::field("size", &W::size),
                           json::defaulted("tags", &W::tags), json::defaulted("parts", &W::parts),
                           json::field("words", &W::words), json::defaulted("flag", &W::flag),
                           json::defaulted("level", &W::level), json::defaulted("shade", &W::shade),
                           json::defaulted("ratio", &W::ratio), json::defaulted("extra", &W::extra, json::read_by(&read_extra)),
                           json::skipped("kind"))
        .with({.unknown_fields = U, .array_form = true});
}

// read_direct vouches only for what parse_as accepts, and then for the same record.
template <class T>
void hold_to_parse_as(const std::string& text, bool expect_direct, const json::ParseOptions& options = {}) {
    auto slow = json::parse_as<T>(text, options);
    T direct{};
    const bool vouched = json::read_direct(text, direct, options);
    if (vouched) {
        ASSERT_TRUE(slow) << "vouched for a refused text: " << text;
        EXPECT_TRUE(static_cast<const Whole&>(direct) == static_cast<const Whole&>(*slow)) << text;
    }
    EXPECT_EQ(vouched, expect_direct) << text << (slow ? "" : " / " + slow.error());
}

TEST(JsonReadDirect, SameRecordAsTheDocumentOrNoVerdict) {
    using Strict = WholeOf<json::UnknownFields::Refuse>;
    using Lenient = WholeOf<json::UnknownFields::Ignore>;
    const std::string n = R"("name":"n","size":null,"words":null)";
    struct Case {
        std::string text;
        bool direct_strict;   // vouched for when unknown members are refused
        bool direct_lenient;  // and when they are skipped
    };
    const Case cases[] = {
        {"{" + n + "}", true, true},
        {R"({"name":"n\tm","size":5,"tags":["a","b\"c"],"parts":[{"label":"x","count":255}],"words":["w"],)"
         R"("flag":false,"level":-300,"shade":"dark","ratio":2.5,"extra":{"count":3,"label":"e"},"kind":7})",
         true, true},
        {"{" + n + R"(,"parts":null,"flag":null,"level":null,"shade":null,"extra":null})", true, true},
        {" {" + n + "} \n", true, true},
        // unknown members: refused, or checked and skipped
        {"{" + n + R"(,"other":{"x":[1,2,{"y":"z"}]}})", false, true},
        {"{" + n + R"(,"other":{"x":1,"x":2}})", false, false},  // a repeat, even in a skipped value
        {"{" + n + R"(,"other":"\xff"})", false, false},
        {"{" + n + R"(,"other":1e400})", false, false},
        // refused by the record reader
        {"{" + n + R"(,"tags":null})", true, true},  // defaulted: null stands for absence
        {R"({"size":null,"words":null})", false, false},
        {R"({"name":"n"})", true, true},  // optionals may be absent
        {"{" + n + R"(,"name":"again"})", false, false},
        {"{" + n + R"(,"parts":[{"label":"x","count":256}]})", false, false},
        {"{" + n + R"(,"parts":[{"label":"x","count":1,"more":0}]})", false, false},
        {"{" + n + R"(,"parts":[{"label":"x"}]})", false, false},
        {"{" + n + R"(,"size":-1})", false, false},
        {"{" + n + R"(,"size":1.0})", false, false},
        {"{" + n + R"(,"level":40000})", false, false},
        {"{" + n + R"(,"flag":"true"})", false, false},
        {"{" + n + R"(,"shade":"grey"})", false, false},
        {"{" + n + R"(,"tags":"a"})", false, false},
        {"{" + n + R"(,"tags":[1]})", false, false},
        {"{" + n + R"(,"extra":{"label":"e"}})", false, false},
        {"[]", false, false},
        {"\"whole\"", false, false},
        // text after the value, a NUL, a byte order mark
        {"{" + n + "} {}", false, false},
        {"{" + n + "}\0"s, false, false},
        {"\xEF\xBB\xBF{" + n + "}", false, false},
        // what the long way reads and the direct one leaves to it
        {R"(["n",null,[],[],null,true,0,"light",0,null])", false, false},  // the array form
        {R"({"name":"\u006e","size":null,"words":null})", false, false},
        {"{" + n + R"(,"size":1234567890123456789})", false, false},
    };
    for (const Case& c : cases) {
        hold_to_parse_as<Strict>(c.text, c.direct_strict);
        hold_to_parse_as<Lenient>(c.text, c.direct_lenient);
    }
    // Repeats left to the record reader: the member read is refused, the skipped one passes.
    const json::ParseOptions keep_all{.duplicate_keys = json::DuplicateKeys::KeepAll};
    hold_to_parse_as<Lenient>("{" + n + R"(,"other":{"x":1,"x":2},"other":3})", true, keep_all);
    hold_to_parse_as<Lenient>("{" + n + R"(,"size":1})", false, keep_all);
    hold_to_parse_as<Lenient>("{" + n + R"(,"kind":1,"kind":2})", true, keep_all);
}

}  // namespace
