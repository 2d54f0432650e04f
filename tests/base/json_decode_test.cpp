/*
 * Decodes JSON text into C++ structs and enumerations and compares the outcome, down to the exact
 * error wording. Constexpr json_record and json_words functions describe how the sample types map
 * to JSON, and the reader picks them by type. Text goes either through parse_as in one step or
 * through parse followed by read on the resulting value. Since errors are compared as whole
 * strings, a change to a declared name, to the order of fields or to the phrasing breaks these
 * tests.
 */
#include "zorva/base/json_decode.hpp"
#include "zorva/base/json_record.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace json = base::json;

namespace app {

struct KeepAwakeRequest {
    bool awake = false;
};

// The pointer parameter is unnamed and never read; its type alone selects this overload, so no
// object is needed to obtain the description.
constexpr auto json_record(const KeepAwakeRequest*) {
    // The first string is not decoration: it appears verbatim in errors such as "expected struct
    // KeepAwakeRequest with 1 element".
    return json::record<KeepAwakeRequest>("struct KeepAwakeRequest", json::field("awake", &KeepAwakeRequest::awake));
}

struct RenderFailureReport {
    std::string name;
    std::string message;
    std::string component_stack;
};

constexpr auto json_record(const RenderFailureReport*) {
    using R = RenderFailureReport;
    // Declaration order matters three times: it is the element order of the array form, the order
    // of names in "expected one of", and the order in which missing fields are looked for. The
    // JSON key componentStack is spelled differently from the member it fills.
    return json::record<R>("struct RenderFailureReport", json::field("name", &R::name),
                           json::field("message", &R::message), json::field("componentStack", &R::component_stack));
}

enum class Target { Install, Configure };
// The table serves both directions: reading turns a word into its enumerator, and json::word turns
// an enumerator back into its word. Matching is case-sensitive, so "Install" is refused.
constexpr auto json_words(Target) {
    return json::words<Target>({{"install", Target::Install}, {"configure", Target::Configure}});
}

enum class Delivery { Pending, Reserved, Shown };
constexpr auto json_words(Delivery) {
    return json::words<Delivery>({{"pending", Delivery::Pending}, {"reserved", Delivery::Reserved}, {"shown", Delivery::Shown}});
}

struct Scope {
    std::string project;
    std::uint32_t overflow = 0;
};

constexpr auto json_record(const Scope*) {
    return json::record<Scope>("struct Scope", json::field("project", &Scope::project),
                               json::field("overflow", &Scope::overflow));
}

// Exercises every kind of member at once.
struct Entry {
    std::uint64_t revision = 0;
    std::int8_t level = 0;
    double weight = 0;
    Target target = Target::Install;
    std::optional<std::string> note;
    std::vector<Scope> scopes;
    std::vector<Delivery> deliveries;
    // Declared with json::defaulted below, so an absent or null member leaves this 3 in place
    // instead of being an error.
    int retries = 3;
};

constexpr auto json_record(const Entry*) {
    using E = Entry;
    // Optional and defaulted members may be left out of the object form, but the array form counts
    // them all: eight elements are needed even when the last would take its default.
    return json::record<E>("struct Entry", json::field("revision", &E::revision), json::field("level", &E::level),
                           json::field("weight", &E::weight), json::field("target", &E::target),
                           json::field("note", &E::note), json::field("scopes", &E::scopes),
                           json::field("deliveries", &E::deliveries), json::defaulted("retries", &E::retries));
}

struct Pair {
    std::string a, b;
};
// The same pair under each reading policy.
template <int P>
struct PolicyPair : Pair {};
// Indexed by the template argument of PolicyPair: 0 keeps the default policy, 1 ignores unknown
// members, 2 refuses the array form.
constexpr json::RecordPolicy kPairPolicies[] = {
    {}, {.unknown_fields = json::UnknownFields::Ignore}, {.array_form = false}};
// The policy belongs to the description, and a description belongs to a type, so each policy needs
// a distinct type even though the data is the same. All of them share the name "struct Pair" in
// errors.
template <int P>
constexpr auto json_record(const PolicyPair<P>*) {
    return json::record<PolicyPair<P>>("struct Pair", json::field("a", &Pair::a), json::field("b", &Pair::b))
        .with(kPairPolicies[P]);
}

struct Empty {};
constexpr auto json_record(const Empty*) { return json::record<Empty>("struct Empty"); }

// Reads the string first and then checks its prefix, so a non-string fails with the ordinary type
// error. With "x" the read succeeds, the prefix test fails, and out is left holding the refused
// text.
json::Status read_turn_id(const json::Value& v, std::string& out) {
    TRY(json::read(v, out));
    if (!out.starts_with("turn_")) return base::fail(json::invalid_value(json::describe(v), "a turn identifier"));
    return {};
}

struct Turn {
    std::string turnId;
};
constexpr auto json_record(const Turn*) {
    // The custom reader replaces the default one for this member alone. The skipped name has no
    // struct member behind it, so its value is not stored.
    return json::record<Turn>("struct variant Source::Turn", json::field("turnId", &Turn::turnId, json::read_by(read_turn_id)),
                              json::skipped("kind"));
}

}  // namespace app

namespace {

template <class T>
base::Result<T, std::string> from_text(std::string_view text) {
    return json::parse_as<T>(text);
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If the text is
// accepted by mistake, it returns an empty string, since there is no error to ask for.
template <class T>
std::string error_of(std::string_view text) {
    auto r = from_text<T>(text);
    EXPECT_FALSE(r.has_value()) << text << " should be refused";
    return r ? std::string() : r.error();
}

struct ErrorCase {
    const char* text;
    const char* error;
};

TEST(JsonDecode, KeepAwakeRequest) {
    auto plain = from_text<app::KeepAwakeRequest>(R"({"awake": true})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(plain->awake);
    auto array = from_text<app::KeepAwakeRequest>("[true]");
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(array->awake);
    EXPECT_FALSE(from_text<app::KeepAwakeRequest>("[false]")->awake);

    // Numbers in messages are printed from the parsed value, not copied from the text: 1.50 is
    // reported as 1.5. An unknown member is reported whether it stands before or after the known
    // one.
    const ErrorCase cases[] = {
        {R"({"awake": true, "extra": 1})", "unknown field `extra`, expected `awake`"},
        {R"({"extra": 1, "awake": true})", "unknown field `extra`, expected `awake`"},
        {"{}", "missing field `awake`"},
        {"[]", "invalid length 0, expected struct KeepAwakeRequest with 1 element"},
        {"[true, false]", "invalid length 2, expected fewer elements in array"},
        {R"({"awake": true, "awake": false})", "duplicate field `awake`"},
        {R"({"awake": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"awake": null})", "invalid type: null, expected a boolean"},
        {R"({"awake": "true"})", "invalid type: string \"true\", expected a boolean"},
        {"[1]", "invalid type: integer `1`, expected a boolean"},
        {"null", "invalid type: null, expected struct KeepAwakeRequest"},
        {"true", "invalid type: boolean `true`, expected struct KeepAwakeRequest"},
        {"-5", "invalid type: integer `-5`, expected struct KeepAwakeRequest"},
        {"1.5", "invalid type: floating point `1.5`, expected struct KeepAwakeRequest"},
        {"1.50", "invalid type: floating point `1.5`, expected struct KeepAwakeRequest"},
        {"1e20", "invalid type: floating point `1e20`, expected struct KeepAwakeRequest"},
        {R"("abc")", "invalid type: string \"abc\", expected struct KeepAwakeRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<app::KeepAwakeRequest>(c.text), c.error) << c.text;
}

TEST(JsonDecode, RenderFailureReport) {
    // The keys come in reverse order to show that the object form matches by name; the array form
    // further down matches by position.
    auto r = from_text<app::RenderFailureReport>(R"({"componentStack": "", "message": "m", "name": "n"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->message, "m");
    EXPECT_EQ(r->component_stack, "");
    auto array = from_text<app::RenderFailureReport>(R"(["n", "m", "at App"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->component_stack, "at App");

    // When several fields are missing, the first in declaration order is named: with
    // componentStack alone, both name and message are absent and name is reported.
    const ErrorCase cases[] = {
        {R"({"name": "n", "message": "m"})", "missing field `componentStack`"},
        {R"({"componentStack": "s"})", "missing field `name`"},
        {R"({"name": "n", "message": "m", "componentStack": "s", "stack": 1})",
         "unknown field `stack`, expected one of `name`, `message`, `componentStack`"},
        {R"(["n", "m"])", "invalid length 2, expected struct RenderFailureReport with 3 elements"},
        {R"(["n", "m", "s", "t"])", "invalid length 4, expected fewer elements in array"},
        // Elements are read in turn: a bad first element is reported before the length.
        {R"([1])", "invalid type: integer `1`, expected a string"},
        {R"({"name": "n", "message": ["m"], "componentStack": "s"})", "invalid type: sequence, expected a string"},
        {R"({"name": {}, "message": "m", "componentStack": "s"})", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<app::RenderFailureReport>(c.text), c.error) << c.text;
}

TEST(JsonDecode, ExpectedListsAndPolicies) {
    app::PolicyPair<0> pair;
    app::PolicyPair<1> lenient;
    app::PolicyPair<2> objects_only;
    app::Empty empty;
    // The wording depends on how many fields there are: two are joined by "or", three or more are
    // introduced by "one of", and none gives "there are no fields". Here a and b are missing as
    // well, yet the unknown field is what gets reported.
    EXPECT_EQ(json::read(*json::parse(R"({"c":1})"), pair).error(), "unknown field `c`, expected `a` or `b`");
    EXPECT_EQ(json::read(*json::parse(R"({"c":1})"), empty).error(), "unknown field `c`, there are no fields");
    EXPECT_TRUE(json::read(*json::parse("{}"), empty));
    EXPECT_EQ(json::read(*json::parse("[1]"), empty).error(), "invalid length 1, expected fewer elements in array");

    // The ignored member holds an array, so skipping has to cover nested values too.
    EXPECT_TRUE(json::read(*json::parse(R"({"x":[1],"b":"2","a":"1"})"), lenient));
    EXPECT_EQ(lenient.a, "1");
    EXPECT_EQ(lenient.b, "2");
    // Ignored members do not hide missing ones.
    EXPECT_EQ(json::read(*json::parse(R"({"x":1,"a":"1"})"), lenient).error(), "missing field `b`");

    // The length would fit both fields; the refusal is about the kind of value, so it reads as a
    // type error and not as a length error.
    EXPECT_EQ(json::read(*json::parse(R"(["1","2"])"), objects_only).error(),
              "invalid type: sequence, expected struct Pair");

    // A document parsed keeping the last of repeated keys (or built in memory) can still
    // carry a repeated member: the record refuses it.
    auto repeated = json::object({{"a", "1"}, {"b", "2"}, {"a", "3"}});
    EXPECT_EQ(json::read(repeated, pair).error(), "duplicate field `a`");
}

TEST(JsonDecode, IntegersAreRangeChecked) {
    // Two kinds of failure are kept apart. An integer outside the range is an invalid value:
    // 4294967296 is one more than a u32 holds. A number written with a fraction or exponent is an
    // invalid type even when it is whole, so 1.0 and 1e2 are refused as floating point.
    const ErrorCase cases[] = {
        {R"({"project":"p","overflow":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"project":"p","overflow":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"project":"p","overflow":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"project":"p","overflow":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"project":"p","overflow":1e2})", "invalid type: floating point `100.0`, expected u32"},
        {R"({"project":"p","overflow":"5"})", "invalid type: string \"5\", expected u32"},
        {R"({"project":5,"overflow":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<app::Scope>(c.text), c.error) << c.text;
    auto max = from_text<app::Scope>(R"({"overflow":4294967295,"project":"p"})");
    ASSERT_TRUE(max) << max.error();
    EXPECT_EQ(max->overflow, 4294967295u);

    // The second argument is unnamed and serves to deduce T; its value plays no part, and a fresh
    // object is read on every call.
    auto read_as = []<class T>(std::string_view text, T) -> std::string {
        T out{};
        auto r = json::read(*json::parse(text), out);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(read_as("18446744073709551615", std::uint64_t{}), "ok");
    // One past the u64 maximum no longer fits an integer, so parsing yields a floating point
    // number and the error is about the type. The i64 case below still fits a u64 when parsed, so
    // it fails on range instead.
    EXPECT_EQ(read_as("18446744073709551616", std::uint64_t{}),
              "invalid type: floating point `1.8446744073709552e19`, expected u64");
    EXPECT_EQ(read_as("9223372036854775808", std::int64_t{}), "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_as("-9223372036854775808", std::int64_t{}), "ok");
    EXPECT_EQ(read_as("-129", std::int8_t{}), "invalid value: integer `-129`, expected i8");
    EXPECT_EQ(read_as("256", std::uint8_t{}), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_as("65535", std::uint16_t{}), "ok");
    // An integer cannot carry the sign of negative zero, so "-0" is parsed as floating point and
    // refused for an integer member.
    EXPECT_EQ(read_as("-0", std::int32_t{}), "invalid type: floating point `-0.0`, expected i32");
    // The conversion goes one way: a whole number is accepted for a double, while a floating point
    // number is refused for an integer.
    EXPECT_EQ(read_as("3", double{}), "ok");
    EXPECT_EQ(read_as("true", double{}), "invalid type: boolean `true`, expected f64");
    EXPECT_EQ(read_as("{}", std::vector<int>{}), "invalid type: map, expected a sequence");
}

TEST(JsonDecode, Enumerations) {
    app::Target target{};
    // Writes into the captured target, so the checks that follow a successful call see the
    // enumerator just read.
    auto read_target = [&](std::string_view text) -> std::string {
        auto r = json::read(*json::parse(text), target);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(read_target(R"("configure")"), "ok");
    EXPECT_EQ(target, app::Target::Configure);
    // An enumerator may also be written as an object whose single key is the word and whose value
    // is null. Zero keys, two keys or a non-null value are refused below.
    EXPECT_EQ(read_target(R"({"install":null})"), "ok");
    EXPECT_EQ(target, app::Target::Install);

    EXPECT_EQ(read_target(R"("Install")"), "unknown variant `Install`, expected `install` or `configure`");
    EXPECT_EQ(read_target(R"({"Install":null})"), "unknown variant `Install`, expected `install` or `configure`");
    EXPECT_EQ(read_target(R"({"install":0})"), "invalid type: integer `0`, expected unit");
    EXPECT_EQ(read_target("{}"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read_target(R"({"install":null,"configure":null})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(read_target("5"), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(read_target("null"), "invalid type: null, expected string or map");
    EXPECT_EQ(read_target(R"(["install"])"), "invalid type: sequence, expected string or map");

    app::Delivery delivery{};
    auto r = json::read(*json::parse(R"("unknown")"), delivery);
    EXPECT_EQ(r.error(), "unknown variant `unknown`, expected one of `pending`, `reserved`, `shown`");

    // Passing a word list straight to read_enum bypasses json_words, which lets the lists of one
    // word and of no words be tested on the same enumeration.
    const auto only = json::words<app::Target>({{"install", app::Target::Install}});
    EXPECT_EQ(json::read_enum(*json::parse(R"("x")"), target, only).error(), "unknown variant `x`, expected `install`");
    const std::array<json::Word<app::Target>, 0> none{};
    EXPECT_EQ(json::read_enum(*json::parse(R"("x")"), target, none).error(), "unknown variant `x`, there are no variants");
    // The word itself is valid here; turning the object form off is what refuses it, and the
    // message then expects a string instead of "string or map".
    EXPECT_EQ(json::read_enum(*json::parse(R"({"install":null})"), target, only, {.object_form = false}).error(),
              "invalid type: map, expected a string");

    EXPECT_EQ(json::word(app::Target::Configure), "configure");
    EXPECT_EQ(json::word(app::Delivery::Shown), "shown");
}

TEST(JsonDecode, NestedRecordsListsAndOptionalMembers) {
    // Mixes the forms on purpose: one scope is an object and the other an array, one delivery is a
    // string and the other a single-key object. The revision and level sit at the limits of their
    // types.
    auto entry = from_text<app::Entry>(R"({
        "scopes": [{"project": "a", "overflow": 1}, ["b", 2]],
        "revision": 18446744073709551615, "level": -128, "weight": 2,
        "target": "configure", "deliveries": ["shown", {"pending": null}]})");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->revision, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(entry->level, -128);
    EXPECT_EQ(entry->weight, 2.0);
    EXPECT_EQ(entry->target, app::Target::Configure);
    EXPECT_FALSE(entry->note);
    ASSERT_EQ(entry->scopes.size(), 2u);
    EXPECT_EQ(entry->scopes[1].project, "b");
    EXPECT_EQ(entry->scopes[1].overflow, 2u);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(entry->deliveries, (std::vector{app::Delivery::Shown, app::Delivery::Pending}));
    EXPECT_EQ(entry->retries, 3);  // absent keeps the default

    // Optional members: null is absent; present values are read by the inner type.
    auto with_note = from_text<app::Entry>(
        R"({"revision":1,"level":0,"weight":0.5,"target":"install","note":"n","scopes":[],"deliveries":[],"retries":null})");
    ASSERT_TRUE(with_note) << with_note.error();
    EXPECT_EQ(with_note->note, "n");
    EXPECT_EQ(with_note->retries, 3);
    // Elements follow the declared order: the null in fifth place is note, which becomes empty,
    // and the closing 7 replaces the default of retries.
    auto null_note = from_text<app::Entry>(R"([1, 0, 0.5, "install", null, [], [], 7])");
    ASSERT_TRUE(null_note) << null_note.error();
    EXPECT_FALSE(null_note->note);
    EXPECT_EQ(null_note->retries, 7);

    // Errors from nested records and lists come out as the inner reader words them, with no path
    // to the outer member: a scope lacking overflow gives just "missing field `overflow`".
    const ErrorCase cases[] = {
        // The array form has one element per declared member, optional ones included.
        {R"([1, 0, 0.5, "install", null, [], []])", "invalid length 7, expected struct Entry with 8 elements"},
        {R"({"revision":1,"level":0,"weight":0,"target":"install","scopes":[{"project":"a"}],"deliveries":[]})",
         "missing field `overflow`"},
        {R"({"revision":1,"level":0,"weight":0,"target":"install","scopes":[{"project":"a","overflow":1,"accountId":"x"}],"deliveries":[]})",
         "unknown field `accountId`, expected `project` or `overflow`"},
        {R"({"revision":1,"level":0,"weight":0,"target":"install","note":5,"scopes":[],"deliveries":[]})",
         "invalid type: integer `5`, expected a string"},
        {R"({"revision":1,"level":0,"weight":0,"target":"install","scopes":{},"deliveries":[]})",
         "invalid type: map, expected a sequence"},
        {R"({"revision":1,"level":0,"weight":0,"target":"install","scopes":[],"deliveries":["later"]})",
         "unknown variant `later`, expected one of `pending`, `reserved`, `shown`"},
        {R"({"revision":1,"level":0,"weight":0,"target":"install","scopes":[],"deliveries":[],"retries":"x"})",
         "invalid type: string \"x\", expected i32"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<app::Entry>(c.text), c.error) << c.text;
}

TEST(JsonDecode, CustomReadersAndSkippedTags) {
    app::Turn turn;
    auto doc = *json::parse(R"({"turnId":"turn_1","kind":"turn"})");
    // The tag is the caller's: accepted, not required, not listed, not in the array form.
    EXPECT_TRUE(json::read(doc, turn));
    EXPECT_EQ(turn.turnId, "turn_1");
    // The list of expected names holds turnId alone, although kind would have been accepted.
    EXPECT_EQ(json::read(*json::parse(R"({"turnId":"turn_1","requestId":"r"})"), turn).error(),
              "unknown field `requestId`, expected `turnId`");
    EXPECT_EQ(json::read(*json::parse(R"({"turnId":"x"})"), turn).error(),
              "invalid value: string \"x\", expected a turn identifier");
    EXPECT_EQ(json::read(*json::parse(R"([])"), turn).error(),
              "invalid length 0, expected struct variant Source::Turn with 1 element");
}

TEST(JsonDecode, DescribesStringsTheWaySerdeQuotesThem) {
    EXPECT_EQ(json::describe(json::Value(std::string("a\"b\\c\n\t\r\x01\x7f\xc2\x85\xc3\xa9") + '\0')),
              "string \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}\\u{85}\xc3\xa9\\0\"");
    EXPECT_EQ(json::describe(json::Value(false)), "boolean `false`");
    EXPECT_EQ(json::describe(json::Value(std::numeric_limits<std::int64_t>::min())), "integer `-9223372036854775808`");
    EXPECT_EQ(json::describe(json::Value(0.1)), "floating point `0.1`");
}

}  // namespace
