/*
 * Record descriptions, constexpr lists that pair JSON names with member pointers, drive both
 * writing and reading here. A description is picked by a `json_record` overload on the struct's
 * type, or passed by name as a template argument when no such overload exists. The sample types
 * come first, then tests that write them, read them back and pin exact error texts. The broadest
 * test runs one set of inputs through a described reader and a reader assembled by hand, under
 * three policies, and wants equal results. Member names, their order and the default values are
 * therefore part of what is tested.
 */
#include "zorva/base/json_record.hpp"

#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "support/reference_record.hpp"

namespace json = base::json;

namespace sample {

enum class Target { Install, Configure };
// The parameter is unnamed because only its type matters: it selects this overload for members of
// type `Target`. That is why the "target" field of `Entry` gives no words of its own, while
// "phase" has to pass its names.
constexpr auto json_words(Target) {
    return json::words<Target>({{"install", Target::Install}, {"configure", Target::Configure}});
}

enum class Phase { bound, ready };
// The position of a name is the value of its enumerator: "bound" is 0 and "ready" is 1. Reordering
// either list alone would make the words stand for the wrong phase.
constexpr std::array<std::string_view, 2> kPhaseNames = {"bound", "ready"};

struct Scope {
    std::string project;
    std::uint32_t overflow = 0;
};

// The pointer is never dereferenced; it only carries the type that selects the overload.
constexpr auto json_record(const Scope*) {
    return json::record<Scope>("struct Scope", json::field("project", &Scope::project),
                               json::field("overflow", &Scope::overflow));
}

// Every kind of member at once.
struct Entry {
    std::uint64_t revision = 0;
    std::string name;
    std::optional<std::string> note;
    std::vector<Scope> scopes;
    Target target = Target::Install;
    Phase phase = Phase::bound;
    bool flag = true;
    // Left out of the output when empty, unlike `note`, which is then written as null.
    std::optional<Scope> extra;
    // One input below gives 300, beyond the -128 to 127 that fits here, so that the range error is
    // compared too.
    std::int8_t level = 0;
};

// `R` is the type being described, while the member pointers stay those of `Entry`. This lets one
// list serve `Entry` itself and the `PolicyEntry` types derived from it.
template <class R>
constexpr auto entry_description() {
    using E = Entry;
    // The order here is the order of writing and of the array form. The nine-element array input
    // below lines up with the nine real members; the skipped "kind" has no slot in it and is not
    // written either.
    return json::record<R>("struct Entry", json::field("revision", &E::revision), json::field("name", &E::name),
                           json::field("note", &E::note), json::defaulted("scopes", &E::scopes),
                           json::skipped("kind"), json::field("target", &E::target),
                           json::field("phase", &E::phase, json::words(kPhaseNames)),
                           json::defaulted("flag", &E::flag), json::field("extra", &E::extra).omit_empty(),
                           json::field("level", &E::level));
}

constexpr auto json_record(const Entry*) { return entry_description<Entry>(); }

// The same members under each reading policy.
constexpr json::RecordPolicy kPolicies[] = {
    {}, {json::UnknownFields::Ignore, true}, {json::UnknownFields::Refuse, false}};
// Adds no members. It exists to give each policy a type of its own, since a description is found
// by type; `P` is an index into `kPolicies`, so 0 to 2.
template <int P>
struct PolicyEntry : Entry {};
template <int P>
constexpr auto json_record(const PolicyEntry<P>*) {
    return entry_description<PolicyEntry<P>>().with(kPolicies[P]);
}

// The same record read member by member, as records were read before they were described.
json::Status read_by_hand(const json::Value& v, Entry& out, json::RecordPolicy policy) {
    auto phase_reader = [](const json::Value& value, Phase& phase) -> json::Status {
        auto index = TRY(json::read_word(value, kPhaseNames, json::EnumOptions{false}));
        // The index came from `kPhaseNames`, so it is a valid `Phase` as long as names and
        // enumerators keep the same order. A word that is not found has already returned its error
        // through TRY.
        phase = static_cast<Phase>(index);
        return {};
    };
    // This must mirror `entry_description` in names, order and kind of member: `optional` stands
    // against `defaulted`, `skip` against `skipped`. Changing one side alone makes the comparison
    // test fail.
    return zorva::test::ReferenceRecord("struct Entry", policy)
        .field("revision", out.revision)
        .field("name", out.name)
        .field("note", out.note)
        .optional("scopes", out.scopes)
        .skip("kind")
        .field("target", out.target)
        .field("phase", out.phase, phase_reader)
        .optional("flag", out.flag)
        .field("extra", out.extra)
        .field("level", out.level)
        .decode(v);
}

// Written in key order, ignoring unknown members, object form only.
struct Canonical {
    std::string zeta;
    std::string alpha;
    std::vector<std::string> Beta;
    std::optional<bool> empty;
};

constexpr auto json_record(const Canonical*) {
    using R = Canonical;
    // The declared order is zeta, alpha, Beta, empty, but sorting writes Beta, alpha, empty, zeta.
    // "empty" has no `omit_empty`, so it appears as null.
    return json::record<R>("struct Canonical", json::field("zeta", &R::zeta), json::field("alpha", &R::alpha),
                           json::field("Beta", &R::Beta), json::field("empty", &R::empty))
        .with({json::UnknownFields::Ignore, false})
        .sorted_by_key();
}

}  // namespace sample

// A record of another namespace, out of reach of argument-dependent lookup from ours.
namespace other {
enum class Tone { low, high };
struct Foreign {
    std::uint32_t version = 0;
    std::vector<Tone> tones;
};
}  // namespace other

namespace sample {

constexpr std::array<std::string_view, 2> kToneNames = {"low", "high"};

// The comparison is made on the double, so both `1` and `1.0` are accepted. Everything else,
// including values that are not numbers, gets the same message, and `out` is set only on success.
json::Status read_version(const json::Value& v, std::uint32_t& out) {
    if (!v.is_number() || v.as_double() != 1.0) return base::fail(std::string("version 1 only"));
    out = 1;
    return {};
}

// Being constexpr lets it serve as a template argument to `nested`, `read_as` and `write_as`. The
// custom reader applies to reading only; the version is written as an ordinary number. The tone
// names are passed here because `Tone` has no `json_words` overload.
constexpr auto kForeign = json::record<other::Foreign>(
    "struct Foreign", json::field("version", &other::Foreign::version, json::read_by(read_version)),
    json::field("tones", &other::Foreign::tones, json::words(kToneNames)));

struct Holder {
    other::Foreign foreign;
};

constexpr auto json_record(const Holder*) {
    // The member's type has no `json_record` overload, so its description is named explicitly.
    return json::record<Holder>("struct Holder", json::field("foreign", &Holder::foreign, json::nested<kForeign>()));
}

// A tagged record whose tag is its own member, a secret, and a reply's word.
enum class Shape : std::uint8_t { circle, square };
constexpr std::array<std::string_view, 2> kShapeNames = {"circle", "square"};
// The value indexes the array directly, so it must be one of the two enumerators. The returned
// view refers to a string literal and stays valid.
std::string_view shape_word(Shape shape) { return kShapeNames[static_cast<std::size_t>(shape)]; }

struct Tagged {
    Shape shape = Shape::circle;
    std::uint32_t size = 0;
    base::SecureString secret;
};

// In array form the elements are size, then secret: `[5,"y"]` gives size 5 and secret "y".
constexpr auto kCircle =
    json::record<Tagged>("struct Circle", json::tag("shape", &Tagged::shape, json::words(kShapeNames)),
                         json::field("size", &Tagged::size), json::field("secret", &Tagged::secret));

struct ShapeReply {
    // Not the first enumerator, so the expected "square" shows that the word follows the value.
    Shape shape = Shape::square;
};

constexpr auto json_record(const ShapeReply*) {
    return json::record<ShapeReply>("struct ShapeReply",
                                    json::field("shape", &ShapeReply::shape, json::word_by(shape_word)));
}

}  // namespace sample

namespace {

// Each of the nine members differs from its default, so a member the writer or reader misses shows
// up. The values also cover a quote that needs escaping, the largest 32-bit number and a negative
// level.
sample::Entry full_entry() {
    return sample::Entry{.revision = 7,
                         .name = "a\"b",
                         .note = "n",
                         .scopes = {{"p", 1}, {"q", 4294967295u}},
                         .target = sample::Target::Configure,
                         .phase = sample::Phase::ready,
                         .flag = false,
                         .extra = sample::Scope{"x", 2},
                         .level = -3};
}

TEST(JsonRecord, WriterFollowsTheDescription) {
    EXPECT_EQ(json::to_json(full_entry()),
              R"({"revision":7,"name":"a\"b","note":"n","scopes":[{"project":"p","overflow":1},)"
              R"({"project":"q","overflow":4294967295}],"target":"configure","phase":"ready","flag":false,)"
              R"("extra":{"project":"x","overflow":2},"level":-3})");
    // An empty optional is null unless the member is left out when empty.
    EXPECT_EQ(json::to_json(sample::Entry{}),
              R"({"revision":0,"name":"","note":null,"scopes":[],"target":"install","phase":"bound",)"
              R"("flag":true,"level":0})");
    // Sorted by unsigned key bytes: upper case before lower case.
    EXPECT_EQ(json::to_json(sample::Canonical{"z", "a", {"b"}, std::nullopt}),
              R"({"Beta":["b"],"alpha":"a","empty":null,"zeta":"z"})");
}

TEST(JsonRecord, RoundTripsAndNests) {
    const std::string text = json::to_json(full_entry());
    auto back = json::parse_as<sample::Entry>(text);
    ASSERT_TRUE(back) << back.error();
    // `Entry` has no equality operator, so the records are compared through their text.
    EXPECT_EQ(json::to_json(*back), text);
    // Described records nest in vectors and optionals of the generic reader and writer.
    auto list = json::parse_as<std::vector<std::optional<sample::Scope>>>(R"([{"project":"p","overflow":3},null])");
    ASSERT_TRUE(list) << list.error();
    json::Writer w;
    json::write_value(w, *list);
    EXPECT_EQ(w.text(), R"([{"project":"p","overflow":3},null])");
}

TEST(JsonRecord, RecordsDescribedByNameAndMembersReadTheirOwnWay) {
    EXPECT_EQ(json::to_json(sample::Holder{{1, {other::Tone::high, other::Tone::low}}}),
              R"({"foreign":{"version":1,"tones":["high","low"]}})");
    // The version is a float here, which `read_version` takes as 1.
    auto holder = json::parse_as<sample::Holder>(R"({"foreign":{"version":1.0,"tones":["low"]}})");
    ASSERT_TRUE(holder) << holder.error();
    EXPECT_EQ(holder->foreign.tones, std::vector<other::Tone>{other::Tone::low});
    // Each pair is an input and its whole error text. The message from `read_version` comes
    // through with nothing added around it.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"foreign":{"version":2,"tones":[]}})", "version 1 only"},
        {R"({"foreign":{"version":1,"tones":["mid"]}})", "unknown variant `mid`, expected `low` or `high`"},
        {R"({"foreign":{"version":1,"tones":[{"low":null}]}})", "invalid type: map, expected a string"},
        {R"({"foreign":{"version":1,"tones":"low"}})", R"(invalid type: string "low", expected a sequence)"},
        {R"({"foreign":{"version":1}})", "missing field `tones`"},
        {R"({"foreign":true})", "invalid type: boolean `true`, expected struct Foreign"},
    };
    for (const auto& [text, error] : refused) {
        auto read = json::parse_as<sample::Holder>(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
    other::Foreign foreign;
    // The array form also works for a description passed by name: version first, then tones.
    ASSERT_TRUE(json::read_as<sample::kForeign>(*json::parse(R"([1,["high"]])"), foreign));
    json::Writer w;
    json::write_as<sample::kForeign>(w, foreign);
    EXPECT_EQ(w.text(), R"({"version":1,"tones":["high"]})");
}

// The tag is written (first, as declared) and left to the caller when read: neither required
// nor expected nor in the array form. A secret reads into a wiped buffer.
TEST(JsonRecord, TagsSecretsAndReplyWords) {
    sample::Tagged tagged;
    tagged.size = 3;
    tagged.secret = base::SecureString("s3");
    json::Writer w(json::WipeOnGrowth{});
    json::write_as<sample::kCircle>(w, tagged);
    EXPECT_EQ(std::move(w).take_secret().view(), R"({"shape":"circle","size":3,"secret":"s3"})");

    sample::Tagged back;
    ASSERT_TRUE(json::read_as<sample::kCircle>(*json::parse(R"({"size":4,"secret":"x"})"), back));
    EXPECT_EQ(back.size, 4u);
    EXPECT_EQ(back.secret.view(), "x");
    // "other" is not a shape word, yet the read succeeds, because the value of a tag is not
    // checked.
    EXPECT_TRUE(json::read_as<sample::kCircle>(*json::parse(R"({"shape":"other","size":4,"secret":"x"})"), back));
    ASSERT_TRUE(json::read_as<sample::kCircle>(*json::parse(R"([5,"y"])"), back));
    EXPECT_EQ(back.secret.view(), "y");
    // With the tag absent from the array form, "circle" lands in the slot for size and is refused
    // as a u32, while a third element is one too many.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"size":4,"secret":"x","z":1})", "unknown field `z`, expected `size` or `secret`"},
        {R"({"size":4,"secret":1})", "invalid type: integer `1`, expected a string"},
        {R"({"size":4})", "missing field `secret`"},
        {R"(["circle",5,"y"])", R"(invalid type: string "circle", expected u32)"},
        {R"([5,"y",1])", "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& [text, error] : refused) {
        auto read = json::read_as<sample::kCircle>(*json::parse(text), back);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
    EXPECT_EQ(json::to_json(sample::ShapeReply{}), R"({"shape":"square"})");
}

// The described reader says what the reader by hand says, to the letter, for every policy.
TEST(JsonRecord, ReaderGivesTheTextsOfTheRecordReader) {
    // These cover object and array forms, reversed order, nulls, missing, unknown and repeated
    // members, numbers out of range, wrong types, nested errors and values that are no record at
    // all. With three policies, the 22 inputs make 66 comparisons.
    const std::vector<std::string> inputs = {
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":0})",
        R"({"level":0,"phase":"ready","target":{"configure":null},"name":"n","revision":1,"kind":5})",
        R"({"revision":1,"name":"n","note":null,"scopes":null,"flag":null,"target":"install","phase":"bound","level":0})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound"})",
        R"({"name":"n","target":"install","phase":"bound","level":0})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":0,"other":1})",
        R"({"revision":-1,"name":"n","target":"install","phase":"bound","level":0})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":300})",
        R"({"revision":1,"name":5,"target":"install","phase":"bound","level":0})",
        R"({"revision":1,"name":"n","target":"remove","phase":"bound","level":0})",
        R"({"revision":1,"name":"n","target":"install","phase":{"ready":null},"level":0})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":0,"scopes":[{"project":"p"}]})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":0,"extra":[]})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":0,"extra":["p",1,2]})",
        R"({"revision":1,"name":"n","target":"install","phase":"bound","level":0,"name":"m"})",
        R"([1,"n",null,[],"install","bound",true,null,0])",
        R"([1,"n",null,[],"install","bound",true,null])",
        R"([1,"n",null,[],"install","bound",true,null,0,9])",
        R"([])",
        R"("entry")",
        R"(null)",
        R"({})",
    };
    // `P` must be known at compile time to name `PolicyEntry<P>`, so it travels in the type of the
    // argument. A failed ASSERT leaves only this lambda, so the remaining policies still run.
    auto check = [&]<int P>(std::integral_constant<int, P>) {
        for (const std::string& input : inputs) {
            SCOPED_TRACE(testing::Message() << "policy " << P << ": " << input);
            // The default parsing refuses a repeated key before any record reader sees it.
            // KeepLast lets the text through but merges the two names into one "m", which is why a
            // second one is appended below.
            auto value = json::parse(input, {.duplicate_keys = json::DuplicateKeys::KeepLast});
            ASSERT_TRUE(value) << value.error();
            // A repeated member kept in memory, for the reader's own check.
            if (input.find(R"("name":"m")") != std::string::npos) value->as_object().push_back({"name", json::Value("m")});

            // Both readers start from the same non-default record, so a member that one resets and
            // the other leaves alone makes the texts differ.
            sample::Entry by_hand = full_entry();
            auto expected = read_by_hand(*value, by_hand, sample::kPolicies[P]);
            sample::PolicyEntry<P> described{full_entry()};
            auto got = json::read(*value, described);
            ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? expected.error() : got.error());
            // The cast selects the description of `Entry`, so both sides are written by the same
            // rules. After an error only the messages are compared, not what was partly read.
            if (expected)
                EXPECT_EQ(json::to_json(static_cast<sample::Entry&>(described)), json::to_json(by_hand));
            else
                EXPECT_EQ(got.error(), expected.error());
        }
    };
    // One call for each entry of `kPolicies`; a new policy needs its own call.
    check(std::integral_constant<int, 0>{});
    check(std::integral_constant<int, 1>{});
    check(std::integral_constant<int, 2>{});
}

// The report the module tests pin, on a record whose reader is known: the harness itself.
TEST(JsonRecord, MutationReportOfADescribedRecord) {
    const std::string written = json::to_json(sample::Scope{"p", 1});
    // Parse errors are returned unchanged through TRY and end up in the report; a text that parses
    // is written again for comparison with the original.
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto scope = TRY(json::parse_as<sample::Scope>(text));
        return json::to_json(scope);
    };
    // For each member the report shows four changes: `-` removes it, `+` repeats it, `~` adds an X
    // to its name and `!` replaces its value with `true`.
    EXPECT_EQ(zorva::test::round_trip_report(written, read_back), R"(round trip: ok
-project: missing field `project`
+project: duplicate field `project`
~project: unknown field `projectX`, expected `project` or `overflow`
!project: invalid type: boolean `true`, expected a string
-overflow: missing field `overflow`
+overflow: duplicate field `overflow`
~overflow: unknown field `overflowX`, expected `project` or `overflow`
!overflow: invalid type: boolean `true`, expected u32
)");
}

}  // namespace
