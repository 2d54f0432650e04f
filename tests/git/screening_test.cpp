/*
 * Exercises screen_branch and commit_without_left_outs on real repositories, with the repository's
 * own checkout on one side and a linked worktree on branch "agent" on the other. Tests commit in
 * the worktree, screen the range from the fixture's base to the branch tip, then ask git from the
 * root what the branch now holds. screen_branch rewrites the offending commits and moves the
 * branch, while commit_without_left_outs returns a commit id. Later tests cover refused arguments,
 * a concurrent writer and the two small parsing helpers.
 */
#include "zorva/git/screening.hpp"

#include "git_test_util.hpp"
#include "support/temp_dir.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

class ScreeningTest : public testing::GitTest {
protected:
    void SetUp() override {
        root = repo();
        write(root / ".gitignore", "secret.env\nbuild/\n");
        // The ignore rules are part of base, so they lie outside the screened range yet apply to
        // whatever the branch adds.
        base = commit_all(root, "ignore rules");
        layout = locate_repository_layout(root).value();
        worktree = add_worktree(root, "agent");
    }
    std::string raw(const std::string& commit) const { return git(root, {"cat-file", "commit", commit}); }
    // A rewritten commit necessarily gets new tree and parent ids, so these lines are dropped and
    // the rest (author, committer, message) can be compared exactly. The filter runs over the
    // message too, so test messages must not have lines starting with "tree " or "parent ".
    std::string header_without_tree_and_parents(const std::string& commit) const {
        std::string text = raw(commit), kept;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (!line.starts_with("tree ") && !line.starts_with("parent ")) kept += line + "\n";
            // The last line may lack a line feed: end is then npos, substr stops at the end of the
            // text, and this jump ends the loop.
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return kept;
    }
    fs::path root, worktree;
    std::string base;
    RepositoryLayout layout;
};

TEST_F(ScreeningTest, UnaffectedBranchKeepsEveryId) {
    write(worktree / "a.txt", "a\n");
    commit_all(worktree, "one");
    // The target resolves inside the worktree, so this link is no reason to rewrite anything.
    fs::create_symlink("a.txt", worktree / "inside");
    std::string tip = commit_all(worktree, "two");
    auto result = screen_branch(layout, "agent", base, worktree);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->kinds.empty());
    EXPECT_EQ(git(root, {"rev-parse", "agent"}), tip);
    // An unchanged id alone would not rule out a pointless ref update; the reflog would show one.
    EXPECT_EQ(git(root, {"reflog", "show", "--format=%gs", "agent"}).find("Vorlan"), std::string::npos);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(ScreeningTest, BaseAsTipWritesNothing) {
    auto result = screen_branch(layout, "agent", base, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->kinds.empty());
    EXPECT_EQ(git(root, {"rev-parse", "agent"}), base);
}

TEST_F(ScreeningTest, IgnoredFileIsLeftOutOfEveryCommitAndMetadataStays) {
    write(root / "secret.env", "user's own\n");  // ignored in the checkout, untracked
    write(worktree / "secret.env", "agent v1\n");
    write(worktree / "code.c", "int x;\n");
    // Plain add refuses an ignored path, so -f is what gets secret.env into the history.
    git(worktree, {"add", "-f", "secret.env", "code.c"});
    // The blank line and doubled spaces would expose a rewrite that reformats the message.
    git(worktree, {"commit", "-q", "-m", "first\n\nbody  with  spaces\n"});
    std::string first = git(worktree, {"rev-parse", "HEAD"});
    write(worktree / "secret.env", "agent v2\n");
    git(worktree, {"commit", "-q", "-am", "second"});
    write(worktree / "other.c", "int y;\n");
    // This commit changes only other.c, but its tree still carries secret.env and its parent is
    // rewritten, so it needs a new id as well.
    std::string tip = commit_all(worktree, "third touches nothing left out");
    auto result = screen_branch(layout, "agent", base, worktree);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kinds, LeftOutKinds{LeftOutKind::ignored});
    // Two commits touched the path, yet it is reported once.
    EXPECT_EQ(result->left_out, (std::vector<std::string>{"secret.env"}));
    std::string new_tip = git(root, {"rev-parse", "agent"});
    ASSERT_NE(new_tip, tip);
    std::string listing = git(root, {"rev-list", "--reverse", base + ".." + new_tip});
    std::vector<std::string> old_ids = {first, git(root, {"rev-parse", tip + "~1"}), tip};
    std::vector<std::string> new_ids;
    // Each id takes 40 characters plus a line feed, so three ids start at 0, 41 and 82; the oldest
    // comes first, as in old_ids.
    for (size_t at = 0; at < listing.size(); at = listing.find('\n', at) == std::string::npos ? listing.size() : listing.find('\n', at) + 1)
        new_ids.push_back(listing.substr(at, 40));
    ASSERT_EQ(new_ids.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(header_without_tree_and_parents(new_ids[i]), header_without_tree_and_parents(old_ids[i]));
        EXPECT_EQ(git(root, {"ls-tree", "--name-only", new_ids[i]}).find("secret.env"), std::string::npos);
    }
    EXPECT_NE(git(root, {"reflog", "show", "--format=%gs", "agent"}).find("Vorlan: leave out"), std::string::npos);
    // The worktree's index now matches the new tip for the left-out path.
    EXPECT_EQ(git(worktree, {"ls-files", "secret.env"}), "");
    EXPECT_EQ(support::read_file(root / "secret.env"), "user's own\n");
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(ScreeningTest, MergeCommitKeepsItsParentsMapped) {
    fs::create_symlink("/etc/passwd", worktree / "escape");
    std::string bad = commit_all(worktree, "link out");
    // Starting from base keeps the link out of the side commit, which therefore has nothing to
    // rewrite.
    git(worktree, {"checkout", "-q", "-b", "side", base});
    write(worktree / "side.txt", "s\n");
    std::string side = commit_all(worktree, "side");
    git(worktree, {"checkout", "-q", "agent"});
    git(worktree, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    auto result = screen_branch(layout, "agent", base, worktree);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kinds, LeftOutKinds{LeftOutKind::link});
    std::string parents = git(root, {"rev-list", "--parents", "-n", "1", "agent"});
    // The merge id and two parents make 3 * 40 characters plus two spaces, 122; losing a parent
    // would leave 81.
    EXPECT_EQ(parents.size(), 40u * 3 + 2);
    // The side parent keeps its original id, while the parent that introduced the link is
    // replaced.
    EXPECT_NE(parents.find(side), std::string::npos);
    EXPECT_EQ(parents.find(bad), std::string::npos);
    EXPECT_EQ(git(root, {"ls-tree", "--name-only", "agent"}).find("escape"), std::string::npos);
}

TEST_F(ScreeningTest, WorktreeOnAnotherBranchStillMovesTheBranch) {
    fs::create_symlink("/etc", worktree / "escape");
    std::string tip = commit_all(worktree, "link out");
    // The worktree's HEAD leaves agent, so its index no longer belongs to the branch being moved.
    // Screening still succeeds and only reports on stderr that the index was not replaced.
    git(worktree, {"checkout", "-q", "-b", "elsewhere"});
    ::testing::internal::CaptureStderr();
    auto result = screen_branch(layout, "agent", base, worktree);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);
    EXPECT_NE(git(root, {"rev-parse", "agent"}), tip);
    EXPECT_NE(err.find("zorva_screen_branch worktree_index_not_replaced"), std::string::npos);
}

TEST_F(ScreeningTest, RootCommitInRangeIsUntrustedAndBadIdsFail) {
    EXPECT_EQ(screen_branch(layout, "agent", "HEAD", std::nullopt).error(), UntrustedGitError::git_failed);
    EXPECT_EQ(screen_branch(layout, "-agent", base, std::nullopt).error(), UntrustedGitError::invalid);
    // An orphan branch shares no history with base, so the range reaches a commit without parents.
    git(worktree, {"checkout", "-q", "--orphan", "orphan"});
    commit_all(worktree, "root");
    EXPECT_EQ(screen_branch(layout, "orphan", base, std::nullopt).error(), UntrustedGitError::git_untrusted);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(ScreeningTest, CommitWithoutLeftOuts) {
    write(worktree / "plain.txt", "p\n");
    std::string clean_tip = commit_all(worktree, "plain");
    auto clean = commit_without_left_outs(layout, base, clean_tip);
    ASSERT_TRUE(clean);
    // With nothing to leave out, the given tip itself comes back and no extra commit is made.
    EXPECT_EQ(clean->commit, clean_tip);
    EXPECT_TRUE(clean->kinds.empty());

    fs::create_symlink("../../outside", worktree / "escape");
    std::string tip = commit_all(worktree, "link");
    auto left = commit_without_left_outs(layout, base, tip);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->kinds, LeftOutKinds{LeftOutKind::link});
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", left->commit}), "Leave out links to folders outside the project");
    // "^@" lists all parents, so equality means exactly one: the removal is a new commit on top of
    // tip, and the earlier history is not rewritten.
    EXPECT_EQ(git(root, {"rev-parse", left->commit + "^@"}), tip);
    EXPECT_EQ(git(root, {"ls-tree", "--name-only", left->commit}).find("escape"), std::string::npos);
    EXPECT_NE(git(root, {"ls-tree", "--name-only", left->commit}).find("plain.txt"), std::string::npos);
    EXPECT_TRUE(scratch_folders().empty());
}

// A git that moves the branch to MOVED_TO just before the walk's listing, as another
// writer would.
fs::path racing_git(const fs::path& dir, const fs::path& real_git, const std::string& trigger,
                    const std::string& ref, const std::string& moved_to) {
    fs::path program = dir / "git";
    // The script checks each argument, moves the ref when one equals the trigger, then hands the
    // unchanged arguments to the real git. trigger, ref and moved_to are inserted unquoted, so
    // each must be a single plain shell word.
    write(program, "#!/bin/sh\n"
                   "for a in \"$@\"; do if [ \"$a\" = " + trigger + " ]; then '" + real_git.string() +
                       "' update-ref " + ref + " " + moved_to + "; fi; done\n"
                   "exec '" + real_git.string() + "' \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST_F(ScreeningTest, LostRaceLeavesTheBranchAlone) {
    fs::create_symlink("/etc", worktree / "escape");
    commit_all(worktree, "link out");
    write(worktree / "more", "m\n");
    std::string moved = commit_all(worktree, "moved here meanwhile");
    // The reset puts the branch back on the link commit, but the newer commit stays in the object
    // store for update-ref to point at.
    git(worktree, {"reset", "-q", "--hard", "HEAD~1"});
    support::TempDir bin;
    use_git_executable(racing_git(bin.path(), sandbox.git_path(), "rev-list", "refs/heads/agent", moved));
    auto result = screen_branch(layout, "agent", base, worktree);
    use_git_executable(sandbox.git_path());
    EXPECT_EQ(result.error(), UntrustedGitError::git_failed);
    // The other writer's commit wins: the branch is neither overwritten with a screened tip nor
    // put back.
    EXPECT_EQ(git(root, {"rev-parse", "agent"}), moved);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST(IdentityLine, ParsesAuthorAndCommitter) {
    // Extra spaces around the author's name check that it is trimmed, while time and zone stay
    // together as one string.
    std::string header = "tree x\nauthor  A B  <a@b> 1700000000 +0200\ncommitter C <c@d> 1 -0100\n";
    EXPECT_EQ(parse_identity_line(header, "author"), (IdentityLine{"A B", "a@b", "1700000000 +0200"}));
    EXPECT_EQ(parse_identity_line(header, "committer"), (IdentityLine{"C", "c@d", "1 -0100"}));
    EXPECT_FALSE(parse_identity_line("author nobody\n", "author"));
    // An id without an entry in the table passes through unchanged, as "a" does here; "b" becomes
    // "B".
    EXPECT_EQ(map_through_table({"a", "b"}, {{"b", "B"}}), (std::vector<std::string>{"a", "B"}));
}

}  // namespace
}  // namespace zorva::git
