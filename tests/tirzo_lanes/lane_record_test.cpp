// Stored lane records, session purposes and create controls: the edge lists as tables,
// each refusal text once.
#include <gtest/gtest.h>

#include "zorva/base/codec.hpp"
#include "zorva/tirzo_lanes/lane_record.hpp"

namespace {
using namespace tirzo_lanes;
namespace bj = base::json;

// Members stand in the order the writer emits, since the first test compares this text exactly.
// The values must stay equal to full_record, because the tables expect that record back from
// edited copies of this text.
const std::string kFull =
    R"({"contract":"zorva-tirzo-lane.v1","accountRef":"acct","deviceRef":"dev","sessionId":"s1","repositoryHandleId":"repo",)"
    R"("purpose":"workspace_execution","cwd":"/w","provider":"p","ownWorktree":null,"receiptLaneId":"lln_00000000000000000000000000000001",)"
    R"("recordedAt":"2026-12-17T06:00:00.000Z","settleIncomplete":true})";

TirzoLaneRecordV1 full_record() {
    return {"zorva-tirzo-lane.v1", "acct", "dev", "s1", "repo", HostSessionPurpose::WorkspaceExecution, "/w", "p",
            std::nullopt, "lln_00000000000000000000000000000001", "2026-12-17T06:00:00.000Z", true};
}

// kFull with one member's text replaced (or removed when TO is empty).
std::string with(std::string_view from, std::string_view to) {
    // The first match alone is replaced. To drop a member, FROM must take one neighbouring comma
    // along, as ,"settleIncomplete":true takes the leading one and "ownWorktree":null, the
    // trailing one, or the rest is no longer JSON. A FROM that is not found fails the check and
    // then replace throws std::out_of_range, so no case runs on unedited text.
    std::string text = kFull;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
}

TEST(LaneRecord, WrittenRecordsReadBack) {
    std::string written;
    write_lane_record(full_record(), written);
    // Comparing the text, and not just the record read back, pins the member names, their order
    // and the null written for an absent ownWorktree.
    EXPECT_EQ(written, kFull);
    EXPECT_EQ(deserialize_lane_record(written), full_record());
    // The second record turns the optional parts the other way round: receiptLaneId absent,
    // ownWorktree set, settleIncomplete false. It is checked by reading back alone, so the test
    // does not fix how these are written.
    TirzoLaneRecordV1 plain = full_record();
    plain.receiptLaneId.reset();
    plain.ownWorktree = "";
    plain.settleIncomplete = false;
    written.clear();
    write_lane_record(plain, written);
    EXPECT_EQ(deserialize_lane_record(written), plain);
}

TEST(LaneRecord, AcceptedFormsTable) {
    // A settleIncomplete that is left out reads as false in both forms: the array of 11 elements
    // ends with recordedAt and yields this record, while a twelfth element, true, yields
    // full_record. An ownWorktree left out of the object reads as nullopt.
    TirzoLaneRecordV1 unsettled = full_record();
    unsettled.settleIncomplete = false;
    // Reading does not judge lengths here: a provider of 5000 characters comes back unchanged,
    // though the front end checks allow 128 in a resolution.
    TirzoLaneRecordV1 any_text = full_record();
    any_text.cwd = "";
    any_text.provider = std::string(5000, 'x');
    // A purpose may also be an object whose single key is the variant and whose value is null;
    // spaces inside it make no difference.
    TirzoLaneRecordV1 defect = full_record();
    defect.purpose = HostSessionPurpose::DefectResolution;
    struct Case {
        std::string text;
        TirzoLaneRecordV1 expected;
    } cases[] = {
        {with(R"(,"settleIncomplete":true)", ""), unsettled},
        {with(R"("ownWorktree":null,)", ""), full_record()},
        {with(R"("cwd":"/w","provider":"p")", R"("cwd":"","provider":")" + std::string(5000, 'x') + "\""), any_text},
        {with(R"("workspace_execution")", R"({"defect_resolution":null})"), defect},
        {with(R"("workspace_execution")", R"( { "defect_resolution" : null } )"), defect},
        {kFull + " \n\t\r", full_record()},
        {R"(["zorva-tirzo-lane.v1","acct","dev","s1","repo","workspace_execution","/w","p",null,"lln_00000000000000000000000000000001","2026-12-17T06:00:00.000Z"])",
         unsettled},
        {R"(["zorva-tirzo-lane.v1","acct","dev","s1","repo","workspace_execution","/w","p",null,"lln_00000000000000000000000000000001","2026-12-17T06:00:00.000Z",true])",
         full_record()},
    };
    for (const Case& c : cases) EXPECT_EQ(deserialize_lane_record(c.text), c.expected) << c.text;
}

TEST(LaneRecord, RefusalTable) {
    // The array rows mark the bounds: 10 elements stop before recordedAt, which has no default,
    // and 13 are one more than the struct has, while the table above accepts 11 and 12. A repeated
    // member is refused even when both values are the same. A null settleIncomplete is refused
    // although leaving it out is allowed.
    struct Case {
        std::string text;
        std::string refusal;
    } cases[] = {
        {with(R"("settleIncomplete":true)", R"("settleIncomplete":null)"), "invalid type: null, expected a boolean"},
        // The positional form refuses a null settleIncomplete just as the object form does.
        {R"(["zorva-tirzo-lane.v1","acct","dev","s1","repo","workspace_execution","/w","p",null,null,"t",null])",
         "invalid type: null, expected a boolean"},
        {with(R"("cwd":"/w",)", R"("cwd":"/w","extra":"",)"),
         "unknown field `extra`, expected one of `contract`, `accountRef`, `deviceRef`, `sessionId`, `repositoryHandleId`, "
         "`purpose`, `cwd`, `provider`, `ownWorktree`, `receiptLaneId`, `recordedAt`, `settleIncomplete`"},
        {with(R"("sessionId":"s1",)", R"("sessionId":"s1","sessionId":"s1",)"), "duplicate field `sessionId`"},
        {with(R"("workspace_execution")", R"("Workspace_execution")"),
         "unknown variant `Workspace_execution`, expected one of `product_planning`, `workspace_execution`, `defect_resolution`"},
        {with(R"("sessionId":"s1")", R"("sessionId":1)"), "invalid type: integer `1`, expected a string"},
        {with(R"("accountRef":"acct")", R"("accountRef":null)"), "invalid type: null, expected a string"},
        {"{}", "missing field `contract`"},
        {with(R"("recordedAt":"2026-12-17T06:00:00.000Z",)", ""), "missing field `recordedAt`"},
        {R"(["zorva-tirzo-lane.v1","acct","dev","s1","repo","workspace_execution","/w","p",null,null])",
         "invalid length 10, expected struct TirzoLaneRecordV1 with 12 elements"},
        {R"(["zorva-tirzo-lane.v1","acct","dev","s1","repo","workspace_execution","/w","p",null,null,"t",false,1])",
         "invalid length 13, expected fewer elements in array"},
        {"\"text\"", "invalid type: string \"text\", expected struct TirzoLaneRecordV1"},
    };
    for (const Case& c : cases) {
        auto read = deserialize_lane_record(c.text);
        // A read that succeeds has no error to compare, so the test stops here instead of going on
        // to error().
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
    // None of these is JSON as a whole: a trailing character, no content, a cut, a byte that
    // cannot occur in UTF-8, a comment. The cut after 40 characters falls inside the second key,
    // just past "accou. The messages are not compared, so their wording is left open.
    for (std::string bad : {kFull + "x", std::string(), std::string("  "), kFull.substr(0, 40), with("/w", "\xff"),
                            with(R"({"contract")", R"({/*c*/"contract")")})
        EXPECT_FALSE(deserialize_lane_record(bad)) << bad;
}

TEST(LaneRecord, DecodeRequiresTheContractExactly) {
    // Packs the text as plain base64 with no encryption step, the form in which decode_lane_record
    // takes it from ciphertextBase64.
    auto stored = [](std::string text) {
        storage::EncryptedStoreRecord r;
        r.ciphertextBase64 = base::base64_encode_padded(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        return r;
    };
    EXPECT_EQ(decode_lane_record(stored(kFull)), full_record());
    // The contract is compared whole, with no trimming or case folding: another version, a capital
    // letter and a space on either side are each refused.
    for (std::string_view contract : {"zorva-tirzo-lane.v2", "Zorva-tirzo-lane.v1", " zorva-tirzo-lane.v1", "zorva-tirzo-lane.v1 "})
        EXPECT_EQ(decode_lane_record(stored(with("zorva-tirzo-lane.v1", contract))), std::nullopt) << contract;
    // Failures at different stages end in the same nullopt, whether the base64 cannot be decoded,
    // a member is missing or the contract differs, so the caller learns no reason.
    storage::EncryptedStoreRecord garbage;
    garbage.ciphertextBase64 = "not base64!";
    EXPECT_EQ(decode_lane_record(garbage), std::nullopt);
    EXPECT_EQ(decode_lane_record(stored("{}")), std::nullopt);
}

// For texts that are expected to be valid JSON. A failure is reported here, and the default value
// lets the caller go on to its own check.
bj::Value parse(std::string_view text) {
    auto v = bj::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : bj::Value();
}

TEST(Purpose, ReadAndWrite) {
    // A row with a purpose must be accepted, and its refusal is not used; a row without one must
    // fail with exactly that text. The object form needs one key with null behind it: 0 is not
    // taken for null, and no keys or two keys give the same message. Variant names are case
    // sensitive.
    struct Case {
        std::string_view text;
        std::optional<HostSessionPurpose> purpose;
        std::string_view refusal;
    } cases[] = {
        {R"("workspace_execution")", HostSessionPurpose::WorkspaceExecution, ""},
        {R"({"workspace_execution":null})", HostSessionPurpose::WorkspaceExecution, ""},
        {R"("product_planning")", HostSessionPurpose::ProductPlanning, ""},
        {R"({"workspace_execution":0})", std::nullopt, "invalid type: integer `0`, expected unit"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"product_planning":null,"defect_resolution":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
        {"null", std::nullopt, "invalid type: null, expected string or map"},
        {R"("WORKSPACE_EXECUTION")", std::nullopt,
         "unknown variant `WORKSPACE_EXECUTION`, expected one of `product_planning`, `workspace_execution`, `defect_resolution`"},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so a purpose left by an earlier row cannot satisfy a later one.
        HostSessionPurpose out{};
        auto read = deserialize_host_session_purpose(parse(c.text), out);
        if (c.purpose) {
            EXPECT_TRUE(read) << c.text;
            EXPECT_EQ(out, *c.purpose) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.refusal) << c.text;
        }
    }
    // The field helper is tried as the first member, where no comma may precede it, and below
    // after another member, where one must.
    bj::Writer first;
    first.begin_object();
    write_host_session_purpose_field(first, "purpose", HostSessionPurpose::DefectResolution);
    first.end_object();
    EXPECT_EQ(first.text(), R"({"purpose":"defect_resolution"})");
    bj::Writer later;
    later.begin_object().member("a", 1);
    write_host_session_purpose_field(later, "purpose", HostSessionPurpose::ProductPlanning);
    later.end_object();
    EXPECT_EQ(later.text(), R"({"a":1,"purpose":"product_planning"})");
}

TEST(CreateControl, Table) {
    // An object may name its kind after the value, while an array must start with it. Lengths in
    // the array refusals leave the kind out: ["mode","plan","more"] has three elements and is
    // refused as length 2, ["mode"] as length 0, and ["feature","web"] as length 1 where a feature
    // needs 2.
    struct Case {
        std::string_view text;
        // A feature's value is an object with one key, Bool or Choice, and the type behind it must
        // fit: the string "true" is not taken as a boolean.
        std::optional<HostNativeCreateControl> control;
        std::string_view refusal;
    } cases[] = {
        {R"({"kind":"mode","value":"plan"})", ModeControl{"plan"}, ""},
        {R"({"value":"high","kind":"effort"})", EffortControl{"high"}, ""},
        {R"({"kind":"feature","id":"web","value":{"Bool":true}})", FeatureControl{"web", FeatureBool{true}}, ""},
        {R"({"kind":"feature","id":"model","value":{"Choice":"big"}})", FeatureControl{"model", FeatureChoice{"big"}}, ""},
        {R"(["mode","plan"])", ModeControl{"plan"}, ""},
        {R"(["feature","web",{"Bool":false}])", FeatureControl{"web", FeatureBool{false}}, ""},
        {R"({"kind":"Mode","value":"plan"})", std::nullopt, "unknown variant `Mode`, expected one of `mode`, `effort`, `feature`"},
        {R"({"kind":"effort"})", std::nullopt, "missing field `value`"},
        {R"({"kind":"mode","value":"plan","id":"x"})", std::nullopt, "unknown field `id`, expected `value`"},
        {R"({"value":"plan"})", std::nullopt, "missing field `kind`"},
        {R"({"kind":1,"value":"plan"})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"([])", std::nullopt, "missing field `kind`"},
        {R"(["mode","plan","more"])", std::nullopt, "invalid length 2, expected fewer elements in array"},
        {R"(["mode"])", std::nullopt, "invalid length 0, expected struct variant HostNativeCreateControl::Mode with 1 element"},
        {R"(["feature","web"])", std::nullopt,
         "invalid length 1, expected struct variant HostNativeCreateControl::Feature with 2 elements"},
        {R"({"kind":"mode","value":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"kind":"feature","id":"w","value":{"Bool":true,"Choice":"x"}})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"kind":"feature","id":"w","value":{"Choice":1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"({"kind":"feature","id":"w","value":{"Bool":"true"}})", std::nullopt,
         "invalid type: string \"true\", expected a boolean"},
        {R"({"kind":"feature","id":"w","value":{"Other":true}})", std::nullopt, "unknown variant `Other`, expected `Bool` or `Choice`"},
        {R"({"kind":"feature","id":"w","value":"Bool"})", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"kind":"feature","id":"w","value":3})", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"("mode")", std::nullopt, "invalid type: string \"mode\", expected internally tagged enum HostNativeCreateControl"},
    };
    for (const Case& c : cases) {
        auto read = deserialize_host_native_create_control(parse(c.text));
        if (c.control) {
            EXPECT_EQ(read, *c.control) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.refusal) << c.text;
        }
    }
    // Object and array forms may be mixed within one list.
    EXPECT_TRUE(read_native_controls(parse(R"([{"kind":"mode","value":"a"},["effort","b"]])")));
    // One bad element refuses the whole list, even after a good one, and its message comes through
    // unchanged, without the element's position.
    auto second_refused = read_native_controls(parse(R"([{"kind":"mode","value":"a"},{"kind":"effort"}])"));
    ASSERT_FALSE(second_refused);
    EXPECT_EQ(second_refused.error(), "missing field `value`");
}

}  // namespace
