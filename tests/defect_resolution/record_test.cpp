// The defect resolution record: its derived id, the field rules, the strict reader and the
// writer's bytes.
#include <gtest/gtest.h>

#include <functional>

#include "defect_resolution/defect_test_util.hpp"
#include "zorva/base/json.hpp"

namespace {

using namespace defect_test;
using dr::DefectResolutionRecordV1;
using dr::LeftOutKind;

// The id is pinned three ways: one exact value, one pair of inputs that differ only in where a
// part ends, and the length of an id made from nothing.
TEST(DefectResolutionId, WorkedExampleAndEveryPartCounts) {
    // The expected value fixes the hash input byte for byte. The same id stands in the golden
    // bytes below, and its first 12 digits, a276ec289908, are the tail of the sample's branch
    // name, so a change in the derivation shows up in both places.
    EXPECT_EQ(dr::defect_resolution_id("acct-1", "dev-1", "repo-1", "proj-1", kGroup),
              "dres_a276ec2899083873ff6c7623a1dfa2bb");
    // Length prefixes keep the parts apart: moving a byte across a boundary changes the id.
    EXPECT_NE(dr::defect_resolution_id("acct-1d", "ev-1", "repo-1", "proj-1", kGroup),
              dr::defect_resolution_id("acct-1", "dev-1", "repo-1", "proj-1", kGroup));
    // Empty parts are not refused here: they still give a full id, 5 characters of "dres_" and 32
    // digits, 37 in all.
    EXPECT_EQ(dr::defect_resolution_id("", "", "", "", "").size(), 37u);
}

// Each row makes one change to a fresh sample record, so a wrong verdict points at a single rule.
// Limits are tested from both sides: 200 and 201 defects, ids of 64 and 65, owners of 39 and 40,
// names of 100 and 101.
TEST(DefectResolutionRecord, ValidationTable) {
    using Change = std::function<void(DefectResolutionRecordV1&)>;
    // The validator refuses a record whose id does not match its five identity fields. A row that
    // aims at another rule for one of those fields calls this after its change; otherwise the
    // stale id alone would explain the refusal and the intended rule would go untested.
    auto rederive = [](DefectResolutionRecordV1& r) {
        r.resolutionId = dr::defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId, r.projectRef, r.groupId);
    };
    // Gives d0 to d(n-1), all distinct and well formed, so the row with 201 fails for its count
    // and not for a repeat or a bad character.
    auto ids = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("d" + std::to_string(i));
        return out;
    };
    // The change is applied in place to the row's own record; a row that does nothing shows that
    // the sample is valid to begin with.
    struct Case {
        const char* name;
        Change change;
        // False asks for more than a refusal: the loop below also wants the error to be
        // InvalidRecord.
        bool valid;
    };
    // The "alone changed" rows use well-formed values, so only the stale id can refuse them. The
    // base of 39 letters and one capital has the accepted length of 40, which leaves the capital
    // as the sole reason. Some rows record what is not checked: createdAt may be any text, and
    // neither the paths and digests in redTests nor the names in correctedTestsApproved are
    // compared with anything.
    const std::vector<Case> cases = {
        {"as made", [](auto&) {}, true},
        {"200 defects", [&](auto& r) { r.defectIds = ids(200); }, true},
        {"201 defects", [&](auto& r) { r.defectIds = ids(201); }, false},
        {"no defect", [](auto& r) { r.defectIds.clear(); }, false},
        {"a repeated defect", [](auto& r) { r.defectIds = {"d-1", "d-2", "d-1"}; }, false},
        {"a defect of 64", [](auto& r) { r.defectIds = {std::string(64, 'x')}; }, true},
        {"a defect of 65", [](auto& r) { r.defectIds = {std::string(65, 'x')}; }, false},
        {"a defect with a full stop", [](auto& r) { r.defectIds = {"d.1"}; }, false},
        {"a defect with a space", [](auto& r) { r.defectIds = {"d 1"}; }, false},
        {"an empty defect", [](auto& r) { r.defectIds = {""}; }, false},
        {"another contract", [](auto& r) { r.contractVersion = "zorva-local.defect-resolution.v2"; }, false},
        {"accountRef alone changed", [](auto& r) { r.accountRef = "acct-2"; }, false},
        {"deviceRef alone changed", [](auto& r) { r.deviceRef = "dev-2"; }, false},
        {"repositoryHandleId alone changed", [](auto& r) { r.repositoryHandleId = "repo-2"; }, false},
        {"projectRef alone changed", [](auto& r) { r.projectRef = "proj-2"; }, false},
        {"groupId alone changed", [](auto& r) { r.groupId = "grp_" + std::string(32, '1'); }, false},
        {"identity changed and id derived again", [&](auto& r) { r.accountRef = "acct-2"; rederive(r); }, true},
        {"an uppercase id", [](auto& r) { for (char& c : r.resolutionId) c = static_cast<char>(std::toupper(c)); }, false},
        {"a group of uppercase digits", [&](auto& r) { r.groupId = "grp_" + std::string(32, 'A'); rederive(r); }, false},
        {"a group without prefix", [&](auto& r) { r.groupId = std::string(32, '0'); rederive(r); }, false},
        {"full name a/b", [](auto& r) { r.repositoryFullName = "a/b"; }, true},
        {"full name a/.", [](auto& r) { r.repositoryFullName = "a/."; }, false},
        {"full name a/..", [](auto& r) { r.repositoryFullName = "a/.."; }, false},
        {"full name a/b/c", [](auto& r) { r.repositoryFullName = "a/b/c"; }, false},
        {"full name /b", [](auto& r) { r.repositoryFullName = "/b"; }, false},
        {"full name a/", [](auto& r) { r.repositoryFullName = "a/"; }, false},
        {"full name without slash", [](auto& r) { r.repositoryFullName = "ab"; }, false},
        {"owner of 39", [](auto& r) { r.repositoryFullName = std::string(39, 'o') + "/b"; }, true},
        {"owner of 40", [](auto& r) { r.repositoryFullName = std::string(40, 'o') + "/b"; }, false},
        {"owner with underscore", [](auto& r) { r.repositoryFullName = "o_o/b"; }, false},
        {"name of 100", [](auto& r) { r.repositoryFullName = "a/" + std::string(100, 'n'); }, true},
        {"name of 101", [](auto& r) { r.repositoryFullName = "a/" + std::string(101, 'n'); }, false},
        {"name a/.b", [](auto& r) { r.repositoryFullName = "a/.b"; }, true},
        {"name a/..b", [](auto& r) { r.repositoryFullName = "a/..b"; }, true},
        {"review null", [](auto& r) { r.reviewId.reset(); }, true},
        {"review uppercase", [](auto& r) { r.reviewId = "job_" + std::string(32, 'A'); }, false},
        {"review of 31 digits", [](auto& r) { r.reviewId = "job_" + std::string(31, 'a'); }, false},
        {"relative worktree", [](auto& r) { r.worktreePath = "work/fix"; }, false},
        {"empty worktree", [](auto& r) { r.worktreePath = ""; }, false},
        {"relative root", [](auto& r) { r.repositoryRoot = "./checkout"; }, false},
        {"drive-letter root", [](auto& r) { r.repositoryRoot = "C:\\work"; }, false},
        {"worktree changed within its rule", [](auto& r) { r.worktreePath = "/elsewhere"; }, true},
        {"createdAt changed", [](auto& r) { r.createdAt = "not a time"; }, true},
        {"branch beginning with -", [](auto& r) { r.branch = "-fix"; }, false},
        {"branch with ..", [](auto& r) { r.branch = "fix..x"; }, false},
        {"branch with a space", [](auto& r) { r.branch = "fix x"; }, false},
        {"branch with ~", [](auto& r) { r.branch = "fix~1"; }, false},
        {"empty branch", [](auto& r) { r.branch = ""; }, false},
        {"base of 64", [](auto& r) { r.baseCommit = std::string(64, 'a'); }, true},
        {"base of 41", [](auto& r) { r.baseCommit = std::string(41, 'a'); }, false},
        {"base with one uppercase", [](auto& r) { r.baseCommit = std::string(39, 'a') + "A"; }, false},
        {"unchecked collections", [](auto& r) { r.redTests["../x"] = "anything"; r.correctedTestsApproved = {"zz"}; }, true},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so no change carries over into the next one.
        DefectResolutionRecordV1 r = sample_record();
        c.change(r);
        auto result = dr::validate_defect_resolution_record(r);
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        // The error is read only when there is one. A bad record that was accepted has already
        // failed the line above, and the remaining rows still run.
        if (!result) {
            EXPECT_EQ(result.error(), storage::LocalStoreError::InvalidRecord) << c.name;
        }
    }
}

// The match is on exact bytes: "d-1" is in the sample, while another case or a trailing space
// makes a different id.
TEST(DefectResolutionRecord, NamesOnlyItsOwnDefects) {
    DefectResolutionRecordV1 r = sample_record();
    EXPECT_TRUE(dr::resolution_names_defect(r, "d-1"));
    EXPECT_FALSE(dr::resolution_names_defect(r, "D-1"));
    EXPECT_FALSE(dr::resolution_names_defect(r, "d-1 "));
}

// The whole text is compared, so member order, spacing and the choice between null and leaving a
// key out are all fixed. Each text is then read back and must equal the record it came from.
TEST(DefectResolutionRecord, GoldenBytes) {
    DefectResolutionRecordV1 r = sample_record();
    // The expected text is cut just before reviewId, the one member that changes between the first
    // two comparisons.
    const std::string head =
        R"({"contractVersion":"zorva-local.defect-resolution.v1","resolutionId":"dres_a276ec2899083873ff6c7623a1dfa2bb",)"
        R"("accountRef":"acct-1","deviceRef":"dev-1","repositoryHandleId":"repo-1","projectRef":"proj-1",)"
        R"("groupId":"grp_00000000000000000000000000000000","repositoryFullName":"vorlan/widget",)";
    // Left without its closing brace, so that the optional collections can follow updatedAt in the
    // last comparison.
    const std::string middle =
        R"("defectIds":["d-1","d_2"],"worktreePath":"/work/fix","branch":"vorlan/fix-a276ec289908",)"
        R"("baseCommit":"cccccccccccccccccccccccccccccccccccccccc","catalogWorkspaceId":"ws-1",)"
        R"("repositoryRoot":"/work/checkout","createdAt":"2026-12-01T10:00:00.000Z","updatedAt":"2026-12-01T10:00:00.000Z")";
    // Empty collections are left out, key and all; reviewId is always there.
    EXPECT_EQ(dr::defect_resolution_record_json(r),
              head + R"("reviewId":"job_ffffffffffffffffffffffffffffffff",)" + middle + "}");
    // A missing reviewId is written as null, unlike an empty collection, whose key disappears.
    r.reviewId.reset();
    EXPECT_EQ(dr::defect_resolution_record_json(r), head + R"("reviewId":null,)" + middle + "}");
    // Here the three collections are absent from the text, so equality also shows that the reader
    // turns absent keys into empty collections.
    auto back = dr::read_defect_resolution_record(dr::defect_resolution_record_json(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);

    // Collections in byte order; leftOut in the order of its kinds, whatever order they came in.
    r.redTests = {{"tests/b.c", "missing"}, {"tests/B.c", std::string(64, 'e')}, {"tests/é.c", "missing"}};
    // Given in reverse on purpose: "-" is 0x2D and "_" is 0x5F, so "d-1" must come out first.
    r.correctedTestsApproved = {"d_2", "d-1"};
    // Alphabetical order would put ignored_on_disk first; the expected text has link_out first,
    // which tells the order of the kinds apart from the order of their names.
    r.leftOut = {LeftOutKind::ignored_on_disk, LeftOutKind::link_out};
    // The paths differ at one byte: "B" is 0x42, "b" is 0x62, and "é" starts with 0xC3 in UTF-8.
    // That gives the order below, and "é" is written as itself, not as an escape.
    EXPECT_EQ(dr::defect_resolution_record_json(r),
              head + R"("reviewId":null,)" + middle +
                  R"(,"redTests":{"tests/B.c":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
                  R"("tests/b.c":"missing","tests/é.c":"missing"},"correctedTestsApproved":["d-1","d_2"],)"
                  R"("leftOut":["link_out","ignored_on_disk"]})");
    back = dr::read_defect_resolution_record(dr::defect_resolution_record_json(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
}

// Every input is derived from one valid text, so the named defect is the only thing the reader can
// object to.
TEST(DefectResolutionRecord, ReaderStrictness) {
    DefectResolutionRecordV1 r = sample_record();
    const std::string text = dr::defect_resolution_record_json(r);
    // Drops the closing brace; a row appends its extra members and then a brace of its own.
    const std::string body = text.substr(0, text.size() - 1);
    // Folds success and failure into one string, so that the table needs a single expected column.
    auto read = [](const std::string& t) {
        auto out = dr::read_defect_resolution_record(t);
        return out ? std::string("ok") : out.error();
    };
    // Removes one member and writes the rest again in the same order. It shows that reviewId may
    // be left out while createdAt may not.
    auto without = [&](const std::string& key) {
        auto v = *base::json::parse(text);
        auto& members = v.as_object();
        std::erase_if(members, [&](const auto& m) { return m.key == key; });
        return base::json::write(v);
    };
    // Builds the positional form: the values alone, in member order. The sample writes 17 members,
    // and the extras stand for redTests, correctedTestsApproved and leftOut, which makes 20.
    auto array_of = [&](const std::string& t, int extra) {
        auto v = *base::json::parse(t);
        base::json::Value::Array values;
        for (const auto& m : v.as_object()) values.push_back(m.value);
        // The first extra is an object because redTests is a map; the later ones are arrays, as
        // the two lists are. A fourth extra has no field to fill and makes the length 21.
        for (int i = 0; i < extra; ++i)
            values.emplace_back(i == 0 ? base::json::Value(base::json::Value::Object{})
                                       : base::json::Value(base::json::Value::Array{}));
        return base::json::write(base::json::Value(values));
    };
    struct Case {
        // The expected text is only the start of the message, so whatever the reader adds after it
        // does not matter.
        std::string name, text, expected;
    };
    // An optional collection may be absent but not null, and repeats inside a list are accepted
    // where a repeated key is not. The array form is stricter about length: 17 values are refused,
    // though the object with the same 17 members reads well, because by position all 20 must be
    // there.
    const std::vector<Case> cases = {
        {"an extra member", body + R"(,"note":"x"})", "unknown field `note`"},
        {"branch twice", body + R"(,"branch":"other"})", "duplicate field `branch`"},
        {"no createdAt", without("createdAt"), "missing field `createdAt`"},
        {"no reviewId", without("reviewId"), "ok"},
        {"reviewId a number", body.substr(0, body.find(R"("reviewId")")) + R"("reviewId":5,)" +
                                  body.substr(body.find(R"("defectIds")")) + "}",
         "invalid type: integer `5`, expected a string"},
        {"leftOut repeated and out of order", body + R"(,"leftOut":["ignored_on_disk","link_out","link_out"]})", "ok"},
        {"leftOut of another word", body + R"(,"leftOut":["link_out","elsewhere"]})", "unknown variant `elsewhere`"},
        {"leftOut null", body + R"(,"leftOut":null})", "invalid type: null, expected a sequence"},
        {"redTests null", body + R"(,"redTests":null})", "invalid type: null, expected a map"},
        {"redTests of a number", body + R"(,"redTests":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {"approved repeated", body + R"(,"correctedTestsApproved":["d-1","d-1"]})", "ok"},
        {"approved of a number", body + R"(,"correctedTestsApproved":[1]})", "invalid type: integer `1`, expected a string"},
        {"the array form of 17", array_of(text, 0), "invalid length 17"},
        {"the array form of 20", array_of(text, 3), "ok"},
        {"the array form of 21", array_of(text, 4), "invalid length 21"},
        {"a string", R"("record")", "invalid type: string \"record\""},
    };
    for (const Case& c : cases) {
        std::string got = read(c.text);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
    // Repeated leftOut kinds collapse and are written back in the kinds' order.
    auto collapsed = dr::read_defect_resolution_record(body + R"(,"leftOut":["ignored_on_disk","link_out","link_out"]})");
    ASSERT_TRUE(collapsed);
    // Three entries were read and two remain.
    EXPECT_EQ(collapsed->leftOut, (std::set<LeftOutKind>{LeftOutKind::link_out, LeftOutKind::ignored_on_disk}));
    EXPECT_TRUE(dr::defect_resolution_record_json(*collapsed).ends_with(R"("leftOut":["link_out","ignored_on_disk"]})"));
}

}  // namespace
