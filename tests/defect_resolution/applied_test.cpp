// The agent's applied report: the reader, one row per refusal of the commit proof (and a
// success by a 7-digit id), the commit recorded for each outcome and the results sent on.
#include <gtest/gtest.h>

#include "defect_resolution/defect_test_util.hpp"
#include "support/git_world.hpp"
#include "zorva/defect_resolution/applied.hpp"

namespace {

using namespace defect_test;
namespace json = base::json;
namespace fs = std::filesystem;

TEST(AppliedReport, ReaderTable) {
    // Seven digits is the short id the reader takes and forty the full one; the rows with six and
    // with forty-one characters step just past either end.
    const std::string c7 = "abcdef1", c40(40, 'a');
    struct Case {
        std::string op;
        bool accepted;
    };
    // A commit goes with the outcome applied: required there, and refused with blocked even when
    // it is null. Ids are lower-case hex, so "-abcdef" fails on its first character although its
    // length of seven would do. The detail must be present and not blank, an extra member is
    // refused, and so is the array form that the request readers accept.
    const std::vector<Case> cases = {
        {R"({"operation":"report_applied","outcome":"applied","commit":")" + c7 + R"(","detail":"done"})", true},
        {R"({"operation":"report_applied","outcome":"applied","commit":")" + c40 + R"(","detail":"done"})", true},
        {R"({"operation":"report_applied","outcome":"applied","detail":"done"})", false},
        {R"({"operation":"report_applied","outcome":"blocked","commit":")" + c7 + R"(","detail":"done"})", false},
        {R"({"operation":"report_applied","outcome":"blocked","detail":"  conflict  "})", true},
        {R"({"operation":"report_applied","outcome":"already_present","detail":"there"})", true},
        {R"({"operation":"report_applied","outcome":"applied","commit":"abcdef","detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"applied","commit":")" + c40 + R"(a","detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"applied","commit":"ABCDEF1","detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"applied","commit":"-abcdef","detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"applied","commit":7,"detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"blocked","commit":null,"detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"blocked","detail":" "})", false},
        {R"({"operation":"report_applied","outcome":"blocked"})", false},
        {R"({"operation":"report_applied","outcome":"Blocked","detail":"d"})", false},
        {R"({"operation":"report_applied","outcome":"blocked","detail":"d","note":"x"})", false},
        {R"({"operation":"report_result","outcome":"blocked","detail":"d"})", false},
        {R"(["report_applied","blocked","d"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(dr::parse_report_applied_op(*json::parse(c.op)).has_value(), c.accepted) << c.op;
    // The members may come in any order, and the detail keeps its outer spaces.
    auto kept = dr::parse_report_applied_op(*json::parse(R"({"detail":"  conflict  ","outcome":"blocked","operation":"report_applied"})"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->detail, "  conflict  ");
}

// A fresh pair of repositories for each instance: a checkout with two files in different folders,
// and a worktree one commit ahead of it that holds the fix to src/fix.c. The setups below then
// commit to the checkout what an agent might have made.
struct Applied {
    support::GitWorld world;
    dr::DefectResolutionRecordV1 record;
    Applied() {
        world.commit(world.checkout(), "src/fix.c", "old\n");
        world.commit(world.checkout(), "lib/other.c", "other\n");
        // The worktree branches from the checkout's head; the fix changes src/fix.c there.
        world.git_ok(world.worktree(), {"reset", "-q", "--hard", world.head(world.checkout())});
        // The base is the checkout's head before any setup adds to it. Everything a row commits
        // there later comes after the base, which is what lets the check tell old commits from new
        // ones.
        record = sample_record(world.worktree().native(), world.checkout().native(), world.head(world.checkout()));
        world.commit(world.worktree(), "src/fix.c", "fixed\n");
    }
    // Flattens the three endings into one string: git itself failing, a refusal with its code and
    // message, or success. A success shows the length of the commit id, so 40 proves that a
    // shortened id was resolved to the full one, and the short id is cut to seven because git may
    // choose a longer one.
    std::string check(const std::string& commit) {
        auto r = dr::check_applied_commit(record, commit);
        if (!r) return "git failed";
        if (const auto* refusal = std::get_if<dr::AgentRefusal>(&*r)) return refusal->code + ": " + refusal->message;
        const auto& ok = std::get<dr::AppliedCommit>(*r);
        return "ok " + ok.branch + " " + std::to_string(ok.commit.size()) + " " + ok.shortCommit.substr(0, 7);
    }
};

TEST(AppliedCheck, OneRowPerRefusalAndASuccess) {
    struct Case {
        // A row with an empty expected text takes its message from the codes list further down,
        // because that message contains a commit id known only after the setup has run.
        const char* name;
        std::function<std::string(Applied&)> setup;  // gives the commit to report
        std::string expected;
    };
    const std::string r = "defect_applied_refused: ";
    const std::vector<Case> cases = {
        {"a detached checkout", [](Applied& a) {
             std::string c = a.world.commit(a.world.checkout(), "src/fix.c", "fixed\n");
             // The commit is made on the branch first and the checkout detached afterwards, so the
             // commit exists and changes the right file; only the missing branch is left to
             // refuse.
             a.world.detach(a.world.checkout());
             return c.substr(0, 7);
         }, r + "The checkout isn't on a branch, so the commit can't be on its current branch. Report blocked and say so."},
        {"no such commit", [](Applied&) { return std::string("abcdef1"); },
         r + "There is no commit abcdef1 in the checkout. Report the hash of the commit you made on main."},
        {"a commit on another branch", [](Applied& a) {
             a.world.git_ok(a.world.checkout(), {"switch", "-q", "-c", "side"});
             std::string c = a.world.commit(a.world.checkout(), "src/fix.c", "fixed\n");
             // Back on main, the commit still exists in the repository but cannot be reached from
             // the current branch.
             a.world.git_ok(a.world.checkout(), {"switch", "-q", "main"});
             return c.substr(0, 9);
         }, ""},
        {"the base commit itself", [](Applied& a) { return a.record.baseCommit; }, ""},
        {"a merge", [](Applied& a) {
             a.world.git_ok(a.world.checkout(), {"switch", "-q", "-c", "side"});
             a.world.commit(a.world.checkout(), "src/fix.c", "fixed\n");
             a.world.git_ok(a.world.checkout(), {"switch", "-q", "main"});
             // Main gets a commit of its own, and --no-ff is given as well, so that the head is a
             // real merge with two parents and not main moved forward to side.
             a.world.commit(a.world.checkout(), "src/more.c", "m\n");
             a.world.git_ok(a.world.checkout(), {"merge", "-q", "--no-ff", "-m", "merge", "side"});
             return a.world.head(a.world.checkout());
         }, ""},
        {"a commit in an unrelated folder", [](Applied& a) {
             // The fix touches src/fix.c, and lib is neither that file nor its folder. Compare
             // src/neighbour.c in the last row, which is accepted for lying beside the fix's file.
             return a.world.commit(a.world.checkout(), "lib/other.c", "changed\n");
         }, ""},
        {"an empty commit with the worktree gone", [](Applied& a) {
             // With the worktree's folder gone the check must still reach a verdict, and the
             // message expected is the one that names none of the fix's files.
             fs::remove_all(a.world.worktree());
             a.world.git_ok(a.world.checkout(), {"commit", "-q", "--allow-empty", "-m", "empty"});
             return a.world.head(a.world.checkout());
         }, ""},
        {"a commit adding a link out", [](Applied& a) {
             // The real fix is in the same commit, so the changed files alone would be accepted
             // and the link is what refuses it. From src, "../../.." leads two levels above the
             // checkout.
             a.world.stage(a.world.checkout(), "src/fix.c", "fixed\n");
             a.world.link(a.world.checkout(), "src/escape", "../../..");
             a.world.git_ok(a.world.checkout(), {"add", "--", "src/escape"});
             a.world.git_ok(a.world.checkout(), {"commit", "-q", "-m", "fix with a link"});
             return a.world.head(a.world.checkout());
         }, ""},
        {"the fix, reported by 7 digits", [](Applied& a) {
             return a.world.commit(a.world.checkout(), "src/fix.c", "fixed\n").substr(0, 7);
         }, "ok main 40 "},
        {"a change beside the fix's file", [](Applied& a) {
             return a.world.commit(a.world.checkout(), "src/neighbour.c", "n\n").substr(0, 12);
         }, "ok main 40 "},
    };
    // In the order of the rows whose expected text is empty, six of each. A new row of that kind
    // needs its message at the matching place here, or the later rows compare against the wrong
    // one.
    const std::vector<std::string> codes = {
        "isn't on main, the checkout's current branch. Report the commit you made on main.",
        "was on main before the fix was made, so it isn't the fix. Report the commit you made.",
        "is a merge. Apply the fix as one ordinary commit of your own changes.",
        "changes none of the fix's files (src/fix.c) or anything beside them. Report the commit that applies this fix.",
        "changes nothing. Report the commit that applies this fix.",
        "adds src/escape, a link to a folder outside the checkout, and Vorlan never applies one. Don't undo the commit; report blocked and say so.",
    };
    std::size_t next_code = 0;
    for (const Case& c : cases) {
        // Built anew for each row, so that a detached head or a side branch from one setup cannot
        // reach the next.
        Applied a;
        const std::string commit = c.setup(a);
        std::string expected = c.expected;
        // The message repeats the id as it was reported: the row with a side branch reports nine
        // digits and expects those nine, not the full id.
        if (expected.empty()) expected = r + "Commit " + commit + " " + codes[next_code++];
        std::string got = a.check(commit);
        // The short id at the end of a success is not known beforehand, so the comparison stops
        // after "ok main 40 ".
        if (expected.starts_with("ok ")) got = got.substr(0, expected.size());
        EXPECT_EQ(got, expected) << c.name;
    }
}

// The fix's file under a name a line listing quotes, whatever core.quotepath says: a
// commit that changes it in the checkout is proved as one under a plain name is.
TEST(AppliedCheck, QuotedNamesJudgedAsPlainOnes) {
    // The first name is plain and serves as the measure for the others, which hold a quote, a
    // backslash, a tab and a line break. A reader that split git's listing at line breaks or kept
    // its quoting would not find these paths again.
    for (const std::string folder : {"q1", "q\"1", "q\\1", "q\t1", "q\n1"}) {
        Applied a;
        // The same path is committed on both sides: in the worktree it becomes one of the fix's
        // files, in the checkout it is the change to be proved.
        a.world.commit(a.world.worktree(), folder + "/x.c", "fixed\n");
        const std::string fix = a.world.commit(a.world.checkout(), folder + "/x.c", "fixed\n");
        const std::string verdict = a.check(fix);
        EXPECT_TRUE(verdict.starts_with("ok ")) << ::testing::PrintToString(folder) << " " << verdict;
    }
}

TEST(AppliedCheck, CommitsRecordedForEachOutcome) {
    Applied a;
    // A blocked outcome records no commit even when an id is passed, and applied without an id has
    // nothing to record.
    EXPECT_FALSE(dr::applied_fix_commit(a.record, dr::AppliedOutcome::blocked, std::string(40, 'a')));
    EXPECT_FALSE(dr::applied_fix_commit(a.record, dr::AppliedOutcome::applied, std::nullopt));
    // The reported id is taken as given, though this repository has no such commit; proving it is
    // the work of check_applied_commit.
    EXPECT_EQ(dr::applied_fix_commit(a.record, dr::AppliedOutcome::applied, std::string(40, 'a')),
              (dr::FixCommit{std::string(40, 'a'), false}));
    const std::string head = a.world.head(a.world.checkout());
    // When the fix was already there the agent names no commit, so the checkout's head is recorded
    // instead. Nothing is edited yet, hence false.
    EXPECT_EQ(dr::applied_fix_commit(a.record, dr::AppliedOutcome::already_present, std::nullopt),
              (dr::FixCommit{head, false}));
    // An uncommitted edit to one of the fix's files leaves the head as it was but turns the flag
    // to true, since the head alone no longer describes the file.
    a.world.write(a.world.checkout(), "src/fix.c", "the user's own edit\n");
    EXPECT_EQ(dr::applied_fix_commit(a.record, dr::AppliedOutcome::already_present, std::nullopt),
              (dr::FixCommit{head, true}));
    // An odd name among the fix's paths does not fail the probe.
    a.world.commit(a.world.worktree(), "src/.git-not/x", "x\n");
    // This file is left uncommitted in the worktree, unlike the one before it. The edit in the
    // checkout is still there, so the expected answer is the same as above.
    a.world.write(a.world.worktree(), "odd\\name", "o\n");
    EXPECT_EQ(dr::applied_fix_commit(a.record, dr::AppliedOutcome::already_present, std::nullopt),
              (dr::FixCommit{head, true}));
    // An unborn checkout has no head to record.
    support::GitWorld unborn;
    // The record needs only the path at this point; the next line creates the repository there,
    // with a branch but no commit.
    auto r = sample_record(unborn.worktree().native(), (unborn.sandbox().root() / "empty").native());
    unborn.git_ok(unborn.sandbox().root(), {"init", "-q", (unborn.sandbox().root() / "empty").native()});
    EXPECT_FALSE(dr::applied_fix_commit(r, dr::AppliedOutcome::already_present, std::nullopt));
}

TEST(AppliedCheck, ResultsForEveryDefect) {
    auto r = sample_record();
    // Out of order on purpose: the results must follow the record's own order, so d-3 comes first
    // and d-2 last.
    r.defectIds = {"d-3", "d-1", "d-2"};
    auto results = dr::fixed_defect_results(r, {std::string(40, 'a'), true});
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    // The members are written in name order, and uncommitted appears only when it is true; the
    // result for d-1 below, made with false, lacks it.
    EXPECT_EQ(json::write((*results)[0]),
              R"({"commitSha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","defectId":"d-3","result":"green_after_fix","uncommitted":true})");
    EXPECT_EQ(json::write((*results)[2]).find(R"("defectId":"d-2")") != std::string::npos, true);
    EXPECT_EQ(json::write((*dr::fixed_defect_results(r, {std::string(40, 'a'), false}))[1]),
              R"({"commitSha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","defectId":"d-1","result":"green_after_fix"})");
    // Only a full id of forty lower-case hex digits is sent on. A longer, a shortened or an
    // upper-case one gives no results at all, not a list with some defects missing.
    EXPECT_FALSE(dr::fixed_defect_results(r, {std::string(64, 'a'), false}));
    EXPECT_FALSE(dr::fixed_defect_results(r, {"abcdef1", false}));
    EXPECT_FALSE(dr::fixed_defect_results(r, {std::string(40, 'A'), false}));
}

}  // namespace
