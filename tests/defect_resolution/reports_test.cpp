// The agent's operations read against the record, the red-before-green judgement, the
// defect answers' budget and tests, and the digest every comparison uses.
#include <gtest/gtest.h>

#include "defect_resolution/defect_test_util.hpp"
#include "zorva/defect_resolution/manifest.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/reports.hpp"

namespace {

using namespace defect_test;
namespace json = base::json;

// Flattens the three outcomes of a parse into one string, so a table row needs a single
// comparison. A refusal shows its code but not its message. An accepted operation shows its route
// path and its body as json::write prints it, so key order is part of what a row pins.
std::string parsed_text(const dr::ParsedDefectOperation& parsed) {
    if (std::holds_alternative<dr::InvalidOperation>(parsed)) return "invalid";
    if (const auto* refusal = std::get_if<dr::AgentRefusal>(&parsed)) return "refused " + refusal->code;
    // std::get throws when the variant holds something else, so an outcome added later must get
    // its own branch above this line.
    const auto& op = std::get<dr::DefectOperation>(parsed);
    return std::string(dr::defect_route_path(op.route)) + " " + json::write(op.body);
}

// Sends operation JSON through json::parse and then parse_defect_result_op, against a sample
// record whose defects are d-1 and d_2. "invalid" stands for a badly formed operation, "refused"
// for a well formed one that this session may not perform.
TEST(DefectOperations, ParseTable) {
    // Forty characters pass as a commit id and end up as commitSha in the result bodies. The row
    // that overrides the head with sixty-four is invalid.
    const std::string head(40, 'e');
    auto r = sample_record();
    // The last two fields have defaults, so a row names them just when it departs from a dirty
    // checkout or the usual head. An empty head_override means "use head", which is why a row
    // can't exercise an empty head.
    struct Case {
        std::string op;
        std::string expected;
        bool checkout_changes = true;
        std::string head_override = "";
    };
    // Neighbouring rows differ in one point to separate the rules. A 65-character id is invalid by
    // shape, while d-9 is well formed but out of scope. The d-9 row with the head "not a commit"
    // still answers out of scope, so scope is decided before the head is judged. The uncommitted
    // member is accepted as a literal true beside green_after_fix; false, null, or true beside
    // red_fails_on_base make the operation invalid.
    const std::vector<Case> cases = {
        {R"({"operation":"list_defects"})", R"(/defects/list {"repository":"vorlan/widget","reviewId":"job_ffffffffffffffffffffffffffffffff"})"},
        {R"({"operation":"list_defects","x":1})", "invalid"},
        {R"({"operation":"get_defect","defectId":"d-1"})", R"(/defects/get {"defectId":"d-1"})"},
        {R"({"operation":"get_defect","defectId":")" + std::string(65, 'd') + R"("})", "invalid"},
        {R"({"operation":"get_defect","defectId":"d-9"})", "refused defect_out_of_scope"},
        {R"({"operation":"get_defect"})", "invalid"},
        {R"({"operation":"Get_defect","defectId":"d-1"})", "invalid"},
        {R"({"defectId":"d-1"})", "invalid"},
        {R"([{"operation":"list_defects"}])", "invalid"},
        {R"({"operation":"dismiss_defect","defectId":"d-1","reason":"duplicate","note":" same as d_2 "})",
         R"(/defects/dismiss {"defectId":"d-1","reason":"duplicate","note":" same as d_2 "})"},
        {R"({"operation":"dismiss_defect","defectId":"d-1","reason":"duplicate","note":"  "})", "invalid"},
        {R"({"operation":"dismiss_defect","defectId":"d-1","reason":"wontfix"})", "invalid"},
        {R"({"operation":"dismiss_defect","defectId":"d-9","reason":"not_applicable"})", "refused defect_out_of_scope"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base"})",
         R"(/defects/result {"commitSha":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","defectId":"d-1","result":"red_fails_on_base"})"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","detail":"d","uncommitted":true})",
         R"(/defects/result {"commitSha":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","defectId":"d-1","detail":"d","result":"green_after_fix","uncommitted":true})"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","note":"x"})", "invalid"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base","uncommitted":true})", "invalid"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","uncommitted":false})", "invalid"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","uncommitted":null})", "invalid"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","uncommitted":true})",
         "refused uncommitted_without_checkout_changes", false},
        {R"({"operation":"report_defect_result","defectId":"d-9","result":"green_after_fix"})", "refused defect_out_of_scope",
         true, "not a commit"},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix"})", "invalid", true,
         std::string(64, 'e')},
        {R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix","detail":7})", "invalid"},
    };
    for (const Case& c : cases) {
        auto op = json::parse(c.op);
        // The assertion ends the test here, because the next statement dereferences op and a
        // mistyped row would have no value to read.
        ASSERT_TRUE(op) << c.op;
        EXPECT_EQ(parsed_text(dr::parse_defect_result_op(r, *op, c.head_override.empty() ? head : c.head_override,
                                                         c.checkout_changes)),
                  c.expected)
            << c.op;
    }
    // Without a review id the list body leaves the key out altogether; it doesn't send null.
    r.reviewId.reset();
    EXPECT_EQ(parsed_text(dr::parse_defect_result_op(r, *json::parse(R"({"operation":"list_defects"})"), head, false)),
              R"(/defects/list {"repository":"vorlan/widget"})");
    EXPECT_EQ(dr::defect_out_of_scope_text(r).message, "This session resolves d-1, d_2 only. Work on those defects.");
    // The boolean true counts and the string "true" doesn't, so a quoted flag reads as false.
    EXPECT_TRUE(dr::read_uncommitted_flag(*json::parse(R"({"uncommitted":true})")));
    EXPECT_FALSE(dr::read_uncommitted_flag(*json::parse(R"({"uncommitted":"true"})")));
}

// Judges a report by comparing two maps from test path to digest: those recorded when the tests
// were shown failing, and those of the worktree now. Each outcome is reduced to a short string:
// the refusal code with the paths it names, or "pass" with the map to be recorded.
TEST(DefectOperations, RedGreenJudgementTable) {
    // Both digests have the length of a SHA-256 in hex but repeat one character, so the first
    // character is enough to tell them apart in the expected text.
    const std::string a(64, 'a'), b(64, 'b');
    using M = dr::DigestMap;
    using R = dr::ResultToken;
    // shown, current, approved and only_tests are passed to check_red_report in this order.
    // only_tests false means the worktree has changes besides the tests.
    struct Case {
        const char* name;
        R result;
        M shown, current;
        bool approved, only_tests;
        std::string expected;
    };
    // Green compares path by path: when t/a and t/b swap digests, both are reported although the
    // set of digests is the same. The text "missing" compares like any digest, so a test absent
    // both times passes. Approval doesn't help green, as the row with the vanished test shows. For
    // red, foreign changes are checked before changed tests, and an approved change replaces the
    // recorded digest, giving t/a=b.
    const std::vector<Case> cases = {
        {"green, all shown and unchanged", R::green_after_fix, {{"t/a", a}}, {{"t/a", a}}, false, false, "pass"},
        {"green, one never shown", R::green_after_fix, {{"t/a", a}}, {{"t/a", a}, {"t/c", a}, {"t/b", b}}, false, false,
         "red_not_shown: t/b, t/c"},
        {"green, a shown test changed", R::green_after_fix, {{"t/a", a}, {"t/b", b}}, {{"t/a", b}, {"t/b", a}}, false,
         false, "red_test_changed: t/a, t/b"},
        {"green, a shown test gone", R::green_after_fix, {{"t/a", a}}, {{"t/a", "missing"}}, true, true,
         "red_test_changed: t/a"},
        {"green, missing shown as missing", R::green_after_fix, {{"t/a", "missing"}}, {{"t/a", "missing"}}, false, false,
         "pass"},
        {"red with other changes beats a changed test", R::red_fails_on_base, {{"t/a", a}}, {{"t/a", b}}, false, false,
         "red_not_on_old_code"},
        {"red, changed and unapproved", R::red_fails_on_base, {{"t/a", a}}, {{"t/a", b}}, false, true,
         "red_test_changed_unapproved: t/a"},
        {"red, changed and approved", R::red_fails_on_base, {{"t/a", a}}, {{"t/a", b}}, true, true, "pass {t/a=b}"},
        {"red, first report", R::red_fails_on_base, {}, {{"t/a", a}, {"u/new", "missing"}}, false, true,
         "pass {t/a=a,u/new=missing}"},
        {"red, nothing to digest", R::red_fails_on_base, {}, {}, false, true, "pass {}"},
    };
    for (const Case& c : cases) {
        auto outcome = dr::check_red_report(c.result, c.shown, c.current, c.approved, c.only_tests);
        std::string got;
        if (const auto* refusal = std::get_if<dr::AgentRefusal>(&outcome)) {
            got = refusal->code;
            // The paths open the message, so cutting at the first words after them leaves the
            // list: "a hasn't been shown..." cut at " has" gives "a". If the wording changes and
            // find returns npos, substr keeps the whole message and the row fails showing it.
            auto cut = refusal->message.find(c.result == R::green_after_fix ? " has" : " isn't");
            // red_test_changed also comes from a green report but is worded differently, so it
            // needs its own cut. red_not_on_old_code names no path, and its code stands alone.
            if (refusal->code == "red_test_changed") cut = refusal->message.find(" changed after");
            if (refusal->code != "red_not_on_old_code") got += ": " + refusal->message.substr(0, cut);
        } else {
            const auto& pass = std::get<dr::RedCheckPass>(outcome);
            got = "pass";
            // A green pass carries no record and prints plain "pass". A red pass carries one even
            // when it is empty, which prints "pass {}"; the braces keep these two cases apart.
            if (pass.record) {
                got += " {";
                for (const auto& [path, digest] : *pass.record)
                    got += (got.back() == '{' ? "" : ",") + path + "=" + (digest == "missing" ? digest : digest.substr(0, 1));
                got += "}";
            }
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Fetches the full refusal text with approval fixed at false. A report that passes makes
    // std::get throw, which fails the test.
    auto message = [&](R result, M shown, M current, bool only) {
        return std::get<dr::AgentRefusal>(dr::check_red_report(result, shown, current, false, only)).message;
    };
    // The table cuts the messages short, so the complete wording is pinned here and below for two
    // refusals.
    EXPECT_EQ(message(R::green_after_fix, {}, {{"a", a}}, false),
              "a hasn't been shown failing on the unfixed code in this worktree, so a fix can't be judged by it yet. Run "
              "the red test and its control on the unfixed code and report red_fails_on_base first.");
    EXPECT_EQ(message(R::red_fails_on_base, {}, {}, false),
              "red_fails_on_base is for the test failing on the old code, and this worktree has changes besides the "
              "tests. Undo them, run the red test, report, then fix.");
}

// Reads the replies to operations already sent. The route matters as much as the reply: the same
// JSON is a recorded result for result and dismiss, but not for get.
TEST(DefectOperations, ControlPlaneAnswers) {
    using dr::DefectRoute;
    auto reply = *json::parse(R"({"recorded":true,"defectId":"d-1","status":"fixed"})");
    EXPECT_EQ(dr::parse_recorded_result(DefectRoute::result, reply), (dr::ResultTexts{"d-1", "fixed"}));
    EXPECT_EQ(dr::parse_recorded_result(DefectRoute::dismiss, reply), (dr::ResultTexts{"d-1", "fixed"}));
    EXPECT_FALSE(dr::parse_recorded_result(DefectRoute::get, reply));
    // The reply says recorded true, so it can't also be read as unrecorded. Two lines down, a
    // dismissal gets no unrecorded reading even when recorded is false.
    EXPECT_FALSE(dr::parse_unrecorded_result(DefectRoute::result, reply));
    EXPECT_TRUE(dr::parse_unrecorded_result(DefectRoute::result, *json::parse(R"({"recorded":false,"defectId":"d","status":"open"})")));
    EXPECT_FALSE(dr::parse_unrecorded_result(DefectRoute::dismiss, *json::parse(R"({"recorded":false,"defectId":"d","status":"open"})")));
    // This and the next two lines each spoil one member: recorded as a string, a space in the
    // defect id, an empty status.
    EXPECT_FALSE(dr::parse_recorded_result(DefectRoute::result, *json::parse(R"({"recorded":"true","defectId":"d","status":"s"})")));
    EXPECT_FALSE(dr::parse_recorded_result(DefectRoute::result, *json::parse(R"({"recorded":true,"defectId":"d 1","status":"s"})")));
    EXPECT_FALSE(dr::parse_recorded_result(DefectRoute::result, *json::parse(R"({"recorded":true,"defectId":"d","status":""})")));
    auto sent = *json::parse(R"({"commitSha":"abc","defectId":"d-1","result":"green_after_fix","uncommitted":true})");
    // The fix is put together from both sides: the status comes from the reply, while the commit
    // and the uncommitted flag come from the body that was sent. A status of open, or a sent body
    // without commitSha, gives no fix.
    EXPECT_EQ(dr::is_green_fixed_result(DefectRoute::result, sent, reply), (dr::DefectFix{"abc", true}));
    EXPECT_FALSE(dr::is_green_fixed_result(DefectRoute::result, sent, *json::parse(R"({"status":"open"})")));
    EXPECT_FALSE(dr::is_green_fixed_result(DefectRoute::result, *json::parse(R"({"result":"green_after_fix"})"), reply));
    // A missing uncommitted member reads as false.
    EXPECT_EQ(dr::is_green_fixed_result(DefectRoute::result, *json::parse(R"({"commitSha":"c","result":"green_after_fix"})"), reply),
              (dr::DefectFix{"c", false}));
}

// Pins the limit at 57,344 bytes (56 x 1024) of written JSON and the order in which a single
// defect is thinned to fit. The last argument of parse_defect_manifest tells a single defect
// (true) from a list (false).
TEST(DefectAnswers, BudgetIsMeasuredOnTheWrittenBytes) {
    auto r = sample_record();
    // A single defect padded to an exact size by its description.
    auto defect_of = [](std::size_t size, bool related) {
        std::string head = R"({"defectId":"d-1","description":")";
        std::string tail = related ? R"(","relatedManifestations":[{"tests":{"files":[{"content":"xxxxxxxxxx","path":"r"}]}}],"tests":{"files":[{"content":"yyyy","path":"t"}]}})"
                                   : R"(","tests":{"files":[{"content":"yyyy","path":"t"}]}})";
        // The padding is plain ASCII that needs no escaping, so each character adds exactly one
        // written byte. size must be at least head plus tail, since the unsigned subtraction would
        // otherwise wrap to a huge count.
        std::string pad(size - head.size() - tail.size(), 'p');
        return *json::parse(head + pad + tail);
    };
    auto at = defect_of(57'344, true);
    // Proves the helper's arithmetic first; if it were off by a byte, the limit checks below would
    // test the wrong size.
    ASSERT_EQ(dr::json_text_length(at), 57'344u);
    EXPECT_EQ(dr::parse_defect_manifest(at, r, true), at);
    // One byte over: the files go first, in the defect and every related manifestation.
    auto over = defect_of(57'345, true);
    // The related file list shrinks from 37 to 31 bytes once its marker is added, and the defect's
    // own stays at 31. The result is 57,339 bytes, which fits.
    auto thinned = dr::parse_defect_manifest(over, r, true);
    ASSERT_TRUE(thinned);
    const std::string text = json::write(*thinned);
    EXPECT_NE(text.find(R"("relatedManifestations":[{"tests":{"files":[],"filesOmitted":"size_budget"}}])"), std::string::npos);
    EXPECT_NE(text.find(R"("tests":{"files":[],"filesOmitted":"size_budget"}})"), std::string::npos);
    // Still over after that: related manifestations emptied, the member added when missing.
    auto big = defect_of(60'000, false);
    // The description alone exceeds the limit and is not shortened, so there is no answer at all.
    EXPECT_FALSE(dr::parse_defect_manifest(big, r, true));
    auto description = std::string(57'250, 'p');
    // This comes to 57,823 bytes and has no test files to drop. With the related list emptied,
    // 57,312 remain.
    auto near = *json::parse(R"({"defectId":"d-1","description":")" + description +
                             R"(","relatedManifestations":[{"note":")" + std::string(500, 'n') + R"("}]})");
    auto emptied = dr::parse_defect_manifest(near, r, true);
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(json::write(*emptied).ends_with(R"("relatedManifestations":[]})"));
    // Starts at 57,355 bytes, and the added empty list costs 27 more, ending at 57,382.
    auto without = *json::parse(R"({"defectId":"d-1","description":")" + std::string(57'320, 'p') + R"("})");
    EXPECT_FALSE(dr::parse_defect_manifest(without, r, true)) << "gains an empty list and is still over";
    EXPECT_FALSE(dr::parse_defect_manifest(json::Value(std::string(60'000, 'x')), r, true));

    // A list keeps only this resolution's defects, and is never thinned.
    auto list = *json::parse(R"({"defects":[{"defectId":"d-1"},{"defectId":"other"},{"id":"d_2"},{"defectId":"d_2"}],"next":null})");
    EXPECT_EQ(json::write(*dr::parse_defect_manifest(list, r, false)),
              R"({"defects":[{"defectId":"d-1"},{"defectId":"d_2"}],"next":null})");
    EXPECT_FALSE(dr::parse_defect_manifest(*json::parse(R"({"items":[]})"), r, false));
    // Dropping the foreign entry isn't enough here, since d-1 alone is over the limit.
    auto long_list = *json::parse(R"({"defects":[{"defectId":"d-1","x":")" + std::string(57'400, 'x') +
                                  R"("},{"defectId":"other","x":")" + std::string(1000, 'y') + R"("}]})");
    EXPECT_FALSE(dr::parse_defect_manifest(long_list, r, false));
}

// Collects the test paths a defect names in its red and control targets, with a digest where the
// defect also carries the file's text.
TEST(DefectAnswers, TestsOfADefect) {
    auto tests_of = [](const std::string& text) {
        std::string out;
        // A path without a digest prints bare, so "c.c;" means the test is known but its content
        // isn't. Eight hex digits are enough to compare.
        for (const auto& [path, digest] : dr::parse_defect_tests(*json::parse(text)))
            out += path + (digest ? "=" + digest->substr(0, 8) : "") + ";";
        return out;
    };
    auto target = [](const std::string& body) { return R"({"tests":{"red":{"target":)" + body + "}}}"; };
    struct Case {
        std::string text, expected;
    };
    // "/a.c" adds four characters, so these paths are 512 and 513 long, either side of the longest
    // accepted length.
    const std::string p512 = std::string(508, 'p') + "/a.c";
    const std::string p513 = std::string(509, 'p') + "/a.c";
    // Trailing slashes of projectRoot are removed before joining, so "/" and "///" act like no
    // root, while "/abs" still makes the path absolute and drops it. In files, an entry no target
    // names is ignored, content that isn't a string gives no digest, and the later of two entries
    // for one path wins.
    const std::vector<Case> cases = {
        {target(R"({"testFile":"a.c","projectRoot":"pkg/"})"), "pkg/a.c;"},
        {target(R"({"testFile":"a.c","projectRoot":"pkg///"})"), "pkg/a.c;"},
        {target(R"({"testFile":"a.c","projectRoot":"/"})"), "a.c;"},
        {target(R"({"testFile":"a.c","projectRoot":"///"})"), "a.c;"},
        {target(R"({"testFile":"a.c","projectRoot":""})"), "a.c;"},
        {target(R"({"testFile":"a.c","projectRoot":7})"), "a.c;"},
        {target(R"({"testFile":"a//b.c"})"), ""},
        {target(R"({"testFile":"a/b/"})"), ""},
        {target(R"({"testFile":"./a.c"})"), ""},
        {target(R"({"testFile":"../a.c"})"), ""},
        {target(R"({"testFile":"a\\b.c"})"), ""},
        {target(R"({"testFile":"c:a.c"})"), ""},
        {target(R"({"testFile":"/etc/passwd"})"), ""},
        {target(R"({"testFile":"a.c","projectRoot":"/abs"})"), ""},
        {target(R"({"testFile":".git/config"})"), ".git/config;"},
        {target(R"({"testFile":")" + p512 + R"("})"), p512 + ";"},
        {target(R"({"testFile":")" + p513 + R"("})"), ""},
        {target(R"({"testFile":""})"), ""},
        {target(R"({"testFile":3})"), ""},
        {R"({"tests":{"red":{"target":{"testFile":"t.c"}},"control":{"target":{"testFile":"t.c"}}}})", "t.c;"},
        {R"({"tests":{"red":{"target":{"testFile":"t.c"}},"control":{"target":{"testFile":"c.c"}},)"
         R"("files":[{"path":"t.c","content":"a\r\nb"},{"path":"other.c","content":"x"},{"path":"c.c","content":7}]}})",
         "c.c;t.c=" + dr::normalized_text_sha256("a\nb").substr(0, 8) + ";"},
        {R"({"tests":{"red":{"target":{"testFile":"t.c"}},"files":[{"path":"t.c","content":"1"},{"path":"t.c","content":"2"}]}})",
         "t.c=" + dr::normalized_text_sha256("2").substr(0, 8) + ";"},
        {R"({"tests":[]})", ""},
        {R"([])", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tests_of(c.text), c.expected) << c.text.substr(0, 120);
}

TEST(DefectDigests, LineEndsAndPieces) {
    EXPECT_EQ(dr::normalized_text_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // CR LF is hashed as LF, so a checkout with Windows line ends compares equal to one without.
    EXPECT_EQ(dr::normalized_text_sha256("a\r\nb\r\n"), dr::normalized_text_sha256("a\nb\n"));
    // A lone CR, a CR at the very end and the first CR of CR CR LF stay.
    EXPECT_EQ(dr::normalized_text_sha256("a\rb"), base::digest_hex(base::sha256("a\rb")));
    EXPECT_EQ(dr::normalized_text_sha256("a\r"), base::digest_hex(base::sha256("a\r")));
    EXPECT_EQ(dr::normalized_text_sha256("a\r\r\n"), base::digest_hex(base::sha256("a\r\n")));
    // Fed in pieces at every split point, the digest is the same.
    const std::string text = "x\r\ny\r\r\nz\r\x00\xff\r";
    const std::string whole = dr::normalized_text_sha256(text);
    // The cut at 2 falls between a CR and its LF. The hasher can't judge a CR that ends a piece
    // until it sees the next byte, so it has to carry it over, and finish has to add one still
    // waiting. The first and last cuts feed an empty piece.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        dr::NormalizedSha256 hash;
        hash.update(std::string_view(text).substr(0, cut)).update(std::string_view(text).substr(cut));
        EXPECT_EQ(hash.finish(), whole) << cut;
    }
}

// Two path lists touch when a path in one has the same parent folder as a path in the other.
// Subfolders don't count, and a leading slash makes no difference at the top level.
TEST(DefectPaths, FoldersAndPrefixes) {
    EXPECT_TRUE(dr::touches_listed_folder({"a.c"}, {"b.c"}));
    EXPECT_TRUE(dr::touches_listed_folder({"/a.c"}, {"b.c"}));
    EXPECT_TRUE(dr::touches_listed_folder({"src/a.c"}, {"src/b.c"}));
    EXPECT_FALSE(dr::touches_listed_folder({"src/a.c"}, {"src/sub/b.c"}));
    // An entry is taken as a path, not as a folder: "src" lies in the top level, while "src/a.c"
    // lies in src.
    EXPECT_FALSE(dr::touches_listed_folder({"src/a.c"}, {"src"}));
    EXPECT_TRUE(dr::touches_listed_folder({"src"}, {"src"}));
    EXPECT_FALSE(dr::touches_listed_folder({}, {"src"}));
    // The prefix goes when a drive letter and colon follow it. The UNC form keeps it, because
    // "UNC\server\share" on its own would be a relative path.
    EXPECT_EQ(dr::strip_verbatim_prefix("\\\\?\\C:\\work"), "C:\\work");
    EXPECT_EQ(dr::strip_verbatim_prefix("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
    EXPECT_EQ(dr::strip_verbatim_prefix("\\\\?\\C"), "\\\\?\\C");
    EXPECT_EQ(dr::strip_verbatim_prefix("/home/me/work"), "/home/me/work");
    // Valid UTF-8 beyond ASCII comes through byte for byte.
    EXPECT_EQ(dr::display_path_text("/home/me/w\xc3\xa9rk"), "/home/me/w\xc3\xa9rk");
}

}  // namespace
