// The user's checkout around a fix, and each resolution's status, in real repositories:
// budgets exact and one over, new files beside the fix's paths, hostile new files, and the
// status of a fix merged, cherry-picked, ahead or dirty. No scratch folder is left.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "defect_resolution/defect_test_util.hpp"
#include "support/git_world.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/text.hpp"
#include "zorva/defect_resolution/checkout.hpp"
#include "zorva/defect_resolution/status.hpp"
#include "zorva/defect_resolution/worktree.hpp"

namespace {

using namespace defect_test;
namespace fs = std::filesystem;
using zorva::git::UntrustedGitError;

// Scratch repositories go to a temporary folder of this test's own, checked empty at the end.
struct PrivateTemp : ::testing::Test {
    // As a member it is removed only after the destructor's body has looked inside it.
    support::TempDir temp{"zorva-scratch"};
    // No value means TMPDIR was not set at all, which the destructor restores by unsetting it, not
    // by setting an empty string.
    std::optional<std::string> saved;
    PrivateTemp() {
        if (const char* t = std::getenv("TMPDIR")) saved = t;
        ::setenv("TMPDIR", temp.path().c_str(), 1);
    }
    // Runs after the test body has returned, so the worlds made there are already gone and
    // whatever is still in the folder was left behind.
    ~PrivateTemp() override {
        EXPECT_TRUE(fs::is_empty(temp.path())) << "a scratch folder was left";
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

using CheckoutChanges = PrivateTemp;
using ResolutionStatus = PrivateTemp;

// Flattens three outcomes into one line to compare: a failed run is "error", a run that found no
// change is "none", and a reply lists its paths, then each new file with its content's size, or
// null where the content was withheld. The patch and the head are not in the text, so tests that
// need them check the fields.
std::string changes_text(const zorva::git::GitResult<std::optional<dr::CheckoutChangesReply>>& r) {
    if (!r) return "error";
    if (!*r) return "none";
    std::string out = "files:";
    for (const auto& f : (*r)->files) out += " " + f;
    out += " | new:";
    for (const auto& f : (*r)->newFiles) out += " " + f.path + (f.content ? "=" + std::to_string(f.content->size()) : "=null");
    return out + ((*r)->truncated ? " | truncated" : "");
}

// A one-line change to p.txt whose patch is exactly SIZE bytes, its last character TAIL.
void patch_of_size(const support::GitWorld& w, std::size_t size, const std::string& tail = "a") {
    // Needs p.txt committed as one line other than "a", so that the probe shows a one-line change.
    // The probe measures the patch around a one-byte line, and the real line is then sized to fill
    // the rest.
    w.write(w.checkout(), "p.txt", "a\n");
    auto probe = dr::collect_checkout_changes(w.checkout(), {"p.txt"});
    ASSERT_TRUE(probe && *probe);
    const std::size_t overhead = (*probe)->patch.size() - 1;  // everything but the one-byte line
    ASSERT_GT(size, overhead + tail.size());
    // For a SIZE of 30,000 and an overhead of H, the line is 30,000 - H bytes including TAIL; its
    // newline is already part of the overhead, so the patch comes to 30,000.
    w.write(w.checkout(), "p.txt", std::string(size - overhead - tail.size(), 'a') + tail + "\n");
}

// The list may hold 1 to 201 paths: the empty list and 202 are refused, while 201 names that do
// not exist pass the check and simply show no change.
TEST_F(CheckoutChanges, PathListsAreCheckedBeforeGitRuns) {
    support::GitWorld w;
    std::vector<std::string> many;
    for (int i = 0; i < 202; ++i) many.push_back("f" + std::to_string(i));
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), {})), "error");
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), many)), "error");
    many.pop_back();
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), many)), "none");
    // Each bad path travels with a good one, so a single bad entry refuses the whole list instead
    // of being dropped from it.
    for (std::string bad : {".git/config", "a/../b", "/etc/passwd", "a\\b", "a//b", "./a", "sub/.git", ""}) {
        auto r = dr::collect_checkout_changes(w.checkout(), {"README.md", bad});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), UntrustedGitError::invalid) << bad;
    }
    // A component equal to .git is refused, but not a longer name that begins with it; a path may
    // be up to 4,096 bytes long.
    EXPECT_TRUE(dr::is_safe_relative_path(".gitignore"));
    EXPECT_TRUE(dr::is_safe_relative_path(std::string(4096, 'a')));
    EXPECT_FALSE(dr::is_safe_relative_path(std::string(4097, 'a')));
}

TEST_F(CheckoutChanges, WhatCountsAroundTheFix) {
    support::GitWorld w;
    w.commit(w.checkout(), "src/fix.c", "old\n");
    w.commit(w.checkout(), "src/other.c", "other\n");
    w.commit(w.checkout(), "elsewhere/x.c", "x\n");
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), {"src/fix.c"})), "none");
    w.write(w.checkout(), "elsewhere/x.c", "changed\n");
    w.write(w.checkout(), "elsewhere/new.c", "new\n");
    // Both a changed and a new file exist now, but in a folder holding none of the fix's paths, so
    // the answer stays none.
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), {"src/fix.c"})), "none");
    w.write(w.checkout(), "src/other.c", "changed beside\n");  // modified beside: not counted
    w.write(w.checkout(), "src/new.c", "new beside\n");
    w.stage(w.checkout(), "src/added.c", "added beside\n");
    fs::create_directories(w.checkout() / "src/sub");
    w.write(w.checkout(), "src/sub/deeper.c", "below\n");  // a folder below: not beside
    // Git by default quotes such a name, with octal escapes for the accented letter's two bytes;
    // the reply must carry the raw bytes.
    w.write(w.checkout(), "src/caf\xc3\xa9.c", "accent\n");
    // The staged file is listed but is not among the new files, since it is already in the index.
    // The sizes are those of the texts with their newlines: 7 for the accent file and 11 for
    // src/new.c.
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), {"src/fix.c"})),
              "files: src/added.c src/caf\xc3\xa9.c src/new.c | new: src/caf\xc3\xa9.c=7 src/new.c=11");
    fs::remove(w.checkout() / "src/fix.c");
    auto deleted = dr::collect_checkout_changes(w.checkout(), {"src/fix.c"});
    ASSERT_TRUE(deleted && *deleted);
    EXPECT_EQ((*deleted)->files.front(), "src/added.c");
    EXPECT_NE((*deleted)->patch.find("deleted file mode"), std::string::npos);
    EXPECT_EQ((*deleted)->head, w.head(w.checkout()));
    // A top-level path's folder is the top folder.
    w.write(w.checkout(), "top-new.txt", "t\n");
    // README.md itself is unchanged; the new file beside it is enough for a reply. The changes
    // still lying in src and elsewhere are in folders below and do not count.
    auto top = dr::collect_checkout_changes(w.checkout(), {"README.md"});
    EXPECT_EQ(changes_text(top), "files: top-new.txt | new: top-new.txt=2");
}

TEST_F(CheckoutChanges, BudgetsExactAndOneOver) {
    support::GitWorld w;
    w.commit(w.checkout(), "p.txt", "x\n");
    patch_of_size(w, 32'768);
    auto whole = dr::collect_checkout_changes(w.checkout(), {"p.txt"});
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->patch.size(), 32'768u);
    EXPECT_FALSE((*whole)->truncated);
    // Over the budget with a two-byte character across it: cut before that character.
    patch_of_size(w, 32'770, "\xc3\xa9");
    // The patch is 32,770 bytes and ends in the two-byte character and a newline, so bytes 32,768
    // and 32,769 are the character. The budget would keep the first of them alone; the cut goes
    // back to 32,767 to leave valid UTF-8.
    auto cut = dr::collect_checkout_changes(w.checkout(), {"p.txt"});
    ASSERT_TRUE(cut && *cut);
    EXPECT_EQ((*cut)->patch.size(), 32'767u);
    EXPECT_TRUE(base::is_valid_utf8((*cut)->patch));
    EXPECT_TRUE((*cut)->truncated);

    // What the patch leaves is the new files' budget.
    patch_of_size(w, 30'000);
    // 30,000 bytes of patch leave 2,768 for new files, so 3,000 do not fit: the file is still
    // listed, but without content, and the reply is marked truncated.
    w.write(w.checkout(), "q.txt", std::string(3'000, 'q'));
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), {"p.txt"})),
              "files: p.txt q.txt | new: q.txt=null | truncated");
    w.write(w.checkout(), "q.txt", std::string(2'768, 'q'));
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(w.checkout(), {"p.txt"})), "files: p.txt q.txt | new: q.txt=2768");
}

TEST_F(CheckoutChanges, NewFilesBoundedAndNeverTrusted) {
    support::GitWorld w;
    w.commit(w.checkout(), "n/keep.txt", "k\n");
    // Makes 21 new files, f10 to f30, one more than the reply describes: all 21 paths are listed,
    // but only 20 get an entry among the new files.
    for (int i = 10; i < 31; ++i) w.write(w.checkout(), "n/f" + std::to_string(i), "x");
    auto many = dr::collect_checkout_changes(w.checkout(), {"n/keep.txt"});
    ASSERT_TRUE(many && *many);
    EXPECT_EQ((*many)->newFiles.size(), 20u);
    EXPECT_EQ((*many)->files.size(), 21u);
    EXPECT_TRUE((*many)->truncated);

    support::GitWorld h;
    h.commit(h.checkout(), "n/keep.txt", "k\n");
    h.write(h.sandbox().root(), "secret.txt", "secret\n");
    h.link(h.checkout(), "n/link", (h.sandbox().root() / "secret.txt").native());
    h.write(h.checkout(), "n/binary", std::string("\xff\xfe", 2));
    // The length is given because the literal alone would end at its NUL byte.
    h.write(h.checkout(), "n/nul", std::string("a\0b", 3));
    ASSERT_EQ(::mkfifo((h.checkout() / "n/fifo").c_str(), 0600), 0);
    h.write(h.checkout(), "n/plain", "fine\n");
    // The total size is far below the budget, yet the reply is marked truncated: content withheld
    // from a file counts as something missing.
    EXPECT_EQ(changes_text(dr::collect_checkout_changes(h.checkout(), {"n/keep.txt"})),
              "files: n/binary n/link n/nul n/plain | new: n/binary=null n/link=null n/nul=null n/plain=5 | truncated")
        << "git lists no FIFO, and none is waited on";
}

TEST_F(CheckoutChanges, ASha256Checkout) {
    support::GitWorld w(support::GitWorld::Sha256);
    w.write(w.checkout(), "README.md", "changed\n");
    auto r = dr::collect_checkout_changes(w.checkout(), {"README.md"});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->head.size(), 64u);
    EXPECT_EQ((*r)->files, std::vector<std::string>{"README.md"});
}

struct StatusWorld {
    support::GitWorld world;
    dr::DefectResolutionRecordV1 record;
    explicit StatusWorld(support::GitWorld::ObjectFormat f = support::GitWorld::Sha1) : world(f) {
        record = sample_record(world.worktree().native(), world.checkout().native(), world.base_commit());
    }
    std::string status() {
        auto s = dr::apply_status(record);
        if (!s) return "error";
        if (!*s) return "none";
        std::string left;
        for (auto k : (*s)->leftOut) left += (left.empty() ? "" : ",") + std::string(dr::left_out_word(k));
        return std::string("uncommitted=") + ((*s)->uncommitted ? "1" : "0") + " ahead=" + std::to_string((*s)->ahead) +
               " broughtIn=" + ((*s)->broughtIn ? "1" : "0") + " leftOut=[" + left + "]";
    }
};

TEST_F(ResolutionStatus, Table) {
    struct Case {
        const char* name;
        std::function<void(StatusWorld&)> setup;
        std::string expected;
        support::GitWorld::ObjectFormat format = support::GitWorld::Sha1;
    };
    // Read ahead as the worktree's commits missing from the checkout's history. For broughtIn
    // nothing may be uncommitted, but a commit also counts when its change is in the checkout
    // under another id. An untouched worktree therefore counts as brought in.
    const std::vector<Case> cases = {
        {"nothing done yet", [](StatusWorld&) {}, "uncommitted=0 ahead=0 broughtIn=1 leftOut=[]"},
        {"one commit ahead", [](StatusWorld& s) { s.world.commit(s.world.worktree(), "src/fix.c", "f\n"); },
         "uncommitted=0 ahead=1 broughtIn=0 leftOut=[]"},
        {"merged into the checkout", [](StatusWorld& s) {
             // The checkout's own commit makes the two branches diverge before the merge;
             // afterwards the fix is part of the checkout's history and ahead falls to 0.
             s.world.commit(s.world.worktree(), "src/fix.c", "f\n");
             s.world.commit(s.world.checkout(), "other.c", "o\n");
             s.world.merge_fix();
         }, "uncommitted=0 ahead=0 broughtIn=1 leftOut=[]"},
        {"merged, but the worktree is dirty", [](StatusWorld& s) {
             s.world.commit(s.world.worktree(), "src/fix.c", "f\n");
             s.world.merge_fix();
             s.world.write(s.world.worktree(), "src/fix.c", "more\n");
         }, "uncommitted=1 ahead=0 broughtIn=0 leftOut=[]"},
        {"cherry-picked into the checkout", [](StatusWorld& s) {
             s.world.commit(s.world.worktree(), "src/fix.c", "f\n");
             s.world.commit(s.world.worktree(), "src/fix2.c", "g\n");
             // Gives the picked commits another parent and so other ids, which is why ahead stays
             // 2; only their equal changes show that the fix has arrived.
             s.world.commit(s.world.checkout(), "other.c", "o\n");
             s.world.cherry_pick_fix();
         }, "uncommitted=0 ahead=2 broughtIn=1 leftOut=[]"},
        {"one commit of two cherry-picked", [](StatusWorld& s) {
             s.world.commit(s.world.worktree(), "src/fix.c", "f\n");
             s.world.commit(s.world.checkout(), "other.c", "o\n");
             s.world.cherry_pick_fix();
             s.world.commit(s.world.worktree(), "src/fix2.c", "g\n");
         }, "uncommitted=0 ahead=2 broughtIn=0 leftOut=[]"},
        {"a staged change", [](StatusWorld& s) { s.world.stage(s.world.worktree(), "README.md", "s\n"); },
         "uncommitted=1 ahead=0 broughtIn=0 leftOut=[]"},
        {"an ordinary new file is work still to keep", [](StatusWorld& s) {
             s.world.write(s.world.worktree(), "src/new.c", "n\n");
         }, "uncommitted=1 ahead=0 broughtIn=0 leftOut=[]"},
        {"an outward link is set aside", [](StatusWorld& s) {
             s.world.link(s.world.worktree(), "escape", "../../outside");
         }, "uncommitted=0 ahead=0 broughtIn=1 leftOut=[link_out]"},
        {"a link that stays inside is new work", [](StatusWorld& s) {
             s.world.link(s.world.worktree(), "inside", "README.md");
         }, "uncommitted=1 ahead=0 broughtIn=0 leftOut=[]"},
        {"the record's own kinds are kept", [](StatusWorld& s) {
             // The status joins what the record already notes with what is found on disk now.
             s.record.leftOut = {dr::LeftOutKind::ignored_on_disk};
             s.world.link(s.world.worktree(), "escape", "/etc");
         }, "uncommitted=0 ahead=0 broughtIn=1 leftOut=[link_out,ignored_on_disk]"},
        {"the worktree switched to another branch", [](StatusWorld& s) {
             s.world.git_ok(s.world.worktree(), {"switch", "-q", "-c", "other"});
         }, "none"},
        {"the worktree gone", [](StatusWorld& s) { fs::remove_all(s.world.worktree()); }, "none"},
        {"a SHA-256 repository, one commit ahead", [](StatusWorld& s) {
             s.world.commit(s.world.worktree(), "src/fix.c", "f\n");
         }, "uncommitted=0 ahead=1 broughtIn=0 leftOut=[]", support::GitWorld::Sha256},
    };
    for (const Case& c : cases) {
        StatusWorld s(c.format);
        c.setup(s);
        EXPECT_EQ(s.status(), c.expected) << c.name;
    }
}

TEST_F(ResolutionStatus, LeftOutWithoutAWorktreeIsTheRecordsOwn) {
    StatusWorld s;
    s.record.leftOut = {dr::LeftOutKind::ignored_on_disk};
    s.world.link(s.world.worktree(), "escape", "/etc");
    EXPECT_EQ(*dr::current_left_out(s.record), (std::set<dr::LeftOutKind>{dr::LeftOutKind::link_out,
                                                                          dr::LeftOutKind::ignored_on_disk}));
    s.world.detach(s.world.worktree());
    // The same link no longer adds its kind once the worktree is detached; the call still succeeds
    // with what the record holds.
    EXPECT_EQ(*dr::current_left_out(s.record), (std::set<dr::LeftOutKind>{dr::LeftOutKind::ignored_on_disk}));
}

TEST_F(ResolutionStatus, ScreeningTheBranchForTheCheckout) {
    StatusWorld clean;
    clean.world.commit(clean.world.worktree(), "src/fix.c", "f\n");
    // Success with an empty set means nothing had to be left out, which differs from the failure
    // expected at the end.
    EXPECT_EQ(*dr::screen_resolution_branch(clean.record), std::set<dr::LeftOutKind>{});
    StatusWorld linked;
    linked.world.commit(linked.world.worktree(), "src/fix.c", "f\n");
    linked.world.link(linked.world.worktree(), "escape", "../../outside");
    // The link is committed here and so is part of the branch, unlike the uncommitted links in the
    // status table.
    linked.world.git_ok(linked.world.worktree(), {"add", "--", "escape"});
    linked.world.git_ok(linked.world.worktree(), {"commit", "-q", "-m", "a link out"});
    EXPECT_EQ(*dr::screen_resolution_branch(linked.record), std::set<dr::LeftOutKind>{dr::LeftOutKind::link_out});
    linked.record.repositoryRoot = linked.world.worktree().native();  // a linked worktree is no main checkout
    EXPECT_FALSE(dr::screen_resolution_branch(linked.record));
}

}  // namespace
