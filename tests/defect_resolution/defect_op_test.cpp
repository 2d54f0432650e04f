// The agent's defect operations through the command, over a prepared resolution (real git,
// the real record store) and the loopback control plane: what each operation sends, how a
// result report is judged before it is sent, the answer budget, and a record changed by
// another command while the control plane is asked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <thread>

#include "defect_resolution/command_fixture.hpp"
#include "zorva/control_plane/client.hpp"
#include "zorva/defect_resolution/defect_op.hpp"
#include "zorva/defect_resolution/manifest.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/git/command.hpp"

namespace {

using namespace defect_test;
using support::DefectAnswer;
// Each route serves three purposes in these tests: an answer is set for it, its requests are
// counted, and its last body is read back. An answer stays in force for a route until another one
// is set.
constexpr auto kList = support::kDefectsListRoute;
constexpr auto kGet = support::kDefectsGetRoute;
constexpr auto kResult = support::kDefectsResultRoute;
constexpr auto kDismiss = support::kDefectsDismissRoute;

// Accepted replies embed this text unchanged and are compared as whole strings, so its member
// order and its lack of spaces matter.
const std::string kRedAck = R"({"recorded":true,"defectId":"d-1","status":"red_confirmed"})";

// A get answer naming tests/red.test (through a projectRoot ending in "/") and
// tests/control.test, with the texts of FILES.
std::string defect_with_tests(const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The control names its test file directly, while the red test needs its projectRoot joined
    // on: "tests/" and "red.test" must become tests/red.test, without a doubled slash. The last
    // four closings end the red target, red, tests and the whole answer.
    base::json::Writer w;
    w.begin_object().member("defectId", "d-1").key("tests").begin_object();
    w.key("control").begin_object().key("target").begin_object().member("testFile", "tests/control.test").end_object().end_object();
    w.key("files").begin_array();
    for (const auto& [path, content] : files) w.begin_object().member("path", path).member("content", content).end_object();
    w.end_array();
    w.key("red").begin_object().key("target").begin_object().member("projectRoot", "tests/").member("testFile", "red.test");
    w.end_object().end_object().end_object().end_object();
    return std::move(w).take();
}

// Ties one prepared resolution to the command that acts on it. The member rec is a snapshot that
// supplies the id and the worktree path. What the command or a racing change has stored since is
// seen only through now(), so assertions about saved state go there.
struct OpWorld : CommandWorld {
    // Runs after the CommandWorld base is constructed, which is why the store and repository it
    // needs already exist.
    dr::DefectResolutionRecordV1 rec = prepared();

    fs::path wt() const { return rec.worktreePath; }
    // Git ends its output with a newline, so it is trimmed before the hash is compared with a
    // commitSha.
    std::string head() const { return std::string(base::trim_white_space(git(wt(), {"rev-parse", "HEAD"}))); }

    // The reply's text, or "rejected: " and the reason.
    std::string op(std::string_view operation, const std::string& window = "main") {
        // Operations are written as JSON text so that a test can send shapes a typed request
        // couldn't hold, such as an array for the operation's name. Text that doesn't parse fails
        // the test here instead of passing as a rejection by the command.
        auto parsed = base::json::parse(operation);
        EXPECT_TRUE(parsed) << operation;
        dr::DefectOpRequest request{rec.resolutionId, parsed ? *parsed : base::json::Value()};
        auto reply = run(dr::defect_op_command(context(), window, std::move(request)));
        return reply ? *reply : "rejected: " + reply.error();
    }
    // EXTRA is spliced in straight after the result's closing quote, so it has to bring its own
    // leading comma, as in ,"uncommitted":true.
    std::string report(std::string_view result, std::string_view extra = "") {
        return op(fmt::format(R"({{"operation":"report_defect_result","defectId":"d-1","result":"{}"{}}})", result, extra));
    }
    // Counts from the construction of the world and isn't reset by a new answer, so the expected
    // numbers within a test add up from step to step.
    std::size_t sent(std::string_view route) const { return cp.count("POST", route); }

    // Another command's change, stored the way its command stores it: the record read again
    // under the broker mutex and only the change applied.
    void store_change(const dr::RecordChange& change) {
        // The guard lives to the end of the function and so covers the save as well. A failed
        // ASSERT leaves only this helper, not the test that called it.
        auto guard = dr::lock_for_step(*broker.state, dr::LockMark::raw);
        ASSERT_TRUE(guard) << guard.error();
        auto saved = dr::save_defect_resolution_step(**guard, rec.resolutionId, change);
        ASSERT_TRUE(saved) << saved.error();
    }
    // Unlike store_change, this writes the whole record and discards whatever was stored since
    // RECORD was read. Tests use it to start a row or a round from a known state.
    void restore(const dr::DefectResolutionRecordV1& record) {
        auto guard = dr::lock_for_step(*broker.state, dr::LockMark::raw);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(dr::save_defect_resolution(records, record));
    }
    // With nothing stored under the id, a default record comes back, so an assertion fails on its
    // contents instead of reading an empty optional.
    dr::DefectResolutionRecordV1 now() { return stored(rec.resolutionId).value_or(dr::DefectResolutionRecordV1{}); }
};

// The message goes through the JSON writer because some messages contain quotation marks that must
// be escaped; the code is inserted as it is. The closing "recorded":null} is 16 characters long,
// which the budget test relies on when it swaps in a different recorded part.
std::string refusal(std::string_view code, std::string_view message) {
    return fmt::format(R"({{"refusal":{{"code":"{}","message":{}}},"recorded":null}})", code,
                       base::json::write(base::json::Value(std::string(message))));
}

// ---- The judgement of result reports ---------------------------------------------------------

TEST(DefectOpJudgement, ReportsAreJudgedAgainstTheDefectsTestsBeforeAnythingIsSent) {
    OpWorld w;
    const std::string unreadable = refusal(dr::kTestsUnreadableCode,
                                           "Vorlan couldn't read this defect's tests to check your report against them. "
                                           "Report it again in a moment.");
    // A get that fails in any way gives the refusal and sends nothing.
    for (DefectAnswer failed : {DefectAnswer::refuse("defect_gone", "Gone."), DefectAnswer::transport_failure(),
                                DefectAnswer::not_json(), DefectAnswer::oversized(control_plane::kDefectBodyLimit)}) {
        // Refusal, broken transport, unparsable text and an oversized body all end in the same
        // refusal, so the agent is told to try again whichever one happened.
        w.cp.defect_answer(kGet, failed);
        // An oversized body would flood the failure output, so only its first 40 characters are
        // shown.
        EXPECT_EQ(w.report("red_fails_on_base"), unreadable) << failed.body.substr(0, 40);
    }
    EXPECT_EQ(w.sent(kResult), 0u);

    // No usable test path: the report goes unverified and nothing is recorded.
    w.cp.defect_answer(kGet, DefectAnswer::ok(
                                 R"({"tests":{"red":{"target":{"testFile":"/etc/passwd"}},"control":{"target":{"testFile":"a/../b"}}}})"));
    // The red target is an absolute path and the control steps through "..", so neither can be
    // looked up inside the worktree. The report is still sent, and the reply's recorded part comes
    // from the control plane's acknowledgement, although no digest is stored.
    w.cp.defect_answer(kResult, DefectAnswer::ok(kRedAck));
    EXPECT_EQ(w.report("red_fails_on_base"), R"({"answer":)" + kRedAck + R"(,"recorded":{"defectId":"d-1","status":"red_confirmed"}})");
    EXPECT_EQ(w.sent(kResult), 1u);
    EXPECT_TRUE(w.now().redTests.empty());

    // From here the defect names two usable paths, so the reports that follow are really judged.
    w.cp.defect_answer(kGet, DefectAnswer::ok(defect_with_tests()));
    // Not shown: neither recorded nor supplied by the review.
    EXPECT_EQ(w.report("green_after_fix"),
              refusal("red_not_shown", "tests/control.test, tests/red.test hasn't been shown failing on the unfixed code in "
                                       "this worktree, so a fix can't be judged by it yet. Run the red test and its control "
                                       "on the unfixed code and report red_fails_on_base first."));
    // A change besides the tests, even committed, is no red report.
    const std::string base_head = w.head();
    // Once committed, src/fix.c leaves no trace in the working tree's status, so the refusal shows
    // that the comparison reaches back past HEAD. The head was saved beforehand because the reset
    // needs it; with the commit left in place, the red reports further down would be refused as
    // well.
    w.commit(w.wt(), "src/fix.c", "early fix\n");
    EXPECT_EQ(w.report("red_fails_on_base"),
              refusal("red_not_on_old_code", "red_fails_on_base is for the test failing on the old code, and this worktree "
                                             "has changes besides the tests. Undo them, run the red test, report, then fix."));
    w.git(w.wt(), {"reset", "-q", "--hard", base_head});
    // Still the one unverified report: neither refusal reached the result route.
    EXPECT_EQ(w.sent(kResult), 1u);

    // Accepted: the test paths and the agent's new untracked file recorded with their digests.
    CommandWorld::write(w.wt() / "tests/red.test", "assert broken\r\n");
    // The defect doesn't name this file. It is recorded because it is new and untracked, so a
    // helper the red test leans on is covered too.
    CommandWorld::write(w.wt() / "tests/helper.test", "helper\n");
    const std::string accepted = R"({"answer":)" + kRedAck + R"(,"recorded":{"defectId":"d-1","status":"red_confirmed"}})";
    ASSERT_EQ(w.report("red_fails_on_base"), accepted);
    // The control file was never created and is stored as "missing" instead of being left out. The
    // red test was written with \r\n but its digest equals that of the \n text, so a change of
    // line endings alone doesn't count as a changed test.
    const std::map<std::string, std::string> shown = {{"tests/control.test", "missing"},
                                                      {"tests/helper.test", dr::normalized_text_sha256("helper\n")},
                                                      {"tests/red.test", dr::normalized_text_sha256("assert broken\n")}};
    EXPECT_EQ(w.now().redTests, shown);
    EXPECT_EQ(w.sent(kResult), 2u);

    // Changed after red: no green, and no red again without the user's approval.
    CommandWorld::write(w.wt() / "tests/red.test", "assert weaker\n");
    // Only the start is compared, up to the name of the changed file; the rest of the message
    // isn't pinned here.
    const std::string changed_green = w.report("green_after_fix");
    EXPECT_TRUE(changed_green.starts_with(R"({"refusal":{"code":"red_test_changed","message":"tests/red.test changed after)"))
        << changed_green;
    const std::string unapproved = refusal(
        "red_test_changed_unapproved",
        "tests/red.test isn't the test that was shown failing. A corrected test needs the person's approval first: stop "
        "and tell them in plain words what is wrong with the test and what yours checks instead. Once they approve it in "
        "Vorlan Zorva, report red_fails_on_base for it again.");
    EXPECT_EQ(w.report("red_fails_on_base"), unapproved);
    EXPECT_EQ(w.sent(kResult), 2u);

    // The approval serves one accepted red report.
    w.store_change(dr::approve_corrected_test("d-1"));
    // Acceptance does two things to the record: it uses up the approval for d-1 and replaces the
    // red test's digest with that of the corrected text. The next edit, "weakest", therefore meets
    // the same refusal as the first one did.
    ASSERT_EQ(w.report("red_fails_on_base"), accepted);
    EXPECT_TRUE(w.now().correctedTestsApproved.empty());
    EXPECT_EQ(w.now().redTests.at("tests/red.test"), dr::normalized_text_sha256("assert weaker\n"));
    CommandWorld::write(w.wt() / "tests/red.test", "assert weakest\n");
    EXPECT_EQ(w.report("red_fails_on_base"), unapproved);

    // Back as shown, a committed fix reports green.
    CommandWorld::write(w.wt() / "tests/red.test", "assert weaker\n");
    // The file was just put back to "weaker", the text of the approved correction, and not to the
    // first "broken" one, because the latest accepted digest is what counts. The reply must then
    // name this new commit as the fix.
    const std::string fix = w.commit(w.wt(), "src/fix.c", "fixed\n");
    w.cp.defect_answer(kResult, DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"fixed"})"));
    EXPECT_EQ(w.report("green_after_fix"),
              R"({"answer":{"recorded":true,"defectId":"d-1","status":"fixed"},"recorded":{"defectId":"d-1","status":"fixed",)"
              R"("fix":{"commitSha":")" + fix + R"(","uncommitted":false}}})");
    // The four are the unverified report, the first red, the approved corrected red and this
    // green.
    EXPECT_EQ(w.sent(kResult), 4u);
}

// The red report's walk of the worktree and its git runs share the command's one git
// deadline: what was spent before the judgement (here while the control plane is slow to
// give the defect's tests) is not given again, and the report is refused at once.
TEST(DefectOpJudgement, TheRedReportIsJudgedWithinTheCommandsGitDeadline) {
    OpWorld w;
    w.write(w.wt() / "tests/red.test", "assert broken\n");
    DefectAnswer slow = DefectAnswer::ok(defect_with_tests());
    // The delay of 1500 ms is longer than the 1000 ms deadline set below, so the whole allowance
    // is gone before the judgement's first look at the worktree.
    slow.delay = std::chrono::milliseconds(1500);
    w.cp.defect_answer(kGet, slow);
    w.cp.defect_answer(kResult, DefectAnswer::ok(kRedAck));
    // The deadline is a setting outside this world, so the usual value is kept and put back right
    // after the report. The second report and later tests would otherwise run under the short one.
    const auto usual = zorva::git::git_run_deadline();
    zorva::git::use_git_run_deadline(std::chrono::milliseconds(1000));
    const std::string answer = w.report("red_fails_on_base");
    zorva::git::use_git_run_deadline(usual);
    // The worktree holds nothing but the test, yet the code is the one for other changes: when the
    // walk can't finish, the report isn't given the benefit of the doubt.
    EXPECT_TRUE(answer.starts_with(R"({"refusal":{"code":"red_not_on_old_code")")) << answer;
    EXPECT_EQ(w.sent(kResult), 0u);
    // With the time it needs the same report goes through.
    w.cp.defect_answer(kGet, DefectAnswer::ok(defect_with_tests()));
    EXPECT_TRUE(w.report("red_fails_on_base").starts_with(R"({"answer":)"));
}

// The control plane's reply decides whether the record changes. Each row starts from the same
// record, which has no red tests and one approval for d-1, so a save shows in both members at
// once: the digests appear and the approval is gone.
TEST(DefectOpJudgement, AnAcceptedRedReportIsSavedOnlyWhenTheControlPlaneAcknowledgesIt) {
    OpWorld w;
    w.cp.defect_answer(kGet, DefectAnswer::ok(defect_with_tests()));
    CommandWorld::write(w.wt() / "tests/red.test", "assert broken\n");
    w.store_change(dr::approve_corrected_test("d-1"));
    const auto before = w.now();
    struct Row {
        DefectAnswer answer;
        bool saved;
    };
    // An acknowledgement is recognised by its shape: a boolean recorded and a status without
    // spaces. The string "true" doesn't pass. The value itself may be false, as in the last row,
    // where the control plane answers that the defect is already red, and the digests are saved
    // all the same.
    const Row rows[] = {
        {DefectAnswer::ok(R"({"ok":true})"), false},
        {DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"has space"})"), false},
        {DefectAnswer::ok(R"({"recorded":"true","defectId":"d-1","status":"ok"})"), false},
        {DefectAnswer::refuse("defect_closed", "Closed."), false},
        {DefectAnswer::ok(R"({"recorded":false,"defectId":"d-1","status":"already_red"})"), true},
    };
    for (const Row& row : rows) {
        // Without this, a row that saved would leave its digests behind for the next one.
        w.restore(before);
        w.cp.defect_answer(kResult, row.answer);
        const std::string reply = w.report("red_fails_on_base");
        EXPECT_EQ(!w.now().redTests.empty(), row.saved) << row.answer.body << " -> " << reply;
        // The approval is spent only together with the save, so an unacknowledged report leaves it
        // available for another attempt.
        EXPECT_EQ(w.now().correctedTestsApproved.empty(), row.saved) << row.answer.body;
        if (!row.saved) {
            // Compares the whole record, so a change to a member these rows don't name would show
            // too.
            EXPECT_EQ(w.now(), before) << row.answer.body;
        } else {
            EXPECT_EQ(w.now().updatedAt, before.updatedAt);  // only the two members change
        }
    }
    // The last row left the red test recorded and the approval spent. Reporting the same unchanged
    // file again needs no new approval and is answered as before.
    EXPECT_EQ(w.report("red_fails_on_base").substr(0, 30), R"({"answer":{"recorded":false,"d)");
}

// ---- The operations ----------------------------------------------------------------------------

TEST(DefectOps, EachOperationIsReadStrictlyAndSendsExactlyItsBody) {
    OpWorld w;
    // The session covers d-1 and d-2, so x-9 must vanish from the answer, while members beside the
    // list, here next, are passed on.
    w.cp.defect_answer(kList, DefectAnswer::ok(R"({"defects":[{"defectId":"d-1"},{"defectId":"x-9"},{"defectId":"d-2"}],"next":"g"})"));
    w.cp.defect_answer(kResult, DefectAnswer::ok(R"({"recorded":true,"defectId":"d-1","status":"fixed"})"));
    // With recorded false, a dismissal still returns its answer, but the reply's own recorded part
    // stays null.
    w.cp.defect_answer(kDismiss, DefectAnswer::ok(R"({"recorded":false,"defectId":"d-1","status":"open"})"));
    const std::string head = w.head();
    // Blank and also longer than a note may be, to go with the short blank note among the rows.
    const std::string spaces(4000, ' ');
    std::string emojis;
    // One thousand of these are 4000 bytes but 2000 UTF-16 units, exactly the limit for a note.
    // Counting bytes would refuse them, and counting code points would let the extra "n" through;
    // only counting UTF-16 units gives the two results expected below.
    for (int i = 0; i < 1000; ++i) emojis += "\xF0\x9F\x90\x9B";  // U+1F41B, two UTF-16 units
    // Writes the note as a JSON string, so the tab and the wide space reach the command as valid
    // JSON and are refused for being blank, not for bad syntax.
    auto dismiss = [](std::string_view note) {
        return fmt::format(R"({{"operation":"dismiss_defect","defectId":"d-1","reason":"duplicate","note":{}}})",
                           base::json::write(base::json::Value(std::string(note))));
    };
    const std::string invalid = "rejected: local_session_tirzo_request_invalid";
    // An id outside the session gets a refusal with a message the agent can act on, whereas a
    // malformed request is rejected with a bare code.
    const std::string out_of_scope = refusal("defect_out_of_scope", "This session resolves d-1, d-2 only. Work on those defects.");
    const std::string dismissed = R"({"answer":{"recorded":false,"defectId":"d-1","status":"open"},"recorded":null})";
    struct Row {
        std::string operation;
        std::string reply;               // the whole reply, or its start when it ends in "..."
        // Left empty for a request that must not be sent. All four counts then have to stay as
        // they were, the judgement's get included.
        std::string_view route = {};     // where it is sent, if anywhere
        std::string body = {};           // what is sent there
    };
    // Members are checked per operation: a defectId on list_defects or a note on get_defect makes
    // the request invalid, and a null isn't taken as an absent member. Ids are first checked for
    // form, so 65 characters or a dot are invalid, and then for scope, where case matters: D-1 is
    // out of scope although d-1 is in it. Wherever a body is sent, the operation member is gone
    // from it.
    const std::vector<Row> rows = {
        {R"({"operation":"list_defects"})", R"({"answer":{"defects":[{"defectId":"d-1"},{"defectId":"d-2"}],"next":"g"},"recorded":null})",
         kList, R"({"repository":"vorlan/widget"})"},
        {R"({"operation":"list_defects","defectId":"d-1"})", invalid},
        {R"({"operation":"List_defects"})", invalid},
        {R"({"operation":"list_defects "})", invalid},
        {R"({"operation":["list_defects"]})", invalid},
        {R"({"defectId":"d-1"})", invalid},
        {R"({"operation":"get_defect","defectId":"d-1"})", R"({"answer":{"ok":true},"recorded":null})", kGet,
         R"({"defectId":"d-1"})"},
        {R"({"operation":"get_defect","defectId":"d-1","note":"x"})", invalid},
        {R"({"operation":"get_defect","defectId":")" + std::string(65, 'd') + R"("})", invalid},
        {R"({"operation":"get_defect","defectId":"d.1"})", invalid},
        {R"({"operation":"get_defect","defectId":"d-9"})", out_of_scope},
        {R"({"operation":"get_defect","defectId":"D-1"})", out_of_scope},
        {R"({"operation":"dismiss_defect","defectId":"d-1","reason":"duplicate"})", dismissed, kDismiss,
         R"({"defectId":"d-1","reason":"duplicate"})"},
        {dismiss(std::string(2000, 'n')), dismissed, kDismiss,
         R"({"defectId":"d-1","reason":"duplicate","note":")" + std::string(2000, 'n') + R"("})"},
        {dismiss(std::string(2001, 'n')), invalid},
        {dismiss(emojis), dismissed, kDismiss, R"({"defectId":"d-1","reason":"duplicate","note":")" + emojis + R"("})"},
        {dismiss(emojis + "n"), invalid},
        {dismiss(" \t\u3000 "), invalid},
        {dismiss(spaces), invalid},
        {R"({"operation":"dismiss_defect","defectId":"d-1","reason":"duplicate","note":null})", invalid},
        {R"({"operation":"dismiss_defect","defectId":"d-1","reason":"wontfix"})", invalid},
        {R"({"operation":"dismiss_defect","defectId":"d-9","reason":"duplicate"})", out_of_scope},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","uncommitted":false})", invalid},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base","uncommitted":true})", invalid},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","detail":null})", invalid},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","uncommitted":true})",
         refusal("uncommitted_without_checkout_changes",
                 "uncommitted: true is only for the user's own uncommitted changes in their checkout, and their checkout "
                 "has none. Your fix is in this worktree: report green_after_fix without uncommitted. Vorlan keeps your "
                 "change on this worktree's branch and applies it when the user chooses \"Apply to my checkout\".")},
        {R"({"operation":"report_defect_result","defectId":"d-9","result":"green_after_fix"})", out_of_scope},
        // The review supplies no tests (the get answers {"ok":true}): sent unverified.
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","detail":" ran it "})",
         R"({"answer":{"recorded":true,"defectId":"d-1","status":"fixed"},"recorded":{"defectId":"d-1","status":"fixed","fix":{"commitSha":")" +
             head + R"(","uncommitted":false}}})",
         kResult, R"({"commitSha":")" + head + R"(","defectId":"d-1","detail":" ran it ","result":"green_after_fix"})"},
    };
    for (const Row& row : rows) {
        std::map<std::string_view, std::size_t> before;
        // Counts are taken afresh for each row because they keep growing over the whole table.
        for (auto route : {kList, kGet, kResult, kDismiss}) before[route] = w.sent(route);
        const std::string reply = w.op(row.operation);
        EXPECT_EQ(reply, row.reply) << row.operation.substr(0, 120);
        for (auto route : {kList, kGet, kResult, kDismiss}) {
            // A report's judgement asks for the defect first.
            std::size_t expected = before[route] + (route == row.route ? 1 : 0);
            // For the green report that is sent, the get count rises by one as well. The row with
            // uncommitted true has no route, so its refusal has to come before the defect is asked
            // for.
            if (route == kGet && row.route == kResult) ++expected;
            EXPECT_EQ(w.sent(route), expected) << route << " for " << row.operation.substr(0, 120);
        }
        if (!row.route.empty()) {
            EXPECT_EQ(w.cp.bodies("POST", row.route).back(), row.body) << row.operation.substr(0, 120);
        }
    }

    // With the user's own change in the checkout, uncommitted is sent.
    w.commit(w.world().checkout(), "src/user.c", "one\n");
    CommandWorld::write(w.world().checkout() / "src/user.c", "two\n");
    EXPECT_EQ(w.report("green_after_fix", R"(,"uncommitted":true)"),
              R"({"answer":{"recorded":true,"defectId":"d-1","status":"fixed"},"recorded":{"defectId":"d-1","status":"fixed","fix":{"commitSha":")" +
                  head + R"(","uncommitted":true}}})");
    EXPECT_EQ(w.cp.bodies("POST", kResult).back(),
              R"({"commitSha":")" + head + R"(","defectId":"d-1","result":"green_after_fix","uncommitted":true})");

    // Only the main window speaks for the agent; a control-plane refusal comes back as one.
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})", "settings"), "rejected: local_session_tirzo_not_allowed");
    // The control plane's own code and message are passed on in the usual refusal form. Failures
    // that carry no such message become a rejection, unlike in the judgement, where a failed get
    // gives a refusal.
    w.cp.defect_answer(kList, DefectAnswer::refuse("review_closed", "The review is closed."));
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})"), refusal("review_closed", "The review is closed."));
    for (DefectAnswer failed : {DefectAnswer::transport_failure(), DefectAnswer::oversized(control_plane::kDefectBodyLimit),
                                DefectAnswer::not_json()}) {
        w.cp.defect_answer(kList, failed);
        EXPECT_EQ(w.op(R"({"operation":"list_defects"})"), "rejected: defect_resolution_unavailable");
    }
    // Here defects is an object, so there is no list to filter by scope, and the reply is the
    // refusal also used for an answer over the budget.
    w.cp.defect_answer(kList, DefectAnswer::ok(R"({"defects":{}})"));
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})"),
              refusal("defect_answer_too_large",
                      "This defect's details are too large to read here. Use list_defects and its guidance instead."));
    EXPECT_TRUE(w.now().redTests.empty());  // no test paths were supplied: nothing recorded
}

TEST(DefectOps, TheListSendsTheReviewOnlyWhenTheRecordHoldsOneAndTheSessionMustBeTheContexts) {
    OpWorld w;
    auto with_review = w.request(2);
    // The earlier list body held only the repository; with a review id in the record, reviewId is
    // added to it.
    with_review.reviewId = "job_" + std::string(32, 'a');
    ASSERT_TRUE(w.prepare(with_review));
    // Points the world at the second resolution; op() would otherwise go on using the first one's
    // id.
    w.rec = *w.stored(w.id_of(2));
    w.cp.defect_answer(kList, DefectAnswer::ok(R"({"defects":[]})"));
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})"), R"({"answer":{"defects":[]},"recorded":null})");
    EXPECT_EQ(w.cp.bodies("POST", kList).back(), R"({"repository":"vorlan/widget","reviewId":"job_)" + std::string(32, 'a') + R"("})");

    // A session for another device and no session at all have different codes. Neither reaches the
    // control plane, so the count below stays at the one successful list.
    w.session->device_id = "device-2";
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})"), "rejected: defect_resolution_context_unavailable");
    w.session.reset();
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})"), "rejected: defect_resolution_unavailable");
    EXPECT_EQ(w.sent(kList), 1u);

    // The worktree comes first: on another branch nothing else is looked at.
    w.git(w.wt(), {"checkout", "-q", "-b", "elsewhere"});
    EXPECT_EQ(w.op(R"({"operation":"no_such"})"), "rejected: local_session_tirzo_worktree_unavailable");
}

TEST(DefectOps, AReportOnASha256HeadIsInvalidWhileTheListStillWorks) {
    OpWorld w;
    const fs::path other = w.world().sandbox().root() / "sha256-worktree";
    fs::create_directories(other);
    // The new repository takes the record's branch name so that the worktree check still passes
    // and the length of the hash is the only thing that differs. SHA-256 commits have 64 hex
    // digits where SHA-1 has 40.
    w.git(other, {"init", "-q", "--object-format=sha256", "-b", w.rec.branch});
    w.git(other, {"config", "user.name", "T"});
    w.git(other, {"config", "user.email", "t@example.test"});
    w.commit(other, "README", "sha256\n");
    ASSERT_EQ(w.head().size(), 40u);
    auto moved = w.rec;
    moved.worktreePath = other.string();
    // Both copies must move: the command reads the stored record, while wt() and head() read the
    // snapshot.
    w.restore(moved);
    w.rec = moved;
    ASSERT_EQ(w.head().size(), 64u);
    w.cp.defect_answer(kList, DefectAnswer::ok(R"({"defects":[]})"));
    EXPECT_EQ(w.report("green_after_fix"), "rejected: local_session_tirzo_request_invalid");
    EXPECT_EQ(w.op(R"({"operation":"list_defects"})"), R"({"answer":{"defects":[]},"recorded":null})");
    // The report is turned down before its judgement asks for the defect. The list carries no
    // commit, so the hash doesn't matter to it.
    EXPECT_EQ(w.sent(kGet) + w.sent(kResult), 0u);
}

// ---- The answer budget ------------------------------------------------------------------------------

// BODY with "pad" of the length that makes it SIZE bytes of compact JSON.
std::string padded(std::string_view before_pad, std::string_view after_pad, std::size_t size) {
    // SIZE has to be at least the length of the two parts, since the subtraction is unsigned and
    // would wrap. With parts of 10 and 4 characters and a size of 20, six "p" are inserted.
    const std::size_t bare = std::string(before_pad).size() + after_pad.size();
    return std::string(before_pad) + std::string(size - bare, 'p') + std::string(after_pad);
}

TEST(DefectOpAnswers, TheAnswerIsBroughtWithinItsBudgetInTheOrderGiven) {
    OpWorld w;
    const std::string too_large = refusal(
        "defect_answer_too_large", "This defect's details are too large to read here. Use list_defects and its guidance instead.");
    // Exactly the budget is allowed, and one byte more is refused.
    for (std::size_t size : {dr::kAnswerBudget, dr::kAnswerBudget + 1}) {
        const std::string list = padded(R"({"defects":[{"defectId":"d-1","pad":")", R"("}]})", size);
        ASSERT_EQ(list.size(), size);
        // A defect of another resolution leaves before the answer is measured.
        const std::string sent = list.substr(0, 12) + R"({"defectId":"x-1"},)" + list.substr(12);
        w.cp.defect_answer(kList, DefectAnswer::ok(sent));
        EXPECT_EQ(w.op(R"({"operation":"list_defects"})"),
                  size == dr::kAnswerBudget ? R"({"answer":)" + list + R"(,"recorded":null})" : too_large)
            << size;
        const std::string result = padded(R"({"recorded":true,"defectId":"d-1","status":"fixed","pad":")", R"("})", size);
        w.cp.defect_answer(kResult, DefectAnswer::ok(result));
        const std::string reported = w.report("green_after_fix");
        const std::string recorded = fmt::format(R"("recorded":{{"defectId":"d-1","status":"fixed","fix":{{"commitSha":"{}","uncommitted":false}}}}}})", w.head());
        // Over the budget, a report's answer is replaced by the refusal but its recorded part
        // remains, because the control plane has accepted the result and the agent must learn
        // that. Cutting 16 characters removes "recorded":null} and leaves the comma for the real
        // part.
        EXPECT_EQ(reported, size == dr::kAnswerBudget ? R"({"answer":)" + result + "," + recorded
                                                      : too_large.substr(0, too_large.size() - 16) + recorded)
            << size;
    }

    // Each of the answers below carries two of these, which together are over the budget.
    const std::string big(40'000, 'c');
    // Files emptied first, in the defect's tests and in each related manifestation's.
    const std::string files = R"({"defectId":"d-1","relatedManifestations":[{"tests":{"files":[{"content":")" + big +
                              R"(","path":"a"}]}}],"tests":{"files":[{"content":")" + big + R"(","path":"b"}],"red":{}}})";
    w.cp.defect_answer(kGet, DefectAnswer::ok(files));
    // Emptying the files is enough here, so the related manifestation stays, and so does red. The
    // filesOmitted mark follows each emptied list, telling the agent that files existed but were
    // left out.
    EXPECT_EQ(w.op(R"({"operation":"get_defect","defectId":"d-1"})"),
              R"({"answer":{"defectId":"d-1","relatedManifestations":[{"tests":{"files":[],"filesOmitted":"size_budget"}}],)"
              R"("tests":{"files":[],"filesOmitted":"size_budget","red":{}}},"recorded":null})");
    // Then the related manifestations.
    const std::string related = R"({"defectId":"d-1","relatedManifestations":[{"summary":")" + big + R"("},{"summary":")" +
                                big + R"("}],"tests":{"files":[]}})";
    w.cp.defect_answer(kGet, DefectAnswer::ok(related));
    // The files were empty from the start, so the first step saves nothing, though it still leaves
    // its mark. The related manifestations then go as a whole, with no mark of their own.
    EXPECT_EQ(w.op(R"({"operation":"get_defect","defectId":"d-1"})"),
              R"({"answer":{"defectId":"d-1","relatedManifestations":[],"tests":{"files":[],"filesOmitted":"size_budget"}},"recorded":null})");
    // Too large even so.
    w.cp.defect_answer(kGet, DefectAnswer::ok(R"({"defectId":"d-1","summary":")" + big + big + R"("})"));
    EXPECT_EQ(w.op(R"({"operation":"get_defect","defectId":"d-1"})"), too_large);
}

// ---- A record changed while the control plane is asked -----------------------------------------------

TEST(DefectOpChanges, AChangeDuringTheJudgementSendsNothingAndOneDuringThePostSavesNothing) {
    OpWorld w;
    w.cp.defect_answer(kGet, DefectAnswer::ok(defect_with_tests()));
    w.cp.defect_answer(kResult, DefectAnswer::ok(kRedAck));
    CommandWorld::write(w.wt() / "tests/red.test", "assert broken\n");

    // During the judgement's get: nothing is posted.
    w.cp.on_request("POST", kGet, [&](const support::FakeRequest&) { w.store_change(dr::approve_corrected_test("d-2")); });
    EXPECT_EQ(w.report("red_fails_on_base"), "rejected: defect_resolution_changed");
    EXPECT_EQ(w.sent(kResult), 0u);
    EXPECT_EQ(w.now().correctedTestsApproved, std::set<std::string>{"d-2"});
    // ... also for the get operation itself, whose answer is then not delivered.
    w.cp.on_request("POST", kGet, [&](const support::FakeRequest&) { w.store_change(dr::approve_corrected_test("d-1")); });
    EXPECT_EQ(w.op(R"({"operation":"get_defect","defectId":"d-1"})"), "rejected: defect_resolution_changed");
    // Without a hook the next judgement passes, so the change can come during the post.
    w.cp.on_request("POST", kGet, nullptr);

    // During the post: the control plane has it, the record keeps the other command's change only.
    w.rec = w.now();
    w.cp.on_request("POST", kResult, [&](const support::FakeRequest&) { w.store_change(dr::add_left_out({dr::LeftOutKind::link_out})); });
    // The rejection doesn't undo the post, as the count of one shows. What is withheld is the
    // save: digests judged against the earlier record aren't written over a changed one.
    EXPECT_EQ(w.report("red_fails_on_base"), "rejected: defect_resolution_changed");
    EXPECT_EQ(w.sent(kResult), 1u);
    EXPECT_TRUE(w.now().redTests.empty());
    EXPECT_EQ(w.now().leftOut.size(), 1u);
}

TEST(DefectOpChanges, AnApprovalRacingAnAcceptedRedReportKeepsBoth) {
    OpWorld w;
    w.cp.defect_answer(kGet, DefectAnswer::ok(defect_with_tests()));
    w.cp.defect_answer(kResult, DefectAnswer::ok(kRedAck));
    CommandWorld::write(w.wt() / "tests/red.test", "assert broken\n");
    const auto first = w.now();
    // The fixed seed repeats the same delays on each run, though the scheduling of the threads
    // still varies.
    std::mt19937 random(41);
    int accepted = 0, rejected = 0;
    for (int round = 0; round < 8; ++round) {
        // Removes the approval and the digests of the round before; left in place, they would
        // satisfy the checks by themselves.
        w.restore(first);
        // Between 0 and 119 ms, so that the approval may land before the report, in the middle of
        // it or after it.
        const auto delay = std::chrono::milliseconds(random() % 120);
        std::thread approver([&] {
            std::this_thread::sleep_for(delay);
            w.store_change(dr::approve_corrected_test("d-2"));
        });
        const std::string reply = w.report("red_fails_on_base");
        // Joined before the record is read, so the approval has been stored whichever side came
        // first. The thread also refers to this round's delay, which must outlive it.
        approver.join();
        const auto after = w.now();
        EXPECT_TRUE(after.correctedTestsApproved.contains("d-2")) << round;
        if (reply == "rejected: defect_resolution_changed") {
            ++rejected;
            // A rejected report leaves no digests, even when the change came after its post.
            EXPECT_TRUE(after.redTests.empty()) << round;
        } else {
            ++accepted;
            EXPECT_TRUE(reply.starts_with(R"({"answer":)")) << reply;
            // The two entries are the red test and the control, which is recorded as missing.
            // Their presence beside d-2 shows that neither writer put back an old copy of the
            // record.
            EXPECT_EQ(after.redTests.size(), 2u) << round;
        }
    }
    // Timing decides how the rounds divide, so no minimum is asked of either outcome.
    EXPECT_EQ(accepted + rejected, 8);
}

}  // namespace
