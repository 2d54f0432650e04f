// The agent's applied report, the corrected-test approval and the exchange files, driven
// through their commands over real git, the real record store and the loopback control
// plane.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "defect_resolution/command_fixture.hpp"
#include "support/daemon_home.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "zorva/defect_resolution/exchange.hpp"
#include "zorva/defect_resolution/resolve_commands.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"

namespace {

using namespace defect_test;
using base::json::Value;
using support::DefectAnswer;

// Has the form of an id but names no stored resolution, so a command given it answers
// defect_resolution_not_found once its earlier checks have passed.
const std::string kNoSuchId = "dres_" + std::string(32, '0');

// The reply's text, or the rejection's reason marked as one.
std::string text(const dr::Reply& reply) { return reply ? *reply : "rejected: " + reply.error(); }

// The control plane's answer to one posted result. Its status is copied into the reply, and
// "fixed" brings a "fix" object with it, while "open" gives an entry without one.
std::string recorded(const std::string& defect, const std::string& status = "fixed") {
    return fmt::format(R"({{"recorded":true,"defectId":"{}","status":"{}"}})", defect, status);
}

// Each helper builds a command from the current context and drives it to its end, so a test reads
// the finished reply. Changing the context or session between calls changes what the next command
// sees.
struct Resolve : CommandWorld {
    // Empty until a daemon is registered in it. The exchange commands are handed this pointer at
    // each call, so swapping in an empty set makes the daemon look stopped.
    std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons = std::make_shared<tirzo_daemon::TirzoDaemons>();

    // The commit goes with "applied" and must be absent for "blocked" and "already_present"; a
    // mismatch is refused as an invalid request.
    dr::Reply applied(const std::string& id, const std::string& outcome, std::optional<std::string> commit,
                      std::string detail = "done", std::string window = "main") {
        return run(dr::report_applied_fix(context(), std::move(window),
                                          dr::AppliedRequest{id, outcome, std::move(commit), std::move(detail)}));
    }
    dr::Reply approve(const std::string& id, const std::string& defect, std::string window = "main") {
        return run(dr::approve_corrected_test_command(context(), std::move(window),
                                                      dr::ApproveCorrectedTestRequest{id, defect}));
    }
    dr::Reply read_ops(const std::string& id, std::string window = "main") {
        return run(dr::read_exchange_command(context(), std::move(window), daemons, dr::ResolutionRequest{id}));
    }
    dr::Reply write_file(const std::string& id, std::string content, std::optional<std::string> file,
                         std::string window = "main") {
        return run(dr::write_exchange_command(context(), std::move(window), daemons,
                                              dr::ExchangeWriteRequest{id, std::move(content), std::move(file)}));
    }
    fs::path checkout() const { return world().checkout(); }
    // Git ends the id with a newline, which has to go before the id is compared or put into
    // expected JSON.
    std::string head() const { return std::string(base::trim_white_space(git(checkout(), {"rev-parse", "HEAD"}))); }
    // Bodies in the order they arrived, gathered since the world was made. Counts therefore add up
    // over a test: two reports on two defects give 4.
    std::vector<std::string> posted() const { return cp.bodies("POST", support::kDefectsResultRoute); }
    // A resolution whose worktree holds its fix of FILE, committed on its branch.
    dr::DefectResolutionRecordV1 with_fix(int group, const std::string& file) {
        // The record is read before the commit is made, so its baseCommit is the commit the fix
        // starts from. The fix is on the resolution's branch and reaches the checkout when a test
        // merges it.
        auto r = prepared(group);
        commit(r.worktreePath, file, "fixed\n");
        return r;
    }
    // The reply of an applied report, checked to be one, read back.
    Value reply_of(const dr::Reply& reply) { return json_of(reply); }
};

// Compared with the posted bytes as text, so key order matters. The uncommitted key is left out
// when false, not written as false.
std::string posted_body(const std::string& commit, const std::string& defect, bool uncommitted = false) {
    return fmt::format(R"({{"commitSha":"{}","defectId":"{}","result":"green_after_fix"{}}})", commit, defect,
                       uncommitted ? R"(,"uncommitted":true)" : "");
}

// ---- the applied report ------------------------------------------------------------------------

TEST(ResolveApplied, EveryRefusalChangesNothingAndA7DigitIdIsAnsweredInFull) {
    // The rows share one repository and run in order, each starting from the history the last one
    // left. Moving or dropping a row changes what the later ones test.
    Resolve w;
    auto r = w.prepared(1);
    // Read before any row runs, since later rows switch to "side" and detach HEAD and the test
    // must find its way back to this branch.
    const std::string branch(base::trim_white_space(w.git(w.checkout(), {"symbolic-ref", "--short", "HEAD"})));
    // Kept for its revision, which would show a rewrite of the record even if the content came out
    // the same.
    const auto stored_before = w.stored_bytes(r.resolutionId);
    struct Row {
        const char* name;
        // Called just before the report, not when the table is built, so that a row's git steps
        // see the state left by the rows above it.
        std::function<std::string()> setup;  // gives the commit to report
        std::string says;                    // a piece of the refusal's message
    };
    const std::vector<Row> rows = {
        // While the worktree holds no fix, an empty commit is refused as changing nothing.
        {"empty, no fix yet", [&] {
             w.git(w.checkout(), {"commit", "-q", "--allow-empty", "-m", "empty"});
             return w.head();
         }, "changes nothing."},
        {"the fix made in the worktree", [&] {
             // From here on the worktree holds a fix of src/fix.txt, the file that later commits
             // are matched against. The reported id is well formed, so the refusal comes from
             // looking it up in the repository.
             w.commit(r.worktreePath, "src/fix.txt", "fixed\n");
             return std::string("abcdef1");
         }, "There is no commit abcdef1 in the checkout."},
        {"the base commit", [&] { return r.baseCommit; }, "before the fix was made"},
        {"on another branch", [&] {
             // The commit exists in the repository and changes the right file, but switching back
             // leaves it outside the current branch's history. It is reported by 10 digits, so a
             // shortened id is looked up before its branch is judged.
             w.git(w.checkout(), {"switch", "-q", "-c", "side"});
             std::string c = w.commit(w.checkout(), "src/fix.txt", "fixed\n");
             w.git(w.checkout(), {"switch", "-q", branch});
             return c.substr(0, 10);
         }, "the checkout's current branch"},
        {"a merge", [&] {
             // The branch hasn't moved since "side" left it, so without --no-ff git would
             // fast-forward and HEAD would be the ordinary commit from "side" instead of a merge.
             w.git(w.checkout(), {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
             return w.head();
         }, "is a merge."},
        {"an unrelated folder", [&] { return w.commit(w.checkout(), "lib/other.txt", "o\n"); },
         "changes none of the fix's files (src/fix.txt)"},
        {"a link out", [&] {
             // The fix's file is changed again so that the commit touches what it should, leaving
             // the link as the reason for the refusal. From src, "../../.." leads two folders
             // above the checkout.
             CommandWorld::write(w.checkout() / "src/fix.txt", "fixed again\n");
             fs::create_symlink("../../..", w.checkout() / "src/escape");
             w.git(w.checkout(), {"add", "--", "src/fix.txt", "src/escape"});
             w.git(w.checkout(), {"commit", "-q", "-m", "fix with a link"});
             return w.head();
         }, "adds src/escape, a link to a folder outside the checkout"},
        {"a detached checkout", [&] {
             // Made while still on the branch, this commit is good in itself: the same one is
             // accepted below once the branch is checked out again. The detached HEAD alone gets
             // it refused.
             std::string c = w.commit(w.checkout(), "src/fix.txt", "fixed at last\n");
             w.git(w.checkout(), {"switch", "-q", "--detach"});
             return c;
         }, "The checkout isn't on a branch"},
    };
    // A refusal is a successful reply holding one "refusal" object, not an error, hence the
    // ASSERT_TRUE on the reply. The asserts end the test at the first wrong shape.
    for (const Row& row : rows) {
        const std::string commit = row.setup();
        auto reply = w.applied(r.resolutionId, "applied", commit);
        ASSERT_TRUE(reply) << row.name << ": " << reply.error();
        auto value = w.reply_of(reply);
        ASSERT_EQ(value.as_object().size(), 1u) << *reply;
        const Value* refusal = value.find("refusal");
        ASSERT_TRUE(refusal) << *reply;
        EXPECT_TRUE(reply->starts_with(R"({"refusal":{"code":"defect_applied_refused","message":")")) << *reply;
        EXPECT_NE(refusal->find("message")->as_string().find(row.says), std::string::npos) << row.name << ": " << *reply;
        EXPECT_TRUE(fs::exists(r.worktreePath)) << row.name;
        EXPECT_TRUE(w.branch_exists(r.branch)) << row.name;
        // An equal revision means the record wasn't written at all, not merely that it was written
        // back with the same content.
        EXPECT_EQ(w.stored_bytes(r.resolutionId)->revision, stored_before->revision) << row.name;
    }
    EXPECT_TRUE(w.posted().empty());

    // Back on the branch, the last commit holds: reported by 7 digits, answered in full.
    w.git(w.checkout(), {"switch", "-q", branch});
    // HEAD is now the commit of the last row, which was refused while the checkout was detached.
    const std::string fix = w.head();
    // One answer for each defect of the resolution, used in the order of the posts: the first for
    // d-1, the second for d-2.
    w.cp.defect_answers(support::kDefectsResultRoute, {DefectAnswer::ok(recorded("d-1")), DefectAnswer::ok(recorded("d-2"))});
    auto reply = w.applied(r.resolutionId, "applied", fix.substr(0, 7), "Applied it");
    ASSERT_TRUE(reply) << reply.error();
    // Git chooses how many digits its short form needs, so the expected text is asked of git
    // instead of being cut at 7.
    const std::string short_commit(base::trim_white_space(w.git(w.checkout(), {"rev-parse", "--short", fix})));
    // Compared as whole text, which fixes the order of the keys too. The commit was reported by 7
    // digits, but both "commit" and each commitSha carry the full id.
    EXPECT_EQ(*reply, fmt::format(R"({{"groupId":"{}","outcome":"applied","commit":"{}","shortCommit":"{}","branch":"{}",)"
                                  R"("detail":"Applied it","worktreeRemoved":true,"results":[)"
                                  R"({{"defectId":"d-1","status":"fixed","fix":{{"commitSha":"{}","uncommitted":false}}}},)"
                                  R"({{"defectId":"d-2","status":"fixed","fix":{{"commitSha":"{}","uncommitted":false}}}}]}})",
                                  r.groupId, fix, short_commit, branch, fix, fix));
    EXPECT_EQ(w.posted(), (std::vector<std::string>{posted_body(fix, "d-1"), posted_body(fix, "d-2")}));
    EXPECT_FALSE(fs::exists(r.worktreePath));
    EXPECT_FALSE(w.branch_exists(r.branch));
    EXPECT_FALSE(w.stored_bytes(r.resolutionId));
    // The record went with the worktree, so repeating the report finds nothing to act on, and the
    // count below shows that no result is posted twice.
    EXPECT_EQ(w.applied(r.resolutionId, "applied", fix).error(), "defect_resolution_not_found");
    EXPECT_EQ(w.posted().size(), 2u);
}

TEST(ResolveApplied, BlockedKeepsEverythingAndTheReportIsReadFirst) {
    Resolve w;
    auto r = w.with_fix(1, "src/fix.txt");
    const auto before = w.stored_bytes(r.resolutionId);
    const auto record_before = w.stored(r.resolutionId);
    // The spaces around the detail come back as sent. They aren't trimmed from the reply, although
    // a detail made of nothing but white space is refused further down.
    auto reply = w.applied(r.resolutionId, "blocked", std::nullopt, "  a conflict  ");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, fmt::format(R"({{"groupId":"{}","outcome":"blocked","detail":"  a conflict  ",)"
                                  R"("worktreeRemoved":false,"results":[]}})",
                                  r.groupId));
    EXPECT_TRUE(fs::exists(r.worktreePath));
    EXPECT_TRUE(w.branch_exists(r.branch));
    EXPECT_EQ(w.stored_bytes(r.resolutionId)->revision, before->revision);
    // The revision shows that nothing was written; comparing the whole record shows that what can
    // be read back is unchanged as well.
    EXPECT_EQ(w.stored(r.resolutionId), record_before);

    // The report is read before anything is looked up; the window before the report.
    const std::string c40(40, 'a');
    struct Row {
        std::string id, outcome;
        std::optional<std::string> commit;
        std::string detail, window, error;
    };
    const std::string invalid = "local_session_tirzo_request_invalid";
    // A commit of 6, 41 or 64 digits is refused, as is one in capitals, while 7, 10 and 40 digits
    // are taken elsewhere in these tests. Rows with two faults show the order: kNoSuchId with an
    // unwanted commit is invalid, not "not found", and a wrong window wins over a bad outcome.
    const std::vector<Row> rows = {
        {r.resolutionId, "applied", std::nullopt, "d", "main", invalid},
        {r.resolutionId, "blocked", "abcdef1", "d", "main", invalid},
        {kNoSuchId, "already_present", "abcdef1", "d", "main", invalid},
        {"nonsense", "applied", "ABCDEF1", "d", "main", invalid},
        {r.resolutionId, "applied", "abcdef", "d", "main", invalid},
        {r.resolutionId, "applied", c40 + "a", "d", "main", invalid},
        {r.resolutionId, "applied", std::string(64, 'a'), "d", "main", invalid},
        {r.resolutionId, "blocked", std::nullopt, " \t ", "main", invalid},
        {r.resolutionId, "Blocked", std::nullopt, "d", "main", invalid},
        {r.resolutionId, "blocked", std::nullopt, std::string(2001, 'x'), "main", invalid},
        {r.resolutionId, "blocked", std::nullopt, "d", "billing", "local_session_tirzo_not_allowed"},
        {"nonsense", "Blocked", std::nullopt, "", "Main", "local_session_tirzo_not_allowed"},
        {kNoSuchId, "blocked", std::nullopt, "d", "main", "defect_resolution_not_found"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(w.applied(row.id, row.outcome, row.commit, row.detail, row.window).error(), row.error)
            << row.outcome << " " << row.commit.value_or("-") << " " << row.window;
    // The detail's limit of 2000 counts UTF-16 units. This character takes 4 bytes in UTF-8 and 2
    // units, so 1000 of them make 4000 bytes but exactly 2000 units and pass; one more makes 2002
    // and is refused. Plain letters take one unit each: 2000 pass, 2001 don't.
    std::string emoji;
    for (int i = 0; i < 1000; ++i) emoji += "\xF0\x9F\x99\x82";
    EXPECT_TRUE(w.applied(r.resolutionId, "blocked", std::nullopt, emoji));
    EXPECT_EQ(w.applied(r.resolutionId, "blocked", std::nullopt, emoji + "\xF0\x9F\x99\x82").error(), invalid);
    EXPECT_TRUE(w.applied(r.resolutionId, "blocked", std::nullopt, std::string(2000, 'x')));
    EXPECT_TRUE(w.posted().empty());
    // Even the accepted "blocked" reports leave the record in place, so the agent can report again
    // on the same resolution.
    EXPECT_TRUE(w.stored(r.resolutionId));
}

TEST(ResolveApplied, SignedOutOrAnotherDeviceRemovesAndPostsNothing) {
    Resolve w;
    std::vector<std::pair<dr::DefectResolutionRecordV1, std::string>> fixes;
    // The branch is merged, then the same file is changed once more in the checkout. The reported
    // commit is thus an ordinary one that touches the fix's file, whether or not the merge was a
    // fast-forward.
    for (int group : {1, 2}) {
        auto r = w.with_fix(group, fmt::format("src/fix-{}.txt", group));
        w.git(w.checkout(), {"merge", "-q", "--no-edit", r.branch});
        fixes.emplace_back(r, w.commit(w.checkout(), fmt::format("src/fix-{}.txt", group), "better\n"));
    }
    for (const auto& [r, fix] : fixes) {
        // The first report runs with no session, the second with a session for device-2 while the
        // context stays on device-1. The record is found through the context in both cases; the
        // session decides whether results are posted.
        if (r.resolutionId == fixes[0].first.resolutionId) w.session.reset();
        else w.session = local_execution::SessionView{base::SecureString("tok-1"), "device-2", "acct-1", w.server.origin()};
        auto reply = w.applied(r.resolutionId, "applied", fix);
        ASSERT_TRUE(reply) << reply.error();
        auto value = w.reply_of(reply);
        EXPECT_TRUE(value.find("worktreeRemoved")->as_bool()) << *reply;
        // "results" is still in the reply, as an empty list, when nothing could be posted.
        // "removeRefusal" is different: it is missing when the removal went through.
        EXPECT_TRUE(value.find("results")->as_array().empty()) << *reply;
        EXPECT_FALSE(value.find("removeRefusal"));
        EXPECT_FALSE(w.stored(r.resolutionId));
        EXPECT_FALSE(w.branch_exists(r.branch));
    }
    EXPECT_TRUE(w.posted().empty());
}

TEST(ResolveApplied, ASwitchedWorktreeStaysAndTheResultsArePostedOneByOne) {
    Resolve w;
    auto r = w.prepared(1);
    // The worktree holds no fix of its own here. A commit in the checkout is still accepted, as
    // long as it changes something.
    const std::string fix = w.commit(w.checkout(), "src/fix.txt", "fixed\n");
    // The worktree now stands on a branch other than the recorded one, so removing it is refused
    // as moved, although the report itself is accepted.
    w.git(r.worktreePath, {"switch", "-q", "-c", "elsewhere"});
    // The first post is refused: the second is made all the same.
    w.cp.defect_answers(support::kDefectsResultRoute,
                        {DefectAnswer::refuse("defect_gone", "Gone."), DefectAnswer::ok(recorded("d-2", "open"))});
    auto reply = w.applied(r.resolutionId, "applied", fix);
    ASSERT_TRUE(reply) << reply.error();
    auto value = w.reply_of(reply);
    EXPECT_FALSE(value.find("worktreeRemoved")->as_bool());
    EXPECT_EQ(value.find("removeRefusal")->as_string(), "defect_resolution_worktree_moved");
    // An entry is added for an answer that was recorded, so the refused d-1 is left out. The
    // status "open" comes back as it was given, without a "fix" object.
    EXPECT_EQ(base::json::write(*value.find("results")), R"([{"defectId":"d-2","status":"open"}])");
    EXPECT_EQ(w.posted(), (std::vector<std::string>{posted_body(fix, "d-1"), posted_body(fix, "d-2")}));
    EXPECT_TRUE(fs::exists(r.worktreePath));
    EXPECT_TRUE(w.branch_exists(r.branch));
    EXPECT_TRUE(w.stored(r.resolutionId));

    // Failures of the post itself add nothing either.
    auto second = w.prepared(2);
    const std::string fix2 = w.commit(w.checkout(), "src/fix.txt", "fixed twice\n");
    // Worktrees share their repository's branches, and "elsewhere" was made above, so creating it
    // again would fail.
    w.git(second.worktreePath, {"switch", "-q", "-c", "elsewhere-2"});
    // The first post fails on the way and the second gets an answer that can't be parsed. Neither
    // turns the report into an error; the list of results just stays empty.
    w.cp.defect_answers(support::kDefectsResultRoute, {DefectAnswer::transport_failure(), DefectAnswer::not_json()});
    auto failed = w.applied(second.resolutionId, "applied", fix2);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_TRUE(w.reply_of(failed).find("results")->as_array().empty()) << *failed;
    // Two posts from the first report and two from this one: a failed first post doesn't stop the
    // second here either.
    EXPECT_EQ(w.posted().size(), 4u);
}

TEST(ResolveApplied, ASha256RepositoryIsRemovedWithNothingPosted) {
    Resolve w;
    support::TempDir dir;
    const fs::path repo = dir.path() / "sha256";
    // Commit ids in such a repository have 64 digits instead of 40.
    w.git(dir.path(), {"init", "-q", "--object-format=sha256", "sha256"});
    w.commit(repo, "README", "hello\n");
    auto mapped = repositories::save_repository_mapping(*w.broker.local, {"acct-1", "device-1"}, repo);
    ASSERT_TRUE(mapped);
    auto request = w.request(1);
    // The request is the usual one, pointed at the new repository through its own handle, so the
    // resolution is prepared there and not in the world's checkout.
    request.repositoryHandleId = mapped->repositoryHandleId;
    auto prepared = w.prepare(request);
    ASSERT_TRUE(prepared) << prepared.error();
    // The id is derived from account, device, handle, project and group, so the test can work it
    // out instead of taking it from the reply.
    auto r = *w.stored(dr::defect_resolution_id("acct-1", "device-1", request.repositoryHandleId, "proj-1", group_id(1)));
    ASSERT_EQ(r.baseCommit.size(), 64u);
    w.commit(r.worktreePath, "src/fix.txt", "fixed\n");
    const std::string fix = w.commit(repo, "src/fix.txt", "fixed\n");
    // A report takes at most 40 digits, so the 64-digit id has to be shortened. The reply below
    // gives it in full again.
    auto reply = w.applied(r.resolutionId, "applied", fix.substr(0, 40));
    ASSERT_TRUE(reply) << reply.error();
    auto value = w.reply_of(reply);
    EXPECT_EQ(value.find("commit")->as_string(), fix) << *reply;
    EXPECT_TRUE(value.find("worktreeRemoved")->as_bool()) << *reply;
    // The removal doesn't depend on the posting: the worktree and the record are gone although no
    // result was sent.
    EXPECT_TRUE(value.find("results")->as_array().empty()) << *reply;
    EXPECT_FALSE(w.stored(r.resolutionId));
    EXPECT_TRUE(w.posted().empty());
}

TEST(ResolveApplied, AlreadyPresentIsRemovedOnlyWhenNothingIsLost) {
    Resolve w;
    // A fix committed on the branch but not brought into the checkout.
    auto unmerged = w.with_fix(1, "src/fix.txt");
    // A fix left uncommitted in the worktree.
    auto unkept = w.prepared(2);
    // Written but not committed, so removing the worktree would destroy the sole copy of this
    // work.
    CommandWorld::write(fs::path(unkept.worktreePath) / "src/other.txt", "work\n");
    for (const auto& [r, reason] : {std::pair{unmerged, "defect_resolution_not_brought_in"},
                                    std::pair{unkept, "defect_resolution_unkept_changes"}}) {
        const auto before = w.stored_bytes(r.resolutionId);
        auto reply = w.applied(r.resolutionId, "already_present", std::nullopt, "It is there");
        ASSERT_TRUE(reply) << reply.error();
        auto value = w.reply_of(reply);
        EXPECT_FALSE(value.find("worktreeRemoved")->as_bool()) << *reply;
        EXPECT_EQ(value.find("removeRefusal")->as_string(), reason) << *reply;
        // With "already_present" there is no reported commit, so the reply has no "commit" key,
        // even though the posts name the checkout's HEAD.
        EXPECT_FALSE(value.find("commit")) << *reply;
        EXPECT_TRUE(fs::exists(fs::path(r.worktreePath) / (r.resolutionId == unmerged.resolutionId ? "src/fix.txt" : "src/other.txt")));
        EXPECT_TRUE(w.branch_exists(r.branch));
        EXPECT_EQ(w.stored_bytes(r.resolutionId)->revision, before->revision);
    }
    // Results are posted for the checkout's HEAD all the same.
    EXPECT_EQ(w.posted().size(), 4u);
    EXPECT_EQ(w.posted()[0], posted_body(w.head(), "d-1"));

    // Brought in, with more of the fix's file uncommitted in the checkout: removed, and the
    // results say so.
    w.git(w.checkout(), {"merge", "-q", "--no-edit", unmerged.branch});
    // Changing the tracked file without committing makes the checkout differ from HEAD in the
    // fix's own file. HEAD is still the commit named, with uncommitted set to true beside it.
    CommandWorld::write(w.checkout() / "src/fix.txt", "fixed and polished\n");
    w.cp.defect_answers(support::kDefectsResultRoute, {DefectAnswer::ok(recorded("d-1")), DefectAnswer::ok(recorded("d-2"))});
    auto reply = w.applied(unmerged.resolutionId, "already_present", std::nullopt, "It is there");
    ASSERT_TRUE(reply) << reply.error();
    auto value = w.reply_of(reply);
    EXPECT_TRUE(value.find("worktreeRemoved")->as_bool()) << *reply;
    EXPECT_EQ(base::json::write(*value.find("results")),
              fmt::format(R"([{{"defectId":"d-1","status":"fixed","fix":{{"commitSha":"{}","uncommitted":true}}}},)"
                          R"({{"defectId":"d-2","status":"fixed","fix":{{"commitSha":"{}","uncommitted":true}}}}])",
                          w.head(), w.head()));
    EXPECT_EQ(w.posted().back(), posted_body(w.head(), "d-2", true));
    EXPECT_FALSE(w.stored(unmerged.resolutionId));
}

// ---- the corrected-test approval ---------------------------------------------------------------

TEST(ResolveApprove, OnceInTheSetUpdatedAtKeptAndOnlyListedDefects) {
    Resolve w;
    auto r = w.prepared(1);
    // Approving the same defect twice gives the same empty reply, and the set below still holds it
    // once, so a caller may repeat the command.
    EXPECT_EQ(text(w.approve(r.resolutionId, "d-2")), "{}");
    EXPECT_EQ(text(w.approve(r.resolutionId, "d-2")), "{}");
    auto after = w.stored(r.resolutionId);
    EXPECT_EQ(after->correctedTestsApproved, (std::set<std::string>{"d-2"}));
    // An approval writes the record but leaves its time alone, so updatedAt can't be used to tell
    // that one was given.
    EXPECT_EQ(after->updatedAt, r.updatedAt);
    auto expected = r;
    expected.correctedTestsApproved = {"d-2"};
    EXPECT_EQ(*after, expected);  // nothing else moved
    // Taken after both approvals, so the comparison at the end covers just the refused ones that
    // follow.
    const auto revision = w.stored_bytes(r.resolutionId)->revision;

    // Defect ids are compared with their case, so "D-2" is as unknown as "d-3"; this resolution
    // lists d-1 and d-2.
    EXPECT_EQ(w.approve(r.resolutionId, "D-2").error(), "defect_resolution_invalid_request");
    EXPECT_EQ(w.approve(r.resolutionId, "d-3").error(), "defect_resolution_invalid_request");
    EXPECT_EQ(w.approve(r.resolutionId, "d-1", "billing").error(), "local_session_tirzo_not_allowed");
    EXPECT_EQ(w.approve(kNoSuchId, "d-1").error(), "defect_resolution_not_found");
    // The record is still stored, but for device-1. Another device gets the same answer as for an
    // id that doesn't exist.
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-2"});
    EXPECT_EQ(w.approve(r.resolutionId, "d-1").error(), "defect_resolution_not_found");
    w.set_context(std::nullopt);
    EXPECT_EQ(w.approve(r.resolutionId, "d-1").error(), "defect_resolution_context_unavailable");
    EXPECT_EQ(w.stored_bytes(r.resolutionId)->revision, revision);
}

// ---- the exchange files ------------------------------------------------------------------------

struct Exchange : Resolve {
    // Members are initialised in this order: the resolution has to be prepared first, because the
    // daemon's folders are named after its id.
    dr::DefectResolutionRecordV1 record = prepared(1);
    support::DaemonHome daemon{record.resolutionId};
    // The canonical path has symbolic links resolved, so the daemon is registered under the
    // checkout's real location even if the temporary folder is reached through a link.
    Exchange() { daemon.register_in(*daemons, fs::canonical(world().checkout())); }
    // Writes the file as a daemon would, then reads it back through the command. The folder must
    // exist already. Errors come back without the "rejected: " mark that text() adds.
    std::string ops(const std::string& content) {
        write(daemon.resolution() / "ops.jsonl", content);
        auto reply = read_ops(record.resolutionId);
        return reply ? *reply : reply.error();
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(ResolveExchange, ReadRows) {
    Exchange w;
    const std::string& id = w.record.resolutionId;
    EXPECT_EQ(text(w.read_ops(id)), R"({"ops":""})");  // no "vorlan-lanes" yet
    fs::create_directories(w.daemon.resolution());
    EXPECT_EQ(text(w.read_ops(id)), R"({"ops":""})");
    // Reading a missing file reports it as empty and doesn't create it.
    EXPECT_FALSE(fs::exists(w.daemon.resolution() / "ops.jsonl"));
    EXPECT_EQ(w.ops("{\"op\":\"list\"}\n"), R"({"ops":"{\"op\":\"list\"}\n"})");
    // The letter x needs no escaping, so the expected reply is the content itself between quotes.
    // A file of exactly kOpsCap bytes is read; one byte more is refused, not cut short.
    const std::string full(dr::kOpsCap, 'x');
    EXPECT_EQ(w.ops(full), R"({"ops":")" + full + R"("})");
    EXPECT_EQ(w.ops(full + "x"), "local_session_tirzo_exchange_too_large");
    // The byte C3 opens a two-byte UTF-8 sequence, and "(" can't continue it, so the content isn't
    // valid text.
    EXPECT_EQ(w.ops("ok\xC3("), "local_session_tirzo_exchange_unreadable");
    fs::remove(w.daemon.resolution() / "ops.jsonl");
    fs::create_directories(w.daemon.resolution() / "ops.jsonl");
    EXPECT_EQ(w.read_ops(id).error(), "local_session_tirzo_exchange_unsafe");
    // A FIFO: refused at once, not waited on for a writer.
    w.daemon.plant_at(w.daemon.resolution() / "ops.jsonl", support::DaemonHome::Fifo);
    // Opening a FIFO for reading normally blocks until something opens it for writing. Without the
    // time limit a slow refusal would still pass.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(w.read_ops(id).error(), "local_session_tirzo_exchange_unsafe");
    EXPECT_LT(std::chrono::steady_clock::now() - started, support::kAnswerWait);
    w.daemon.plant_at(w.daemon.resolution() / "ops.jsonl", support::DaemonHome::Link);
    EXPECT_EQ(w.read_ops(id).error(), "local_session_tirzo_exchange_unsafe");

    // The planted link is still in place, so these answers show that the window, the record and
    // the running daemon are checked before the file is looked at.
    EXPECT_EQ(w.read_ops(id, "billing").error(), "local_session_tirzo_not_allowed");
    EXPECT_EQ(w.read_ops(kNoSuchId).error(), "defect_resolution_not_found");
    auto stopped = std::make_shared<tirzo_daemon::TirzoDaemons>();
    // The helper passes the member along, so after the swap the command gets an empty set. The old
    // one stays alive in "stopped" until the test ends.
    std::swap(w.daemons, stopped);
    EXPECT_EQ(w.read_ops(id).error(), "local_session_tirzo_daemon_not_running");
}

TEST(ResolveExchange, WriteRows) {
    Exchange w;
    const std::string& id = w.record.resolutionId;
    // Too large is refused before a folder is made.
    EXPECT_EQ(w.write_file(id, std::string(dr::kVerdictsCap + 1, 'v'), "verdicts").error(),
              "local_session_tirzo_exchange_too_large");
    EXPECT_FALSE(fs::exists(w.daemon.lanes()));
    // Without a file name the content is meant for defects, so kDefectsCap applies; verdicts have
    // a cap of their own.
    EXPECT_EQ(w.write_file(id, std::string(dr::kDefectsCap + 1, 'd'), std::nullopt).error(),
              "local_session_tirzo_exchange_too_large");
    // The names are exact: "defects" and "verdicts" are taken, but not a real file name, other
    // case, or "ops", which can be read but not written.
    for (std::string bad : {"defects.json", "Defects", "", "ops"})
        EXPECT_EQ(w.write_file(id, "[]", bad).error(), "local_session_tirzo_request_invalid") << bad;
    EXPECT_FALSE(fs::exists(w.daemon.lanes()));

    // The content is stored as it comes, without being parsed. This first accepted write also
    // makes the folders that the refusals above left unmade.
    EXPECT_EQ(text(w.write_file(id, "not json {", std::nullopt)), "{}");
    EXPECT_EQ(Exchange::read(w.daemon.resolution() / "defects.json"), "not json {");
    const std::string full(dr::kDefectsCap, 'd');
    EXPECT_EQ(text(w.write_file(id, full, "defects")), "{}");
    EXPECT_EQ(Exchange::read(w.daemon.resolution() / "defects.json"), full);
    EXPECT_EQ(text(w.write_file(id, "[1]", "verdicts")), "{}");
    EXPECT_EQ(Exchange::read(w.daemon.resolution() / "verdicts.json"), "[1]");
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(w.daemon.resolution())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"defects.json", "verdicts.json"}));  // no temporary left

    // "vorlan-lanes" turned into a link: nothing written through it, by either command.
    w.daemon.plant(support::DaemonHome::Lanes, support::DaemonHome::LinkToFolder);
    EXPECT_EQ(w.write_file(id, "[]", std::nullopt).error(), "local_session_tirzo_exchange_unsafe");
    EXPECT_EQ(w.read_ops(id).error(), "local_session_tirzo_exchange_unsafe");
    // A write that followed the link would have left a file in this folder.
    EXPECT_TRUE(fs::is_empty(w.daemon.outside()));

    EXPECT_EQ(w.write_file(id, "[]", std::nullopt, "billing").error(), "local_session_tirzo_not_allowed");
    auto stopped = std::make_shared<tirzo_daemon::TirzoDaemons>();
    std::swap(w.daemons, stopped);
    EXPECT_EQ(w.write_file(id, "[]", std::nullopt).error(), "local_session_tirzo_daemon_not_running");
}

}  // namespace
