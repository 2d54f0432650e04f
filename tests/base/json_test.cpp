#include "zorva/base/json.hpp"

#include "support/quoted_by_hand.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace json = base::json;

namespace {

json::Value parse_ok(std::string_view text, const json::ParseOptions& options = {}) {
    auto r = json::parse(text, options);
    EXPECT_TRUE(r.has_value()) << "parsing " << text << ": " << (r ? "" : r.error());
    return r ? *r : json::Value();
}

std::string parse_error(std::string_view text, const json::ParseOptions& options = {}) {
    auto r = json::parse(text, options);
    EXPECT_FALSE(r.has_value()) << "parsing " << text << " should fail";
    return r ? std::string() : r.error();
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- Reader ----------------------------------------------------------------------------

TEST(JsonParse, TellsIntegersFromFloatsAndKeepsFloatText) {
    auto one = parse_ok("1");
    ASSERT_TRUE(one.is_integer());
    EXPECT_EQ(one.as_u64(), 1u);

    auto one_point_zero = parse_ok("1.0");
    ASSERT_TRUE(one_point_zero.is_float());
    EXPECT_EQ(one_point_zero.float_text(), "1.0");
    EXPECT_NE(one, one_point_zero);

    auto hundred = parse_ok("1e2");
    ASSERT_TRUE(hundred.is_float());
    EXPECT_EQ(hundred.as_double(), 100.0);
    EXPECT_EQ(hundred.float_text(), "1e2");

    EXPECT_EQ(parse_ok("2.50").float_text(), "2.50");
    EXPECT_EQ(parse_ok("-1.5E-3").float_text(), "-1.5E-3");
}

TEST(JsonParse, IntegerRangesAndOverflowToFloat) {
    auto max_u = parse_ok("18446744073709551615");
    EXPECT_EQ(max_u.as_u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(max_u.as_i64());

    auto min_i = parse_ok("-9223372036854775808");
    EXPECT_TRUE(min_i.is_negative_integer());
    EXPECT_EQ(min_i.as_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(min_i.as_u64());

    // Too large for either integer kind: a float that still remembers its digits.
    auto big = parse_ok("18446744073709551616");
    ASSERT_TRUE(big.is_float());
    EXPECT_EQ(big.float_text(), "18446744073709551616");
    EXPECT_EQ(parse_ok("-9223372036854775809").float_text(), "-9223372036854775809");
    EXPECT_TRUE(parse_ok("10000000000000000000000").is_float());

    // "-0" is not a negative integer: it reads as the float -0.0.
    auto minus_zero = parse_ok("-0");
    ASSERT_TRUE(minus_zero.is_float());
    EXPECT_TRUE(std::signbit(*minus_zero.as_double()));
    EXPECT_EQ(json::write(minus_zero, json::Mode::Canonical), "-0.0");

    EXPECT_EQ(parse_error("1e400"), "number out of range");
    EXPECT_EQ(parse_error("[-1e400]"), "number out of range");
    EXPECT_EQ(parse_ok("1e-400").as_double(), 0.0);
}

// With OutOfRangeNumbers::AsFloat a text refused only for such a number is read whole: past
// the double range the number is an infinite float, below it ±0.0 with its text, and the
// rest reads as it always does. Every other fault is still refused, and nesting stays on
// the reader's own stacks.
TEST(JsonParse, OutOfRangeNumbersAsFloats) {
    const json::ParseOptions as_float{.out_of_range_numbers = json::OutOfRangeNumbers::AsFloat};
    auto read = parse_ok(R"([1e400,-1e400,-1e-400,"\u00e9\ud83d\ude00",18446744073709551616,-0,7,{"k":0.5}])", as_float);
    ASSERT_TRUE(read.is_array());
    const auto& a = read.as_array();
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0].as_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(a[1].as_double(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::signbit(*a[2].as_double()));
    EXPECT_EQ(a[2].float_text(), "-1e-400");
    EXPECT_EQ(a[3], json::Value("\xc3\xa9\xf0\x9f\x98\x80"));
    EXPECT_EQ(a[4].float_text(), "18446744073709551616");
    EXPECT_EQ(a[5].float_text(), "-0");
    EXPECT_EQ(a[6], json::Value(7));
    EXPECT_EQ(json::write(read), "[null,null,-1e-400,\"\xc3\xa9\xf0\x9f\x98\x80\",18446744073709551616,-0,7,{\"k\":0.5}]");

    EXPECT_EQ(parse_error("1e400"), "number out of range");
    EXPECT_EQ(parse_error(R"({"a":1e400,"a":1})", as_float), "duplicate field `a`");
    for (std::string_view bad : {"[1e400", "[1e400,]", "[1e400] 2", "[1e400,01]", "[1e400,\"\\ud800\"]", "[1e400,tru]"})
        EXPECT_FALSE(json::parse(bad, as_float)) << bad;
    json::ParseOptions deep = as_float;
    deep.max_depth = 1024;
    parse_ok("[1e400," + nested_arrays(1023) + "]", deep);
    EXPECT_EQ(parse_error("[1e400," + std::string(100000, '['), deep), "recursion limit exceeded");
}

TEST(JsonParse, KeepsMemberOrderAndFindsByKey) {
    auto v = parse_ok(R"({"b":1,"a":{"z":null,"y":[true,false,"s"]},"c":"x"})");
    ASSERT_TRUE(v.is_object());
    const auto& members = v.as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "c");
    EXPECT_EQ(v.find("a")->as_object()[0].key, "z");
    EXPECT_EQ(v.find("a")->find("y")->as_array()[2].as_string(), "s");
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.find("c")->find("x"), nullptr);  // not an object
}

TEST(JsonParse, RefusesRepeatedKeys) {
    EXPECT_EQ(parse_error(R"({"a":1,"a":2})"), "duplicate field `a`");
    EXPECT_EQ(parse_error(R"({"x":{"k":1,"j":2,"k":3}})"), "duplicate field `k`");
    // The same key in sibling objects is fine.
    parse_ok(R"([{"a":1},{"a":2}])");
    // Large objects go through the hashed check.
    std::string big = "{";
    for (int i = 0; i < 100; ++i) big += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_EQ(parse_ok(big.substr(0, big.size() - 1) + "}").as_object().size(), 100u);
    EXPECT_EQ(parse_error(big + "\"key57\":0}"), "duplicate field `key57`");
    EXPECT_EQ(parse_error(big + "\"key1\":0}"), "duplicate field `key1`");
}

TEST(JsonParse, KeepLastReplacesInTheFirstPlace) {
    json::ParseOptions options;
    options.duplicate_keys = json::DuplicateKeys::KeepLast;
    auto v = parse_ok(R"({"a":1,"b":2,"a":{"n":3}})", options);
    EXPECT_EQ(json::write(v), R"({"a":{"n":3},"b":2})");
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    auto large = parse_ok(big + "\"k3\":true}", options);
    EXPECT_EQ(large.as_object().size(), 40u);
    EXPECT_EQ(*large.find("k3"), json::Value(true));
}

TEST(JsonParse, KeepAllKeepsEveryRepeatInSourceOrder) {
    json::ParseOptions options;
    options.duplicate_keys = json::DuplicateKeys::KeepAll;
    EXPECT_EQ(json::write(parse_ok(R"({"a":1,"b":2,"a":{"n":3,"n":4}})", options)), R"({"a":1,"b":2,"a":{"n":3,"n":4}})");
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_EQ(parse_ok(big + "\"k3\":true}", options).as_object().size(), 41u);
}

TEST(JsonParse, LimitsDepth) {
    parse_ok(nested_arrays(128));
    EXPECT_EQ(parse_error(nested_arrays(129)), "recursion limit exceeded");
    EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded");
    json::ParseOptions shallow;
    shallow.max_depth = 2;
    parse_ok(R"({"a":[1]})", shallow);
    EXPECT_EQ(parse_error(R"({"a":[{}]})", shallow), "recursion limit exceeded");
    EXPECT_EQ(parse_ok("5", json::ParseOptions{.max_depth = 0}), json::Value(5));
}

TEST(JsonParse, RefusesInvalidUtf8AndBadEscapes) {
    const char* cases[] = {
        "\"\xff\"",              // never valid
        "\"\xc0\xaf\"",          // overlong "/"
        "\"\xed\xa0\x80\"",      // an encoded surrogate
        "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
        "\"\xe2\x82\"",          // truncated sequence
        "\"\\ud800\"",           // lone high surrogate escape
        "\"\\udc00\"",           // lone low surrogate escape
        "\"a\x01\"",             // unescaped control character
        "\"\\x41\"",             // not a JSON escape
        "\xc3\xa9",              // non-ASCII outside a string
    };
    for (const char* text : cases) {
        std::string error = parse_error(text);
        EXPECT_FALSE(error.empty());
        for (char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "error text must be printable ASCII: " << error;
    }
    // Syntax errors name the place, never the input's bytes (it may hold a secret).
    EXPECT_EQ(parse_error("{\"token\":\"s3cret\x01\"}"),
              "parse error at line 1, column 17: syntax error while parsing value - invalid string: control character "
              "U+0001 (SOH) must be escaped to \\u0001");
    EXPECT_EQ(parse_error("[1,]"),
              "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or "
              "a literal");
    EXPECT_EQ(parse_ok("\"\\ud83d\\ude00 \xc3\xa9\"").as_string(), "\xf0\x9f\x98\x80 \xc3\xa9");
    EXPECT_EQ(parse_ok("\"\\u0000\"").as_string(), std::string(1, '\0'));
}

// Strings are passed over in blocks of plain ASCII: whatever ends a block (an escape, a
// multi-byte character, a control byte, the closing quote, the end of the text) is found at
// every offset of strings longer than a block.
TEST(JsonParse, EveryKindOfByteAtEveryOffsetOfLongStrings) {
    for (size_t length = 0; length <= 40; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
            const std::string before(at, 'a'), after(length - at, 'b');
            EXPECT_EQ(parse_ok("\"" + before + "\\n" + after + "\"").as_string(), before + "\n" + after);
            EXPECT_EQ(parse_ok("\"" + before + "\xc3\xa9" + after + "\"").as_string(), before + "\xc3\xa9" + after);
            EXPECT_EQ(parse_ok("[\"" + before + "\",\"" + after + "\"]").as_array()[0].as_string(), before);
            // Every control byte is refused, the last one below the space too; the space
            // and DEL are plain text.
            for (char control : {'\x01', '\x1f'}) parse_error("\"" + before + control + after + "\"");
            for (char plain : {' ', '\x7f'})
                EXPECT_EQ(parse_ok("\"" + before + plain + after + "\"").as_string(), before + plain + after);
            parse_error("\"" + before + "\xff" + after + "\"");
            parse_error("\"" + before + after);
        }
    }
}

TEST(JsonParse, RefusesMalformedText) {
    using namespace std::string_literals;
    // std::string values, so that cases with a NUL byte keep their tails.
    const std::string cases[] = {
        "",      " ",     "1 2",      "{} x",  "[1],", "[1,]",       "{\"a\":1,}", "01",
        "+1",    ".5",    "1.",       "nul",   "True", "{'a':1}",    "{a:1}",      "/*c*/1",
        "[1]//", "NaN",   "Infinity", "\"a",   "[",    "{\"a\" 1}",  "\"\t\"",     "0x10",
        // A raw NUL: after a document, inside one, inside a string, alone.
        "123\0"s, "[1]\0xyz"s, "{\"a\":1}\0garbage"s, "\0"s, "\0[1]"s, "[1,\0 2]"s, "\"a\0b\""s,
        "{\"a\"\0:1}"s, "true\0"s, "1.5\0"s, "[1] \0"s,
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(json::parse(text)) << "accepted: " << text;
        EXPECT_FALSE(json::detail::parse_reference(text, {})) << "reference reader accepted: " << text;
    }
    EXPECT_EQ(parse_error("[1]\0xyz"s), "NUL byte not allowed (at byte 3)");
    EXPECT_EQ(parse_error("\xEF\xBB\xBF{}"), "byte order mark not allowed");
    EXPECT_EQ(parse_ok(" \t\r\n[ 1 , {\"a\" : null} ]\n "), json::array({1, json::object({{"a", nullptr}})}));
}

// A text that may carry secrets is never handed to nlohmann's lexer: it is refused or read
// exactly as the default reading refuses or reads it, its refusals are the short texts of
// the common forms' reader, and none of them quotes the text.
TEST(JsonParse, ASecretTextIsReadAsAnyOtherAndItsRefusalsQuoteNothing) {
    using namespace std::string_literals;
    json::ParseOptions secret;
    secret.secret_text = true;
    const std::string refused[] = {
        "",  "{\"apiKey\":\"sk-9f3b",  "{\"apiKey\":\"sk-9f3b\x01\"}", "{\"apiKey\":sk-9f3b}", "[\"sk-9f3b\",]",
        "{\"a\":1}\0"s, "{\"a\":1,\"a\":2}", "1e400", "[-1e400]", "\"\\ud800\"", "\"sk-9f3b\xff\"", "{\"a\" 1}",
        std::string(129, '[') + std::string(129, ']'),
    };
    for (const std::string& text : refused) {
        auto read = json::parse(text, secret);
        ASSERT_FALSE(read) << "accepted: " << text;
        EXPECT_FALSE(json::parse(text)) << text;
        EXPECT_EQ(read.error().find("sk-9f3b"), std::string::npos) << read.error();
        EXPECT_EQ(read.error().find("last read"), std::string::npos) << read.error();
    }
    EXPECT_EQ(json::parse("1e400", secret).error(), "number out of range");
    EXPECT_EQ(json::parse(std::string(129, '[') + std::string(129, ']'), secret).error(), "recursion limit exceeded");
    // What the reader of common forms leaves to nlohmann is read all the same.
    for (const char* text : {R"(["\u00e9\ud83d\ude00",18446744073709551616,-0,1e-400,{"k":0.5}])", R"({"a":"\u0000"})",
                             R"({"id":1,"args":{"apiKey":"sk-9f3b"}})"}) {
        auto read = json::parse(text, secret);
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(json::write(*read), json::write(*json::parse(text))) << text;
    }
}

// The GTK shell sets the process locale; a decimal comma must not leak into float text.
TEST(JsonParse, FloatTextDoesNotDependOnTheLocale) {
    support::TempDir dir("zorva-json-locale");
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE here";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    const bool set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    auto v = json::parse("[1.25,-0.5e1]");
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_array()[0].float_text(), "1.25");
    EXPECT_EQ(v->as_array()[0].as_double(), 1.25);
    EXPECT_EQ(v->as_array()[1].as_double(), -5.0);
    EXPECT_EQ(json::write(*v), "[1.25,-0.5e1]");
}

// ---- Writer ----------------------------------------------------------------------------

TEST(JsonWrite, CompactKeepsStoredOrderAndFloatText) {
    auto v = parse_ok(R"( { "b" : [1, 2.50, -3, "x/y"], "a" : {"z": null, "y": false}, "e": 1E2 } )");
    EXPECT_EQ(json::write(v), R"({"b":[1,2.50,-3,"x/y"],"a":{"z":null,"y":false},"e":1E2})");
    // Built values: floats without text take the shortest round-trip form.
    auto built = json::object({{"f", 1.0}, {"g", 0.1}, {"h", 1e16}, {"i", -7}, {"u", std::uint64_t(1) << 63},
                               {"n", std::nan("")}, {"s", "\xc3\xa9"}, {"e", json::Value::Array{}},
                               {"o", json::Value::Object{}}});
    EXPECT_EQ(json::write(built),
              R"({"f":1.0,"g":0.1,"h":1e16,"i":-7,"u":9223372036854775808,"n":null,"s":"é","e":[],"o":{}})");
}

TEST(JsonWrite, EscapesStringsLikeSerde) {
    std::string s = "q\" b\\ \b\f\n\r\t \x01\x1b\x1f \x7f / \xc3\xa9 \xe2\x80\xa8";
    s += '\0';
    EXPECT_EQ(json::write(json::Value(s)),
              "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001b\\u001f \x7f / \xc3\xa9 \xe2\x80\xa8\\u0000\"");
    EXPECT_EQ(json::write(json::Value(s), json::Mode::Canonical), json::write(json::Value(s)));
}

using support::quoted_by_hand;

TEST(JsonWrite, EveryByteAtEveryOffsetOfLongTexts) {
    // Each byte value, alone and in pairs, at every offset of texts long enough for the
    // sixteen- and eight-byte steps and the bytes after them; with room made beforehand
    // (one pass) and without (the buffer grows).
    for (std::size_t length : {31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 100u}) {
        for (int c = 0; c < 256; ++c) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = char(c);
                if (at + 1 < length) text[at + 1] = char(255 - c);
                const std::string expected = quoted_by_hand(text);
                std::string roomy;
                roomy.reserve(8 * length);
                json::write_string(roomy, text);
                std::string tight;
                json::write_string(tight, text);
                ASSERT_EQ(roomy, expected) << "byte " << c << " at " << at << " of " << length;
                ASSERT_EQ(tight, expected) << "byte " << c << " at " << at << " of " << length;
            }
        }
    }
    // A text of every escape in a row, and one past a 16 KiB piece with escapes across it.
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += char(c);
    all += "\"\\\"\\";
    all = all + all + all;
    std::string roomy;
    roomy.reserve(6 * all.size() + 2);
    json::write_string(roomy, all);
    EXPECT_EQ(roomy, quoted_by_hand(all));
    std::string long_text(16 * 1024 + 40, 'x');
    for (std::size_t at = 16 * 1024 - 20; at < long_text.size(); at += 3) long_text[at] = '\n';
    std::string out;
    json::write_string(out, long_text);
    EXPECT_EQ(out, quoted_by_hand(long_text));
}

TEST(JsonWrite, PlainTextIntoRoomMadeForItDoesNotGrow) {
    // A caller that made room for the text as it is gets it written there.
    const std::string text(1000, 'p');
    std::string out;
    out.reserve(text.size() + 2);
    const std::size_t capacity = out.capacity();
    json::write_string(out, text);
    EXPECT_EQ(out, '"' + text + '"');
    EXPECT_EQ(out.capacity(), capacity);
}

TEST(JsonWrite, SortedKeysOrdersByUnsignedBytesRecursively) {
    auto v = parse_ok(R"({"a":1,"B":2,"aa":{"y":1,"x":[{"d":0,"c":1.50}]},"":3,"é":4,"z":5})");
    EXPECT_EQ(json::write(v, json::Mode::SortedKeys),
              R"({"":3,"B":2,"a":1,"aa":{"x":[{"c":1.50,"d":0}],"y":1},"z":5,"é":4})");
    // Stored order is untouched.
    EXPECT_EQ(v.as_object()[0].key, "a");
}

TEST(JsonWrite, CanonicalForm) {
    // b: [1, 2.50, "x/y"], a: {é: null, Z: true}, c: "tab<TAB>here"
    auto v = parse_ok("{\"b\":[1,2.50,\"x/y\"],\"a\":{\"\xc3\xa9\":null,\"Z\":true},\"c\":\"tab\\there\"}");
    EXPECT_EQ(json::write(v, json::Mode::Canonical),
              "{\"a\":{\"Z\":true,\"\xc3\xa9\":null},\"b\":[1,2.5,\"x/y\"],\"c\":\"tab\\there\"}");

    EXPECT_EQ(json::write(parse_ok("{}"), json::Mode::Canonical), "{}");
    EXPECT_EQ(json::write(parse_ok("[]"), json::Mode::Canonical), "[]");
    EXPECT_EQ(json::write(parse_ok(R"({"a":0,"B":0,"aa":0,"":0})"), json::Mode::Canonical),
              R"({"":0,"B":0,"a":0,"aa":0})");
    // UTF-8 byte order, not UTF-16: U+E000 (EE 80 80) before U+10000 (F0 90 80 80).
    EXPECT_EQ(json::write(parse_ok("{\"\xf0\x90\x80\x80\":1,\"\xee\x80\x80\":2}"), json::Mode::Canonical),
              "{\"\xee\x80\x80\":2,\"\xf0\x90\x80\x80\":1}");
    // Array order is never changed; nested objects are sorted on their own.
    EXPECT_EQ(json::write(parse_ok(R"([3,{"b":{"d":1,"c":2},"a":[2,1]},1])"), json::Mode::Canonical),
              R"([3,{"a":[2,1],"b":{"c":2,"d":1}},1])");
}

TEST(JsonWrite, CanonicalNumbers) {
    struct Case {
        const char* input;  // JSON text
        const char* canonical;
    };
    const Case cases[] = {
        {"0", "0"},
        {"42", "42"},
        {"18446744073709551615", "18446744073709551615"},
        {"-7", "-7"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1", "1"},
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"10000000000000000000000", "1e+22"},
        {"1e16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"1.5", "1.5"},
        {"3.25", "3.25"},
        {"150", "150"},
        {"150.0", "150.0"},
        {"0.5", "0.5"},
        {"1.5e20", "1.5e+20"},
        {"2.5e-7", "2.5e-7"},
        {"5e-324", "5e-324"},
        {"0.0", "0.0"},
        {"-0.0", "-0.0"},
        {"-2.5", "-2.5"},
        {"123456789.125", "123456789.125"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"0.1", "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write(parse_ok(c.input), json::Mode::Canonical), c.canonical) << c.input;
    EXPECT_EQ(json::write(json::Value(std::nan("")), json::Mode::Canonical), "null");
    EXPECT_EQ(json::write(json::Value(-std::numeric_limits<double>::infinity()), json::Mode::Canonical), "null");
    EXPECT_EQ(json::format_float(1e16), "1e16");
    EXPECT_EQ(json::format_float(1e-7), "1e-7");
    EXPECT_EQ(json::format_float(1.8446744073709552e19), "1.8446744073709552e19");
}

TEST(JsonWriter, StreamsCompactTextInCallOrder) {
    json::Writer held;
    held.begin_object().member("held", true).end_object();
    EXPECT_EQ(held.text(), R"({"held":true})");

    json::Writer error;
    error.begin_object().member("code", "not_allowed").member("message", "Only the app's main window can do that.").end_object();
    EXPECT_EQ(std::move(error).take(), R"({"code":"not_allowed","message":"Only the app's main window can do that."})");

    std::string out = "prefix:";
    json::Writer w(out);
    std::optional<std::string> absent;
    std::optional<int> present = 3;
    w.begin_object()
        .member("z", -5)
        .member("a", std::uint64_t(18446744073709551615u))
        .member("f", 0.5)
        .member("none", absent)
        .member("some", present)
        .key("list")
        .begin_array()
        .value(1)
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .null()
        .value("t\"")
        .end_array()
        .member("doc", parse_ok(R"({"b":1,"a":2})"))
        .key("raw")
        .raw("[1,2]")
        .end_object();
    EXPECT_EQ(out,
              R"(prefix:{"z":-5,"a":18446744073709551615,"f":0.5,"none":null,"some":3,"list":[1,{},[],null,"t\""],)"
              R"("doc":{"b":1,"a":2},"raw":[1,2]})");
}

TEST(JsonValue, BuildsAndComparesValues) {
    auto v = json::object({{"n", 5}, {"list", json::array({true, nullptr, "s", 1.5})}});
    EXPECT_EQ(v, parse_ok(R"({"n":5,"list":[true,null,"s",1.5]})"));
    EXPECT_NE(v, parse_ok(R"({"list":[true,null,"s",1.5],"n":5})"));  // order counts
    EXPECT_EQ(json::Value(5), json::Value(std::uint64_t(5)));
    EXPECT_EQ(json::Value(-5).as_i64(), -5);
    EXPECT_NE(json::Value(0.0), json::Value(-0.0));
    EXPECT_EQ(parse_ok("1.50"), json::Value(1.5));  // text is not compared
    EXPECT_EQ(parse_ok("5").number_text(), "5");
    EXPECT_EQ(parse_ok("-5").number_text(), "-5");
    EXPECT_EQ(parse_ok("5.00").number_text(), "5.00");
    EXPECT_EQ(json::Value(0.25).number_text(), "0.25");
    EXPECT_TRUE(json::Value().is_null());
    EXPECT_EQ(json::Value("x").kind(), json::Value::Kind::String);
}

}  // namespace

namespace {

TEST(JsonWriteStringChecked, SameBytesAsTheWriterForUtf8AndRefusesTheRest) {
    const std::string long_ascii(1000, 'a');
    for (std::string_view text : {std::string_view(""), std::string_view("plain words only"),
                                  std::string_view("q\"b\\\n\t\x01 end"), std::string_view("caf\xc3\xa9 \xe2\x80\xa8 ok"),
                                  std::string_view(long_ascii)}) {
        std::string expected, checked;
        base::json::write_string(expected, text);
        ASSERT_TRUE(base::json::write_string_checked(checked, text)) << text;
        EXPECT_EQ(checked, expected);
    }
    for (std::string_view bad : {std::string_view("abcdefgh\xff"), std::string_view("\xc3"),
                                 std::string_view("12345678\xed\xa0\x80")}) {
        std::string out;
        EXPECT_FALSE(base::json::write_string_checked(out, bad));
    }
}

}  // namespace
