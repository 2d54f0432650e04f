// Status, find, checkout changes, removal, keep and diff of prepared resolutions, with real
// git in the world's checkout and the resolutions' own worktrees.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "defect_resolution/command_fixture.hpp"
#include "support/slow_removal_git.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/checkout_deadline.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"
#include "zorva/local_execution/prepare.hpp"

namespace {

using namespace defect_test;
using base::json::Value;

namespace pw = zorva::plan_worktrees;

// Well formed, so it passes the check on an id's shape and fails only at the lookup. That
// separates not_found from the invalid_request a malformed id gets.
const std::string kNoSuchResolutionId = "dres_" + std::string(32, '0');

// Each helper runs one command to its end and asks for context() anew, so a session or repository
// context changed by a test takes effect from the next call on.
struct Prepared : CommandWorld {
    dr::Reply status(std::vector<std::string> groups) {
        return run(dr::defect_resolution_status(context(), "proj-1", handle, std::move(groups)));
    }
    dr::Reply find(int n) { return run(dr::find_defect_resolution_command(context(), "proj-1", handle, group_id(n))); }
    dr::Reply changes(const std::string& id, std::vector<std::string> files) {
        return run(dr::defect_resolution_checkout_changes(context(), id, std::move(files)));
    }
    dr::Reply remove(const std::string& id, bool discard) {
        return run(dr::remove_defect_resolution_command(context(), id, discard));
    }
    dr::Reply keep(const std::string& id, std::string message) {
        return run(dr::keep_defect_resolution(context(), id, std::move(message)));
    }
    dr::Reply diff(const std::string& id) { return run(dr::diff_defect_resolution(context(), id)); }
    fs::path checkout() const { return world().checkout(); }
    // The --no-edit keeps git from opening an editor when the merge needs a commit of its own.
    void merge(const std::string& branch) const { git(checkout(), {"merge", "-q", "--no-edit", branch}); }
    void switch_away(const dr::DefectResolutionRecordV1& r) const {
        // Skips "dres_" and takes six digits of the id. The worktrees share one repository, where
        // a branch name can exist only once, so each needs a different one.
        git(r.worktreePath, {"switch", "-q", "-c", "elsewhere-" + r.resolutionId.substr(5, 6)});
    }
};

// ---- status and find ------------------------------------------------------------------------

TEST(DefectStatus, RowsOfMergedPickedAheadDirtyAndLinkedFixes) {
    Prepared w;
    // Each number gives a group, worktree and branch of its own, but all six share the one
    // checkout, where the merges and the pick below pile up.
    auto merged = w.prepared(1), picked = w.prepared(2), ahead = w.prepared(3), dirty = w.prepared(4),
         linked = w.prepared(5), untracked = w.prepared(6);
    w.commit(merged.worktreePath, "merged.txt", "m\n");
    w.merge(merged.branch);
    const std::string pick = w.commit(picked.worktreePath, "picked.txt", "p\n");
    // The checkout already holds the merged fix, so the picked copy has another parent and becomes
    // a different commit with the same change.
    w.git(w.checkout(), {"cherry-pick", pick});
    w.commit(ahead.worktreePath, "ahead.txt", "a\n");
    w.commit(dirty.worktreePath, "dirty.txt", "d\n");
    // The edit comes after the commit, so this fix is both one commit ahead and uncommitted.
    CommandWorld::write(fs::path(dirty.worktreePath) / "dirty.txt", "edited\n");
    w.commit(linked.worktreePath, "linked.txt", "l\n");
    w.merge(linked.branch);
    // The link leads out of the worktree. It is named in leftOut and does not count as an
    // uncommitted change, so the merged fix still reads as brought in.
    fs::create_directory_symlink(w.world().tmp(), fs::path(linked.worktreePath) / "outside");
    w.commit(untracked.worktreePath, "untracked.txt", "u\n");
    w.merge(untracked.branch);
    // An untracked file is enough to count as uncommitted, and it turns broughtIn off although the
    // branch itself is merged.
    CommandWorld::write(fs::path(untracked.worktreePath) / "new.txt", "n\n");

    auto reply = json_of(w.status({group_id(1), group_id(2), group_id(3), group_id(4), group_id(5), group_id(6)}));
    const auto& fixes = reply.find("fixes")->as_array();
    ASSERT_EQ(fixes.size(), 6u);
    struct Row {
        bool uncommitted;
        uint64_t ahead;
        bool brought_in;
        std::string left_out;
    };
    // ahead goes by commits and broughtIn by content. The picked fix in the second row shows the
    // difference: its own commit is not in the checkout, so it is 1 ahead, but its change is
    // there, so it counts as brought in.
    const std::vector<Row> rows = {{false, 0, true, "[]"},          {false, 1, true, "[]"},
                                   {false, 1, false, "[]"},         {true, 1, false, "[]"},
                                   {false, 0, true, "[\"link_out\"]"}, {true, 0, false, "[]"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Value& f = fixes[i];
        EXPECT_EQ(f.find("groupId")->as_string(), group_id(static_cast<int>(i) + 1));
        EXPECT_EQ(f.find("uncommitted")->as_bool(), rows[i].uncommitted) << i;
        EXPECT_EQ(f.find("ahead")->as_u64(), rows[i].ahead) << i;
        EXPECT_EQ(f.find("broughtIn")->as_bool(), rows[i].brought_in) << i;
        EXPECT_EQ(base::json::write(*f.find("leftOut")), rows[i].left_out) << i;
    }
}

TEST(DefectStatus, OnlyUsableResolutionsAnswerAndFindAgrees) {
    Prepared w;
    auto switched = w.prepared(11), usable = w.prepared(12), deleted = w.prepared(13);
    w.switch_away(switched);
    // Deletes the folder behind git's back: the record and the branch stay, and only a look at the
    // disk shows that the fix cannot be used.
    fs::remove_all(deleted.worktreePath);
    // Group 10 has no record, 11 is on another branch and 13 has lost its folder. Each is left out
    // of the rows without making the whole reply an error.
    auto reply = json_of(w.status({group_id(10), group_id(11), group_id(13), group_id(12)}));
    const auto& fixes = reply.find("fixes")->as_array();
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].find("resolutionId")->as_string(), usable.resolutionId);
    // Having nothing to offer is a successful reply with the JSON text null, for an absent record
    // as much as for an unusable worktree.
    EXPECT_EQ(*w.find(10), "null");
    EXPECT_EQ(*w.find(11), "null");
    EXPECT_EQ(*w.find(13), "null");
    auto found = json_of(w.find(12));
    EXPECT_EQ(found.find("resolutionId")->as_string(), usable.resolutionId);
    EXPECT_EQ(found.find("worktree")->find("worktreeId")->as_string(), usable.resolutionId);
    EXPECT_EQ(found.find("worktree")->find("baseCommit")->as_string(), usable.baseCommit);
}

TEST(DefectStatus, PrecedenceAndTheEmptyList) {
    Prepared w;
    std::vector<std::string> many;
    // Numbers 0 to 200 make 201 groups, one more than a request may hold.
    for (int i = 0; i < 201; ++i) many.push_back(group_id(i));
    // Signing out first is what proves the order: the malformed requests below still get
    // invalid_request, so their shape is checked before the session.
    w.session.reset();
    EXPECT_EQ(w.status(many).error(), "defect_resolution_invalid_request");
    EXPECT_EQ(w.status({group_id(1), group_id(1)}).error(), "defect_resolution_invalid_request");
    EXPECT_EQ(w.status({"grp_" + std::string(31, '0')}).error(), "defect_resolution_invalid_request");
    // The project reference is checked even when no groups are given.
    EXPECT_EQ(w.run(dr::defect_resolution_status(w.context(), "p.1", w.handle, {})).error(),
              "defect_resolution_invalid_request");
    EXPECT_EQ(w.run(dr::find_defect_resolution_command(w.context(), "proj-1", w.handle, "grp_" + std::string(32, 'A')))
                  .error(),
              "defect_resolution_invalid_request");
    // Down to 200 groups, the request is accepted and gets as far as the missing session.
    many.pop_back();
    EXPECT_EQ(w.status(many).error(), "defect_resolution_sign_in_required");
    // An empty list is no shortcut: it has to pass the same checks as a full one before it gets
    // its empty reply.
    EXPECT_EQ(w.status({}).error(), "defect_resolution_sign_in_required");
    EXPECT_EQ(w.find(1).error(), "defect_resolution_sign_in_required");
    // Signed in, but as another device than the one in the repository context. The two have to
    // agree, and a mismatch is answered like a context that is not set.
    w.session = local_execution::SessionView{base::SecureString("tok-1"), "device-2", "acct-1", w.server.origin()};
    EXPECT_EQ(w.status({}).error(), "defect_resolution_context_unavailable");
    EXPECT_EQ(w.find(1).error(), "defect_resolution_context_unavailable");
    w.session->device_id = "device-1";
    w.set_context(std::nullopt);
    EXPECT_EQ(w.status({}).error(), "defect_resolution_context_unavailable");
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-1"});
    // Session and context now agree, so the unknown handle is the first thing to fail, again
    // before the empty list is answered.
    EXPECT_EQ(w.run(dr::defect_resolution_status(w.context(), "proj-1", "repo_" + std::string(32, 'e'), {})).error(),
              "defect_resolution_checkout_unavailable");
    EXPECT_EQ(*w.status({}), R"({"fixes":[]})");
}

// ---- checkout changes -----------------------------------------------------------------------

TEST(DefectCheckoutChanges, LiteralPathsBudgetsAndNewFiles) {
    Prepared w;
    auto r = w.prepared();
    w.session.reset();  // not needed
    w.commit(w.checkout(), "a.txt", "a\n");
    w.commit(w.checkout(), "dir/x.txt", "x\n");
    // This is the only change in the checkout. If "*.txt" were read as a pattern it would match,
    // and the call below would answer with a patch instead of null.
    CommandWorld::write(w.checkout() / "a.txt", "changed\n");
    EXPECT_EQ(*w.changes(r.resolutionId, {"*.txt"}), "null");  // a.txt is beside, modified: not asked about

    // 40,000 bytes of two-byte characters in a requested file.
    std::string big;
    while (big.size() < 40'000) big += std::string(60, ' ') + "\xc3\xa9\xc3\xa9\n";
    // Each line is 60 spaces, two characters of two bytes and a newline, 65 bytes. The loop stops
    // after 616 of them at 40,040 bytes, which is more than the patch may hold.
    CommandWorld::write(w.checkout() / "dir/x.txt", big);
    // These are untracked and not asked for by name; they are reported because they lie beside the
    // requested file.
    for (int i = 0; i < 25; ++i) CommandWorld::write(w.checkout() / fmt::format("dir/new-{:02}.txt", i), "n\n");
    // The length is given because a string built from the literal alone would end at the NUL:
    // three bytes, the NUL and four more make 8.
    CommandWorld::write(w.checkout() / "dir/new-00.txt", std::string("nul\0byte", 8));
    auto reply = json_of(w.changes(r.resolutionId, {"dir/x.txt"}));
    const std::string& patch = reply.find("patch")->as_string();
    EXPECT_LE(patch.size(), 32'768u);
    // The patch has to use nearly all of its 32,768 bytes, not merely stay below them. The UTF-8
    // check that follows shows the cut does not split a two-byte character.
    EXPECT_GT(patch.size(), 32'000u);
    EXPECT_TRUE(base::is_valid_utf8(patch));
    EXPECT_TRUE(reply.find("truncated")->as_bool());
    const auto& files = reply.find("files")->as_array();
    // The requested file and all 25 new ones are listed, requested first, whereas newFiles stops
    // at 20 entries.
    ASSERT_EQ(files.size(), 26u);
    EXPECT_EQ(files[0].as_string(), "dir/x.txt");
    EXPECT_EQ(files[1].as_string(), "dir/new-00.txt");
    const auto& news = reply.find("newFiles")->as_array();
    ASSERT_EQ(news.size(), 20u);
    for (const Value& n : news) EXPECT_TRUE(n.find("content")->is_null());  // no budget left, or a NUL
    EXPECT_EQ(reply.find("head")->as_string(), std::string(base::trim_white_space(w.git(w.checkout(), {"rev-parse", "HEAD"}))));

    // With the budget free, text comes and the NUL file still has none.
    CommandWorld::write(w.checkout() / "dir/x.txt", "x\n");
    // Naming a path twice is accepted.
    auto small = json_of(w.changes(r.resolutionId, {"dir/x.txt", "dir/x.txt"}));
    const auto& contents = small.find("newFiles")->as_array();
    // The order is the same as before: entry 0 is new-00.txt, the one with the NUL, and entry 1 is
    // new-01.txt.
    EXPECT_TRUE(contents[0].find("content")->is_null());
    EXPECT_EQ(contents[1].find("content")->as_string(), "n\n");
}

TEST(DefectCheckoutChanges, Precedence) {
    Prepared w;
    auto r = w.prepared();
    // One more than the 201 paths a request may name.
    std::vector<std::string> many(202, "a.txt");
    // Besides the empty and the overlong list, these are paths git would not give for a file in
    // the checkout: absolute, with empty, "." or ".." parts, ending in a slash, inside .git, with
    // a backslash, or far too long.
    for (auto files : std::vector<std::vector<std::string>>{{}, many, {"/a"}, {"a//b"}, {"a/"}, {"./a"}, {"a/../b"},
                                                            {".git/config"}, {"a\\b"}, {std::string(4'097, 'a')}})
        EXPECT_EQ(w.changes(r.resolutionId, files).error(), "defect_resolution_invalid_request");
    EXPECT_EQ(w.changes("dres_" + std::string(32, 'A'), {"a"}).error(), "defect_resolution_invalid_request");
    // With 201 entries left the list is accepted, although they all name the same path. a.txt has
    // no change in the checkout, so the reply is null.
    many.pop_back();
    EXPECT_EQ(*w.changes(r.resolutionId, many), "null");
    // Only a part that is exactly ".git" is refused; names that merely begin with it are ordinary
    // files.
    EXPECT_EQ(*w.changes(r.resolutionId, {".github/x/.gitignore"}), "null");
    EXPECT_EQ(w.changes(kNoSuchResolutionId, {"a"}).error(), "defect_resolution_not_found");
    // The record is there but belongs to another account, which is answered as if it did not
    // exist.
    w.set_context(broker::RepositorySetupContext{"acct-2", "device-1"});
    EXPECT_EQ(w.changes(r.resolutionId, {"a"}).error(), "defect_resolution_not_found");
    w.set_context(std::nullopt);
    // Without a context there is no scope to search in, so this comes before the answer about the
    // unknown id.
    EXPECT_EQ(w.changes(kNoSuchResolutionId, {"a"}).error(), "defect_resolution_context_unavailable");
}

// ---- removal --------------------------------------------------------------------------------

TEST(DefectRemove, MatrixOfWorkAndDiscard) {
    Prepared w;
    // How the fix stands when removal is asked for. Each kind appears below once without discard
    // and once with it.
    enum Kind { dirty, unmerged, merged, picked, switched };
    struct Row {
        Kind kind;
        bool discard;
        std::string reply;
    };
    const std::string removed = R"({"status":"removed"})";
    // The doubled braces are the format library's escape for literal ones.
    auto refused = [](const char* reason) { return fmt::format(R"({{"status":"refused","reason":"{}"}})", reason); };
    // Discard overrides unkept changes and a fix not brought in, but not a worktree on another
    // branch, where the folder no longer holds what the record describes. A picked fix is refused
    // without discard although status calls it brought in: here the branch's own commits have to
    // be in the checkout.
    const std::vector<Row> rows = {
        {dirty, false, refused("defect_resolution_unkept_changes")},
        {dirty, true, removed},
        {unmerged, false, refused("defect_resolution_not_brought_in")},
        {unmerged, true, removed},
        {merged, false, removed},
        {merged, true, removed},
        {picked, false, refused("defect_resolution_not_brought_in")},
        {picked, true, removed},
        {switched, false, refused("defect_resolution_worktree_moved")},
        {switched, true, refused("defect_resolution_worktree_moved")},
    };
    // Counted up before use, so the rows take groups 21 to 30. The number is in the file name too,
    // which keeps the merges and picks of different rows from touching the same path.
    int n = 20;
    for (const Row& row : rows) {
        auto r = w.prepared(++n);
        const std::string file = fmt::format("row-{}.txt", n);
        switch (row.kind) {
            case dirty: CommandWorld::write(fs::path(r.worktreePath) / file, "new\n"); break;
            case unmerged: w.commit(r.worktreePath, file, "u\n"); break;
            case merged:
                w.commit(r.worktreePath, file, "m\n");
                w.merge(r.branch);
                break;
            case picked: {
                const std::string fix = w.commit(r.worktreePath, file, "p\n");
                w.commit(w.checkout(), "target-" + file, "t\n");  // so the pick is a commit of its own
                w.git(w.checkout(), {"cherry-pick", fix});
                break;
            }
            case switched: w.switch_away(r); break;
        }
        auto before = w.stored_bytes(r.resolutionId);
        auto reply = w.remove(r.resolutionId, row.discard);
        // A refusal is a successful reply with a reason in it, not an error, so this holds for all
        // ten rows.
        ASSERT_TRUE(reply) << n << ": " << reply.error();
        EXPECT_EQ(*reply, row.reply) << n;
        // Folder, branch and record go together or stay together; a row in which only some of them
        // were gone would fail here.
        const bool gone = row.reply == removed;
        EXPECT_EQ(fs::exists(r.worktreePath), !gone) << n;
        EXPECT_EQ(w.branch_exists(r.branch), !gone) << n;
        auto after = w.stored_bytes(r.resolutionId);
        EXPECT_EQ(after.has_value(), !gone) << n;
        if (after) {
            // A refusal does not save the record again, which would have raised its revision.
            EXPECT_EQ(after->revision, before->revision) << n;
        }
        if (gone) {
            // With the record gone, a second removal has nothing to look up, so the command
            // reports not_found where the store's own removal would succeed.
            EXPECT_EQ(w.remove(r.resolutionId, row.discard).error(), "defect_resolution_not_found") << n;
        }
    }
}

TEST(DefectRemove, Precedence) {
    Prepared w;
    auto r = w.prepared();
    EXPECT_EQ(w.remove("dres_" + std::string(32, 'A'), false).error(), "defect_resolution_invalid_request");
    EXPECT_EQ(w.remove(kNoSuchResolutionId, false).error(), "defect_resolution_not_found");
    // Another device's context cannot reach the record, and asking for discard makes no
    // difference.
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-9"});
    EXPECT_EQ(w.remove(r.resolutionId, true).error(), "defect_resolution_not_found");
    w.set_context(std::nullopt);
    EXPECT_EQ(w.remove(r.resolutionId, true).error(), "defect_resolution_context_unavailable");
    // None of the refused calls above touched the folder, not even those with discard.
    EXPECT_TRUE(fs::exists(r.worktreePath));
}

// git's removal cut at its deadline (a flat 2 s, a second for each of the 2 entries)
// leaves the folder without its ".git", git's prunable entry on the fix's branch, the
// catalog row, the branch and the record. The next removal, with or without discard (a fix
// that was brought in), finishes it instead of calling the folder moved.
TEST(DefectRemove, ARemovalCutShortIsFinishedByTheNext) {
    Prepared w;
    support::TempDir stand_in{"zorva-slow-removal"};
    support::place_slow_removal_git(stand_in.path() / "bin" / "git", w.world().sandbox().git_path(), stand_in.path());
    // The scale, the run deadline and the git executable are settings of the whole process, so
    // they are put back at the end for the tests that follow.
    const base::CheckoutDeadlineScale saved = base::checkout_deadline_scale();
    // Given per thousand entries: 1,000,000 ms over 1,000 is one second an entry, so two entries
    // add the two seconds that match the flat part.
    base::use_checkout_deadline_scale({.per_thousand_entries = std::chrono::milliseconds(1'000'000)});
    zorva::git::use_git_run_deadline(std::chrono::milliseconds(2000));
    int n = 40;
    for (bool discard : {true, false}) {
        auto r = w.prepared(++n);
        // Without discard the fix has to be brought in, or the retry would be refused for that
        // reason and never get to finishing the removal.
        if (!discard) {
            w.commit(r.worktreePath, fmt::format("fix-{}.txt", n), "fix\n");
            w.merge(r.branch);
        }
        // The stream is a temporary, closed at the end of this statement, so its text is on disk
        // before git is started.
        std::ofstream(stand_in.path() / "remove") << "cut 10";
        // Stays chosen for the retry and the next round. Taking away the "remove" file below is
        // what lets the next removal run through.
        zorva::git::use_git_executable(stand_in.path() / "bin" / "git");
        EXPECT_EQ(w.remove(r.resolutionId, discard).error(), "defect_resolution_remove_failed") << discard;
        fs::remove(stand_in.path() / "remove");
        // These checks pin down the half-removed state. If the first call had left anything else,
        // the retry would succeed without proving what this test is about.
        ASSERT_TRUE(fs::is_directory(r.worktreePath));
        ASSERT_FALSE(fs::exists(fs::path(r.worktreePath) / ".git"));
        const std::string before = w.git(w.checkout(), {"worktree", "list", "--porcelain"});
        ASSERT_NE(before.find("prunable"), std::string::npos) << before;

        auto reply = w.remove(r.resolutionId, discard);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, R"({"status":"removed"})") << discard;
        // symlink_status does not follow links, so a dangling link left at this path would still
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(r.worktreePath)));
        const std::string after = w.git(w.checkout(), {"worktree", "list", "--porcelain"});
        // The prunable entry has to go as well: while git lists a worktree on the branch, it will
        // not delete that branch.
        EXPECT_EQ(after.find(r.worktreePath), std::string::npos) << after;
        EXPECT_FALSE(w.branch_exists(r.branch));
        auto row = pw::lookup_catalog_workspace(pw::make_repository_root(w.world().root().catalog_base.string()),
                                                r.catalogWorkspaceId);
        ASSERT_TRUE(row);
        // The lookup itself succeeds and holds no row, which is different from a catalog that
        // could not be read.
        EXPECT_FALSE(row->has_value());
        EXPECT_FALSE(w.stored(r.resolutionId));
    }
    zorva::git::use_git_executable(w.world().sandbox().git_path());
    zorva::git::use_git_run_deadline(zorva::git::kDefaultGitRunDeadline);
    base::use_checkout_deadline_scale(saved);
}

// Another program holds packed-refs.lock: git refuses to delete a fix's branch that is
// brought in. That is a failed removal, not a fix that was never brought in; once the lock
// goes the retry removes it.
TEST(DefectRemove, ABranchDeletionRefusedForABroughtInFixIsAFailure) {
    Prepared w;
    auto r = w.prepared();
    w.commit(r.worktreePath, "fix.txt", "fix\n");
    w.merge(r.branch);
    const fs::path lock = w.world().checkout() / ".git" / "packed-refs.lock";
    // The file's existence is what blocks git, since it creates the lock only if there is none; an
    // empty one will do.
    CommandWorld::write(lock, "");
    EXPECT_EQ(w.remove(r.resolutionId, false).error(), "defect_resolution_remove_failed");
    EXPECT_TRUE(w.branch_exists(r.branch));
    fs::remove(lock);
    // The retry starts from whatever the failed call left behind and still has to end in a plain
    // removal.
    auto reply = w.remove(r.resolutionId, false);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"status":"removed"})");
    EXPECT_FALSE(w.branch_exists(r.branch));
}

// ---- keep and diff --------------------------------------------------------------------------

TEST(DefectKeep, MessagesAndAKeepWithNothingNew) {
    Prepared w;
    auto r = w.prepared();
    CommandWorld::write(fs::path(r.worktreePath) / "fix.txt", "fixed\n");
    struct Case {
        std::string message;
        bool valid;
    };
    std::string five_hundred;
    while (five_hundred.size() < 498) five_hundred += "\xc3\xa9";  // 498 bytes of two-byte characters
    // 249 characters of two bytes make 498, and these two bring it to exactly 500 bytes but only
    // 251 characters.
    five_hundred += "ab";
    // 501 bytes are refused, while the last message passes with spaces and a newline around its
    // 500, so the length counts after trimming. A newline or tab inside the text is refused. The
    // valid case has to come last, because it commits the only change in the worktree.
    const std::vector<Case> cases = {{"   ", false},
                                     {std::string(501, 'm'), false},
                                     {"fix\nthis", false},
                                     {"fix\tthis", false},
                                     {"  " + five_hundred + " \n", true}};
    for (const Case& c : cases) {
        // An unknown id is reported before the message is looked at, so even the bad messages get
        // not_found here.
        EXPECT_EQ(w.keep(kNoSuchResolutionId, c.message).error(), "defect_resolution_not_found");
        auto kept = w.keep(r.resolutionId, c.message);
        if (!c.valid) {
            EXPECT_EQ(kept.error(), "defect_resolution_invalid_request") << c.message;
            continue;
        }
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, R"({"kept":true})");
        // The commit carries the trimmed message in full as its subject.
        EXPECT_EQ(w.git(r.worktreePath, {"log", "-1", "--format=%s", r.branch}), five_hundred);
    }
    // The keep above took everything, so there is nothing to commit. That is a success saying
    // false, not a failure.
    EXPECT_EQ(*w.keep(r.resolutionId, "again"), R"({"kept":false})");
    EXPECT_EQ(w.keep("dres_" + std::string(31, 'a'), "m").error(), "defect_resolution_invalid_request");
    // On another branch a keep would commit somewhere the record does not name, so both commands
    // turn the worktree down.
    w.switch_away(r);
    EXPECT_EQ(w.keep(r.resolutionId, "m").error(), "defect_resolution_worktree_unavailable");
    EXPECT_EQ(w.diff(r.resolutionId).error(), "defect_resolution_worktree_unavailable");
}

TEST(DefectKeep, TwoConcurrentKeepsMoveTheBranchOnce) {
    Prepared w;
    auto r = w.prepared();
    CommandWorld::write(fs::path(r.worktreePath) / "fix.txt", "fixed\n");
    // Each thread fills its own reply, and neither is read until both have been joined, so they
    // need no lock.
    std::optional<dr::Reply> first, second;
    std::thread a([&] { first = w.runtime.block_on(dr::keep_defect_resolution(w.context(), r.resolutionId, "first")); });
    std::thread b([&] { second = w.runtime.block_on(dr::keep_defect_resolution(w.context(), r.resolutionId, "second")); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    // Adds two truth values: 0 if neither keep made a commit, 2 if both did. Only 1 is right,
    // whichever thread wins.
    const int made = (*first && **first == R"({"kept":true})") + (*second && **second == R"({"kept":true})");
    EXPECT_EQ(made, 1);
    // The other keep may run into the winner and fail, or come later and find nothing left to
    // commit. Timing decides which, so both are accepted.
    for (const auto& reply : {*first, *second}) {
        if (!reply) {
            EXPECT_EQ(reply.error(), "defect_resolution_keep_failed");
        } else {
            EXPECT_TRUE(*reply == R"({"kept":true})" || *reply == R"({"kept":false})");
        }
    }
    // Counts the commits on the branch since its base, so a second one would show even if both
    // replies looked right.
    EXPECT_EQ(w.git(r.worktreePath, {"rev-list", "--count", r.baseCommit + ".." + r.branch}), "1");
}

TEST(DefectDiff, CapsOnFilesAndPatch) {
    Prepared w;
    auto many = w.prepared(1), large = w.prepared(2);
    // 50 files more than the list may hold, each so small that the whole patch stays under its own
    // limit.
    for (int i = 0; i < 450; ++i) CommandWorld::write(fs::path(many.worktreePath) / fmt::format("f/{:03}.txt", i), "x\n");
    w.git(many.worktreePath, {"add", "-A"});
    w.git(many.worktreePath, {"commit", "-q", "-m", "many"});
    auto reply = json_of(w.diff(many.resolutionId));
    EXPECT_EQ(reply.find("files")->as_array().size(), 400u);
    // The flag speaks of the patch alone: the list was cut from 450 to 400 files and it stays
    // false.
    EXPECT_FALSE(reply.find("truncated")->as_bool());

    std::string big;
    while (big.size() < 300'000) big += "\xe2\x82\xac line of text\n";
    // Left uncommitted, unlike the 450 files above, so the diff has to cover changes not yet kept.
    // Each line is 17 bytes and starts with a three-byte character; 17,648 of them make 300,016
    // bytes.
    CommandWorld::write(fs::path(large.worktreePath) / "big.txt", big);
    auto cut = json_of(w.diff(large.resolutionId));
    const std::string& patch = cut.find("patch")->as_string();
    EXPECT_LE(patch.size(), 262'144u);
    // At most 43 bytes may go unused, so the cut falls close to the limit and still, as the next
    // check shows, between whole characters.
    EXPECT_GT(patch.size(), 262'100u);
    EXPECT_TRUE(base::is_valid_utf8(patch));
    EXPECT_TRUE(cut.find("truncated")->as_bool());
    EXPECT_EQ(w.diff(kNoSuchResolutionId).error(), "defect_resolution_not_found");
}

TEST(DefectDefaultBranch, UntoldIsMain) {
    Prepared w;
    base::Runtime& rt = w.runtime;
    // A folder that does not exist is answered with the fallback as well, not with an error.
    EXPECT_EQ(rt.block_on(local_execution::locate_repository_and_default_branch(w.world().tmp() / "nowhere")), "main");
    // Takes away the remote's record of its default branch; renaming the local branch then leaves
    // no main in the checkout to go by. The answer is still "main" and not the current branch,
    // trunk.
    w.git(w.checkout(), {"remote", "set-head", "origin", "-d"});
    w.git(w.checkout(), {"branch", "-q", "-m", "trunk"});
    EXPECT_EQ(rt.block_on(local_execution::locate_repository_and_default_branch(w.checkout())), "main");
    // A checkout whose default branch cannot be told still prepares.
    EXPECT_TRUE(w.prepare(w.request()));
}

}  // namespace
