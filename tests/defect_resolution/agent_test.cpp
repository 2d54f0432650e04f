// What the agent sends and gets back: request shapes, the vocabularies and bounded texts,
// and the replies' bytes; the user-facing replies and the stored run reader beside them.
#include <gtest/gtest.h>

#include "defect_resolution/defect_test_util.hpp"
#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/replies.hpp"
#include "zorva/base/validators.hpp"

namespace {

using namespace defect_test;
namespace json = base::json;

// Turns a parse into one string, "ok" or the reader's error text, so that a table can hold
// successes and failures in the same column. The parsed value is dropped, which is why the values
// themselves are checked after the table.
template <class T>
std::string read_outcome(const std::string& text) {
    auto r = json::parse_as<T>(text);
    return r ? "ok" : r.error();
}

TEST(AgentRequests, ShapesTable) {
    struct Case {
        std::string name, outcome, expected;
    };
    // An optional member may be absent or null in an object. In an array its place decides: commit
    // sits third of four, so it has to be given as null and three elements are refused, while file
    // comes last and two elements are enough. Unknown and repeated members are refused, and
    // operation takes any JSON value.
    const std::vector<Case> cases = {
        {"applied without detail", read_outcome<dr::AppliedRequest>(R"({"resolutionId":"r","outcome":"applied"})"),
         "missing field `detail`"},
        {"applied without commit", read_outcome<dr::AppliedRequest>(R"({"resolutionId":"r","outcome":"blocked","detail":"d"})"), "ok"},
        {"applied commit null", read_outcome<dr::AppliedRequest>(R"({"resolutionId":"r","outcome":"x","commit":null,"detail":"d"})"), "ok"},
        {"applied as an array", read_outcome<dr::AppliedRequest>(R"(["r","applied",null,"d"])"), "ok"},
        {"applied array of 3", read_outcome<dr::AppliedRequest>(R"(["r","applied","d"])"), "invalid length 3"},
        {"applied commit a number", read_outcome<dr::AppliedRequest>(R"({"resolutionId":"r","outcome":"a","commit":7,"detail":"d"})"),
         "invalid type: integer `7`"},
        {"write file null", read_outcome<dr::ExchangeWriteRequest>(R"({"resolutionId":"r","content":"c","file":null})"), "ok"},
        {"write array without file", read_outcome<dr::ExchangeWriteRequest>(R"(["r","c"])"), "ok"},
        {"write array of 1", read_outcome<dr::ExchangeWriteRequest>(R"(["r"])"), "invalid length 1"},
        {"write array of 4", read_outcome<dr::ExchangeWriteRequest>(R"(["r","c","defects","x"])"), "invalid length 4"},
        {"op with a note", read_outcome<dr::DefectOpRequest>(R"({"resolutionId":"r","operation":{},"note":"n"})"),
         "unknown field `note`"},
        {"op of any value", read_outcome<dr::DefectOpRequest>(R"({"operation":[1,{"a":null}],"resolutionId":"r"})"), "ok"},
        {"op twice", read_outcome<dr::DefectOpRequest>(R"({"resolutionId":"r","operation":1,"operation":2})"),
         "duplicate field `operation`"},
        {"read request", read_outcome<dr::ResolutionRequest>(R"({"resolutionId":"r"})"), "ok"},
        {"approval without defect", read_outcome<dr::ApproveCorrectedTestRequest>(R"({"resolutionId":"r"})"),
         "missing field `defectId`"},
    };
    // Only the start is compared, so the reader may add detail after the expected words without
    // breaking a row.
    for (const Case& c : cases) EXPECT_TRUE(c.outcome.starts_with(c.expected)) << c.name << ": " << c.outcome;
    auto write = json::parse_as<dr::ExchangeWriteRequest>(R"({"resolutionId":"r","content":"c","file":"Verdicts"})");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->file, "Verdicts");  // values are the command's to check
    // The operation stays a JSON value and is written back with the same bytes; judging its
    // content is left to a later step.
    auto op = json::parse_as<dr::DefectOpRequest>(R"({"resolutionId":"r","operation":{"operation":"list_defects"}})");
    ASSERT_TRUE(op);
    EXPECT_EQ(json::write(op->operation), R"({"operation":"list_defects"})");
}

TEST(AgentVocabularies, TokensIdsAndBoundedTexts) {
    // An id has 1 to 64 characters: 64 pass, 65 and none fail. A dot or a space is refused at any
    // length, and an absent id is refused like an empty one, so a caller can hand over an optional
    // without testing it first.
    EXPECT_TRUE(dr::valid_defect_id(std::string(64, 'a')));
    EXPECT_FALSE(dr::valid_defect_id(std::string(65, 'a')));
    EXPECT_FALSE(dr::valid_defect_id(std::string()));
    EXPECT_FALSE(dr::valid_defect_id(std::string("d.1")));
    EXPECT_FALSE(dr::valid_defect_id(std::string("d 1")));
    EXPECT_FALSE(dr::valid_defect_id(std::nullopt));
    // Tokens are matched whole and by exact case: one capital letter or one trailing space gives
    // no token, and nothing is trimmed beforehand.
    EXPECT_EQ(dr::parse_result_token(std::string("green_after_fix")), dr::ResultToken::green_after_fix);
    EXPECT_EQ(dr::parse_result_token(std::string("red_fails_on_base")), dr::ResultToken::red_fails_on_base);
    EXPECT_FALSE(dr::parse_result_token(std::string("Green_after_fix")));
    EXPECT_FALSE(dr::parse_result_token(std::string("green_after_fix ")));
    EXPECT_EQ(dr::parse_dismissal_reason(std::string("intended_behaviour")), dr::DismissalReason::intended_behaviour);
    // Only the spelling with "ou" is in the vocabulary; a near miss gives no value and is not
    // mapped to the closest reason.
    EXPECT_FALSE(dr::parse_dismissal_reason(std::string("intended_behavior")));
    EXPECT_EQ(dr::parse_applied_outcome("already_present"), dr::AppliedOutcome::already_present);
    EXPECT_FALSE(dr::parse_applied_outcome("Applied"));

    std::string astral;  // U+1F600, two UTF-16 units each
    // Four bytes of UTF-8 for each character, so the finished text is 4,000 bytes long but exactly
    // 2,000 UTF-16 units, right at the limit.
    for (int i = 0; i < 1000; ++i) astral += "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        bool bounded;
    };
    // The limit counts UTF-16 units, not bytes: 2,000 three-byte characters take 6,000 bytes and
    // still pass. Blank means Unicode white space, so U+00A0, U+3000, U+2028 and U+0085 alone
    // count as nothing said, while U+200B is no white space and passes.
    const std::vector<Case> cases = {
        {"2,000 units", std::string(2000, 'n'), true},
        {"2,001 units", std::string(2001, 'n'), false},
        {"1,000 astral characters", astral, true},
        {"1,000 astral characters and one more unit", astral + "n", false},
        {"three-byte characters count one", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "\xE2\x82\xAC"; return s; }(), true},
        {"spaces and line breaks", " \n\t\r\n ", false},
        {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", false},
        {"a next line only", "\xC2\x85", false},
        {"a word among spaces", "  fixed  ", true},
        {"empty", "", false},
        {"a zero-width space is not white space", "\xE2\x80\x8B", true},
    };
    // The plain test, the optional and the JSON member must agree on each text; a limit changed in
    // one of them alone fails here.
    for (const Case& c : cases) {
        EXPECT_EQ(dr::is_bounded_text(c.text), c.bounded) << c.name;
        EXPECT_EQ(dr::bounded_optional_text(c.text).has_value(), c.bounded) << c.name;
        auto member = dr::bounded_json_string(json::object({{"note", json::Value(c.text)}}), "note");
        EXPECT_EQ(std::holds_alternative<std::string>(member), c.bounded) << c.name;
        if (c.bounded) {
            // The white space around a text matters only for the blank test: "  fixed  " comes
            // back with its four spaces.
            EXPECT_EQ(std::get<std::string>(member), c.text) << "kept untrimmed: " << c.name;
        }
    }
    // Blank differs from absent: white space alone is reported, a missing value is not.
    EXPECT_TRUE(base::is_present_but_blank(std::string(" \n ")));
    EXPECT_FALSE(base::is_present_but_blank(std::nullopt));
    // A missing member gives monostate, but null and a number give InvalidText, so a caller can
    // tell "not sent" from "sent wrongly". Null does not count as absent here, unlike the optional
    // members of the requests above.
    auto object = *json::parse(R"({"n":null,"i":3,"s":"x"})");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(dr::bounded_json_string(object, "missing")));
    EXPECT_TRUE(std::holds_alternative<dr::InvalidText>(dr::bounded_json_string(object, "n")));
    EXPECT_TRUE(std::holds_alternative<dr::InvalidText>(dr::bounded_json_string(object, "i")));
}

// Whole strings are compared, so the order of members and the choice between null and leaving a
// member out are part of what is held fixed.
TEST(AgentReplies, GoldenBytes) {
    // The first part is either a JSON value or a refusal, and that picks the key, "answer" or
    // "refusal". With nothing recorded the second member is still written, as null.
    EXPECT_EQ(dr::write_defect_op_reply({json::Value(json::Value::Array{}), std::nullopt}), R"({"answer":[],"recorded":null})");
    // A refusal can travel with a recorded result. The missing fix is left out of the result,
    // whereas a missing record is written as null.
    EXPECT_EQ(dr::write_defect_op_reply({dr::AgentRefusal{"red_not_shown", "Run the red test first."},
                                         dr::RecordedDefectResult{"d-1", "open", std::nullopt}}),
              R"({"refusal":{"code":"red_not_shown","message":"Run the red test first."},"recorded":{"defectId":"d-1","status":"open"}})");
    EXPECT_EQ(dr::write_defect_op_reply({*json::parse(R"({"b":1,"a":"\u00e9"})"),
                                         dr::RecordedDefectResult{"d-1", "fixed", dr::DefectFix{std::string(40, 'a'), true}}}),
              R"({"answer":{"b":1,"a":"é"},"recorded":{"defectId":"d-1","status":"fixed","fix":{"commitSha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","uncommitted":true}}})");
    EXPECT_EQ(json::write(dr::refusal_value("c", "m \"quoted\"")), R"({"code":"c","message":"m \"quoted\""})");

    // The applied reply: a refusal alone; absent members left out; leftOut only when not empty, in kind order.
    EXPECT_EQ(dr::write_applied_reply(dr::AgentRefusal{"defect_applied_refused", "No."}),
              R"({"refusal":{"code":"defect_applied_refused","message":"No."}})");
    // One reply is filled in two stages. With only the group, outcome and detail set, the unset
    // optionals vanish, yet worktreeRemoved and results are still written, as false and an empty
    // list.
    dr::AppliedReply reply;
    reply.groupId = kGroup;
    reply.outcome = dr::AppliedOutcome::blocked;
    reply.detail = " blocked by a conflict ";
    EXPECT_EQ(dr::write_applied_reply(reply),
              R"({"groupId":"grp_00000000000000000000000000000000","outcome":"blocked","detail":" blocked by a conflict ","worktreeRemoved":false,"results":[]})");
    reply.outcome = dr::AppliedOutcome::applied;
    reply.commit = std::string(40, 'b');
    reply.shortCommit = "bbbbbbb";
    reply.branch = "main";
    reply.worktreeRemoved = true;
    // Set next to worktreeRemoved = true to show that the writer puts out each member as it stands
    // and does not weigh one against another.
    reply.removeRefusal = "worktree_dirty";
    reply.results = {{"d-1", "fixed", dr::DefectFix{std::string(40, 'b'), false}}, {"d_2", "open", std::nullopt}};
    // Given with ignored_on_disk first and written with link_out first, so the order does not come
    // from the list.
    reply.leftOut = {dr::LeftOutKind::ignored_on_disk, dr::LeftOutKind::link_out};
    EXPECT_EQ(dr::write_applied_reply(reply),
              R"({"groupId":"grp_00000000000000000000000000000000","outcome":"applied","commit":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
              R"("shortCommit":"bbbbbbb","branch":"main","detail":" blocked by a conflict ","worktreeRemoved":true,)"
              R"("removeRefusal":"worktree_dirty","results":[{"defectId":"d-1","status":"fixed","fix":{"commitSha":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","uncommitted":false}},)"
              R"({"defectId":"d_2","status":"open"}],"leftOut":["link_out","ignored_on_disk"]})");
}

TEST(AgentReplies, OmittedFilesAreNotedInNameOrder) {
    // The files are emptied, not removed, and filesOmitted is put between "files" and "red", where
    // its name sorts.
    auto tests = *json::parse(R"({"control":{},"files":[{"path":"a","content":"x"}],"red":{}})");
    dr::note_omitted_files(tests);
    EXPECT_EQ(json::write(tests), R"({"control":{},"files":[],"filesOmitted":"size_budget","red":{}})");
    // Without files an empty list is added ahead of "red". A filesOmitted already there gets the
    // new value but keeps its place, so it stays last even though its name sorts before "red".
    auto bare = *json::parse(R"({"red":{},"filesOmitted":"earlier"})");
    dr::note_omitted_files(bare);
    EXPECT_EQ(json::write(bare), R"({"files":[],"red":{},"filesOmitted":"size_budget"})");
    // Null, an array and a string have no members to note anything in, and must come through
    // unchanged.
    for (const char* other : {"null", "[1]", "\"x\""}) {
        auto v = *json::parse(other);
        dr::note_omitted_files(v);
        EXPECT_EQ(json::write(v), other);
    }
}

TEST(CommandReplies, GoldenBytes) {
    auto r = sample_record();
    auto prepared = dr::prepared_resolution(r);
    // The record's id appears twice, as resolutionId and as worktreeId. The same text is expected
    // from the prepare reply and from the find reply, so the two must change together.
    const std::string prepared_text =
        R"({"resolutionId":"dres_a276ec2899083873ff6c7623a1dfa2bb","worktree":{"worktreeId":"dres_a276ec2899083873ff6c7623a1dfa2bb",)"
        R"("branch":"vorlan/fix-a276ec289908","baseCommit":"cccccccccccccccccccccccccccccccccccccccc"}})";
    EXPECT_EQ(dr::write_prepare_reply(prepared), prepared_text);
    EXPECT_EQ(dr::write_find_reply(prepared), prepared_text);
    // Finding nothing is a plain null, not an object with empty members.
    EXPECT_EQ(dr::write_find_reply(std::nullopt), "null");
    // 4294967295 is the largest 32-bit unsigned number; a count passed through a signed 32-bit
    // type would not come out as these digits.
    EXPECT_EQ(dr::write_diff_reply({{"src/a.c", 3, 0}, {"b", 0, 4294967295u}}, "diff --git\n", false),
              R"({"files":[{"path":"src/a.c","additions":3,"deletions":0},{"path":"b","additions":0,"deletions":4294967295}],"patch":"diff --git\n","truncated":false})");
    EXPECT_EQ(dr::write_keep_reply(true), R"({"kept":true})");
    EXPECT_EQ(dr::write_remove_reply(std::nullopt), R"({"status":"removed"})");
    // The optional reason decides the status: none means removed, any given one means refused and
    // is sent along.
    EXPECT_EQ(dr::write_remove_reply(std::string("worktree_dirty")), R"({"status":"refused","reason":"worktree_dirty"})");
    // Filled by position: true, 2 and false become uncommitted, ahead and broughtIn, so reordering
    // the fields would shift these values.
    dr::ResolutionFixStatus status{kGroup, r.resolutionId, r.branch, r.baseCommit, true, 2, false, {}};
    const std::string status_head =
        R"({"fixes":[{"groupId":"grp_00000000000000000000000000000000","resolutionId":"dres_a276ec2899083873ff6c7623a1dfa2bb",)"
        R"("branch":"vorlan/fix-a276ec289908","baseCommit":"cccccccccccccccccccccccccccccccccccccccc","uncommitted":true,"ahead":2,"broughtIn":false,)";
    // An empty leftOut is written as [] here, while the applied reply drops the member when it is
    // empty.
    EXPECT_EQ(dr::write_status_reply({status}), status_head + R"("leftOut":[]}]})");
    status.leftOut = {dr::LeftOutKind::ignored_on_disk};
    EXPECT_EQ(dr::write_status_reply({status}), status_head + R"("leftOut":["ignored_on_disk"]}]})");
    EXPECT_EQ(dr::write_status_reply({}), R"({"fixes":[]})");
    // A new file without content is sent with null, which keeps it distinct from a file whose
    // content is a string.
    EXPECT_EQ(dr::write_checkout_changes_reply(dr::CheckoutChangesReply{
                  std::string(40, 'd'), {"a.txt", "new.txt"}, "@@", {{"new.txt", std::nullopt}, {"n2", "x\n"}}, true}),
              R"({"head":"dddddddddddddddddddddddddddddddddddddddd","files":["a.txt","new.txt"],"patch":"@@",)"
              R"("newFiles":[{"path":"new.txt","content":null},{"path":"n2","content":"x\n"}],"truncated":true})");
    EXPECT_EQ(dr::write_checkout_changes_reply(std::nullopt), "null");
}

TEST(StoredRun, ReaderTable) {
    // Everything but run, without the braces, so that each row can add its own run or extra
    // members.
    const std::string six = R"("contractVersion":"zorva-local.defect-resolution-run.v1","accountRef":"a","deviceRef":"d",)"
                            R"("repositoryHandleId":"h","projectRef":"p")";
    auto outcome = [](const std::string& text) {
        auto r = dr::read_stored_run(text);
        return r ? std::string("ok") : r.error();
    };
    struct Case {
        const char* name;
        std::string text, expected;
    };
    // The run must be a string that holds JSON: "{}" in quotes passes, a bare object fails. Its
    // text is not looked into, so an empty run is read, and neither is the contract's name, since
    // "c" passes. An array gives the six strings in the order contractVersion, accountRef,
    // deviceRef, repositoryHandleId, projectRef, run. White space may follow the value, a second
    // value may not.
    const std::vector<Case> cases = {
        {"as written", "{" + six + R"(,"run":"{}"})", "ok"},
        {"run an object", "{" + six + R"(,"run":{}})", "invalid type: map, expected a string"},
        {"a seventh member", "{" + six + R"(,"run":"","x":""})", "unknown field `x`"},
        {"run twice", "{" + six + R"(,"run":"","run":""})", "duplicate field `run`"},
        {"no projectRef", R"({"contractVersion":"c","accountRef":"a","deviceRef":"d","repositoryHandleId":"h","run":""})",
         "missing field `projectRef`"},
        {"any order", R"({"run":"","projectRef":"p","repositoryHandleId":"h","deviceRef":"d","accountRef":"a","contractVersion":"c"})", "ok"},
        {"six strings", R"(["c","a","d","h","p",""])", "ok"},
        {"five strings", R"(["c","a","d","h","p"])", "invalid length 5"},
        {"a number among six", R"(["c","a","d","h","p",1])", "invalid type: integer `1`"},
        {"white space after", "{" + six + R"(,"run":""} )" "\n\t", "ok"},
        {"a second value after", "{" + six + R"(,"run":""} {})", "parse error"},
        {"a number", "5", "invalid type: integer `5`"},
        {"an empty run", "{" + six + R"(,"run":""})", "ok"},
    };
    for (const Case& c : cases) {
        std::string got = outcome(c.text);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
    // The run is nested as text, so its quotes are escaped when written: {"steps":[]} becomes
    // {\"steps\":[]}.
    dr::StoredRunV1 run{std::string(dr::kStoredRunContract), "a", "d", "h", "p", R"({"steps":[]})"};
    EXPECT_EQ(dr::write_stored_run(run), "{" + six + R"(,"run":"{\"steps\":[]}"})");
    // Reading back what was written must give an equal value, which catches a member that the
    // writer and the reader treat differently.
    EXPECT_EQ(*dr::read_stored_run(dr::write_stored_run(run)), run);
}

}  // namespace
