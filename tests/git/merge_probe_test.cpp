/*
 * Asks whether merging a commit into a checkout would run into the user's own uncommitted work.
 * The fixture keeps the main checkout as the user's side and a linked worktree on branch plan as
 * the other side; tests commit on the latter, dirty the former and probe. Both share one object
 * store, so the main checkout can resolve the other side's commit id.
 */
#include "zorva/git/merge_probe.hpp"

#include "git_test_util.hpp"

namespace zorva::git {
namespace {

using testing::write;
namespace fs = std::filesystem;

class MergeProbeTest : public testing::GitTest {
protected:
    // shared.txt is committed before the worktree branches off, so both sides start with it and a
    // later edit touches a tracked file.
    void SetUp() override {
        root = repo();
        sandbox.commit_file(root, "shared.txt", "one\n");
        worktree = add_worktree(root, "plan");
    }
    std::string other_commit(const std::vector<std::string>& files) {
        for (const auto& f : files) write(worktree / f, "theirs\n");
        return commit_all(worktree, "other side");
    }
    fs::path root, worktree;
};

TEST_F(MergeProbeTest, Outcomes) {
    std::string other = other_commit({"shared.txt", "added.txt"});
    EXPECT_EQ(probe_merge_conflicts(root, other).value(), MergeProbeOutcome{});
    write(root / "shared.txt", "mine\n");
    EXPECT_EQ(probe_merge_conflicts(root, other).value(),
              (MergeProbeOutcome{MergeProbeOutcome::Kind::collisions, {"shared.txt"}}));
    write(root / "added.txt", "untracked of mine\n");
    EXPECT_EQ(probe_merge_conflicts(root, other).value(),
              (MergeProbeOutcome{MergeProbeOutcome::Kind::collisions, {"added.txt", "shared.txt"}}));
    // Staged changes take precedence: added.txt still collides, yet the outcome is now
    // staged_changes.
    git(root, {"add", "shared.txt"});
    EXPECT_EQ(probe_merge_conflicts(root, other).value().kind, MergeProbeOutcome::Kind::staged_changes);
    EXPECT_EQ(git(root, {"diff", "--cached", "--name-only"}), "shared.txt");  // the user's index is as it was
    // A commit argument starting with a dash is refused as invalid instead of reaching git as an
    // option.
    EXPECT_EQ(probe_merge_conflicts(root, "--output=/tmp/x").error(), UntrustedGitError::invalid);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(MergeProbeTest, AtMostTwentyCollisionsInOrder) {
    std::vector<std::string> files;
    // Counting from 10 keeps every name at two digits, so text order equals number order: of p10
    // to p34 the first twenty end at p29.
    for (int i = 0; i < 25; ++i) files.push_back("p" + std::to_string(10 + i));
    std::string other = other_commit(files);
    for (const auto& f : files) write(root / f, "mine\n");
    auto outcome = probe_merge_conflicts(root, other).value();
    ASSERT_EQ(outcome.collisions.size(), 20u);
    EXPECT_EQ(outcome.collisions.front(), "p10");
    EXPECT_EQ(outcome.collisions.back(), "p29");
}

TEST_F(MergeProbeTest, UnrelatedHistoriesFail) {
    // The next commit on an orphan branch has no parent, so the two sides share no merge base and
    // the probe must report an error, not a clean outcome.
    git(worktree, {"checkout", "-q", "--orphan", "lonely"});
    std::string other = commit_all(worktree, "unrelated");
    EXPECT_EQ(probe_merge_conflicts(root, other).error(), UntrustedGitError::git_failed);
    EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(MergeProbeTest, LinkedWorktreeCheck) {
    EXPECT_TRUE(is_linked_worktree_of(root, worktree));
    EXPECT_FALSE(is_linked_worktree_of(root, root));
    fs::path other_root = repo("other");
    // A genuine linked worktree, but of another repository, so being linked is not enough.
    fs::path foreign = add_worktree(other_root, "foreign");
    EXPECT_FALSE(is_linked_worktree_of(root, foreign));
}

}  // namespace
}  // namespace zorva::git
