// The git probes of plan worktrees over real repositories.
#include "zorva/plan_worktrees/probes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/plan_worktree_world.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using support::PlanWorktreeWorld;
using Error = PlanWorktreeCatalogError;

// Lists what stands in the world's temporary folder, so a test can see that a probe cleared away
// its scratch repository.
std::vector<std::string> scratch_folders(const PlanWorktreeWorld& world) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(world.tmp())) names.push_back(entry.path().filename());
    return names;
}

// The id must name a commit: a tree or a blob exists in the repository as well, but neither can
// serve as a baseline.
TEST(CheckCommitExists, ACommitGivesItsTreeAndATreeOrBlobIdIsUnavailable) {
    PlanWorktreeWorld world;
    const fs::path& root = world.checkout();
    CommitBasis basis{world.base_commit(), "snap-1", "world-1"};
    auto checked = check_commit_exists(basis, root);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->treeId, world.git(root, {"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(checked->repositorySnapshotId, "snap-1");
    EXPECT_FALSE(checked->note);
    // Besides the tree and the blob, forty zeros name no object, and the last entry would be read
    // as an option if it reached git unchecked.
    for (const std::string& id : {world.git(root, {"rev-parse", "HEAD^{tree}"}),
                                  world.git(root, {"rev-parse", "HEAD:README"}), std::string(40, '0'),
                                  std::string("--output=/tmp/x")}) {
        EXPECT_EQ(check_commit_exists({id, "s", "w"}, root).error(), "plan_worktree_commit_unavailable") << id;
    }
    // A linked worktree is not a repository layout we trust as a root.
    EXPECT_EQ(check_commit_exists(basis, world.worktree()).error(), "plan_worktree_git_untrusted");
}

TEST(CheckCommitExists, SixtyFourDigitObjectIdsAreUnavailable) {
    PlanWorktreeWorld world;
    fs::path repo = world.sandbox().root() / "sha256";
    world.git(world.sandbox().root(), {"init", "-q", "--object-format=sha256", repo.string()});
    world.sandbox().commit_file(repo, "a.txt", "a\n");
    std::string commit = world.git(repo, {"rev-parse", "HEAD"});
    ASSERT_EQ(commit.size(), 64u);
    // The commit does exist in this repository, so the refusal comes from the width of its id and
    // not from a failed lookup.
    EXPECT_EQ(check_commit_exists({commit, "s", "w"}, repo).error(), "plan_worktree_commit_unavailable");
}

TEST(CatalogDefaultBranch, TheProjectsBranchWhenItNamesACommit) {
    PlanWorktreeWorld world;
    EXPECT_EQ(catalog_default_branch(world.root(), world.checkout().string()).value(), "main");
    // A folder the catalog has no project for is a mismatch, whereas the path below is not valid
    // UTF-8 and is refused as an argument.
    EXPECT_EQ(catalog_default_branch(world.root(), (world.sandbox().root() / "nope").string()).error(),
              Error::catalog_mismatch);
    EXPECT_EQ(catalog_default_branch(world.root(), "/tmp/\xFF").error(), Error::invalid);
}

TEST(BranchDivergence, AheadTwoBehindOne) {
    PlanWorktreeWorld world;
    world.commit_on_plan("p1.txt", "1\n");
    world.commit_on_plan("p2.txt", "2\n");
    world.commit_on_target("t1.txt", "1\n");
    // Ahead counts the plan's commits that the target lacks, here p1 and p2; behind counts the
    // target's own, here t1.
    auto divergence = branch_divergence(world.checkout(), "main", world.branch());
    ASSERT_TRUE(divergence);
    EXPECT_EQ(divergence->ahead, 2u);
    EXPECT_EQ(divergence->behind, 1u);
    EXPECT_TRUE(divergence->checkout_clean);
    EXPECT_TRUE(divergence->on_target);
    EXPECT_FALSE(divergence->conflict);
    EXPECT_EQ(divergence->left_outs.kind, git::MergeProbeOutcome::Kind::clean);
    // The merge is tried out in a scratch folder, which must be gone once the probe returns.
    EXPECT_TRUE(scratch_folders(world).empty());
}

TEST(BranchDivergence, AFileBothSidesChangedThatMergesCleanlyIsNoConflict) {
    PlanWorktreeWorld world;
    // The sides change line one and line five, far enough apart for git to merge both edits.
    world.commit_on_plan("shared.txt", "ONE\ntwo\nthree\nfour\nfive\n");
    world.commit_on_target("shared.txt", "one\ntwo\nthree\nfour\nFIVE\n");
    // The three-argument merge-tree says "changed in both" here; the merge itself is clean.
    std::string base = world.git(world.checkout(), {"merge-base", "main", world.branch()});
    EXPECT_NE(world.git(world.checkout(), {"merge-tree", base, "main", world.branch()}).find("changed in both"),
              std::string::npos);
    // Refs and loose objects are noted before the probe, since a merge run in the checkout's own
    // repository would add objects there.
    const std::string refs = world.git(world.checkout(), {"for-each-ref"});
    const std::string objects = world.git(world.checkout(), {"count-objects"});
    auto divergence = branch_divergence(world.checkout(), "main", world.branch());
    ASSERT_TRUE(divergence);
    EXPECT_FALSE(divergence->conflict);
    // The merge ran in the scratch repository: no ref and no object of the checkout's.
    EXPECT_EQ(world.git(world.checkout(), {"for-each-ref"}), refs);
    EXPECT_EQ(world.git(world.checkout(), {"count-objects"}), objects);
}

TEST(BranchDivergence, ARealConflictAndUnrelatedHistories) {
    PlanWorktreeWorld world;
    world.commit_on_plan("shared.txt", "plan\n");
    world.commit_on_target("shared.txt", "target\n");
    auto conflicting = branch_divergence(world.checkout(), "main", world.branch());
    ASSERT_TRUE(conflicting);
    // Both sides replaced the whole file with different text, so no merged version exists.
    EXPECT_TRUE(conflicting->conflict);

    world.git(world.checkout(), {"checkout", "-q", "--orphan", "lonely"});
    // Empties the index and the folder, so the orphan branch holds only other.txt and has no
    // commit in common with the plan.
    world.git(world.checkout(), {"rm", "-rfq", "."});
    world.sandbox().commit_file(world.checkout(), "other.txt", "x\n");
    auto unrelated = branch_divergence(world.checkout(), "lonely", world.branch());
    ASSERT_TRUE(unrelated);
    // Without a merge base nothing can be merged, and the probe reports that as a conflict rather
    // than as an error.
    EXPECT_TRUE(unrelated->conflict);
    EXPECT_TRUE(unrelated->on_target);
}

TEST(BranchDivergence, UnsafeNamesAreRefusedAndAMissingBranchFails) {
    PlanWorktreeWorld world;
    // The first name looks like an option and the second like a range, so both are refused by
    // form; a well-formed name without a branch fails later, and the test leaves open with which
    // error.
    EXPECT_EQ(branch_divergence(world.checkout(), "-main", world.branch()).error(), Error::invalid);
    EXPECT_EQ(branch_divergence(world.checkout(), "main", "a..b").error(), Error::invalid);
    EXPECT_FALSE(branch_divergence(world.checkout(), "main", "no-such-branch"));
}

TEST(BranchDivergence, TheRepositorysMergeDriverAndHooksNeverRun) {
    PlanWorktreeWorld world;
    fs::path ran = world.sandbox().root() / "ran";
    fs::path program = world.sandbox().root() / "program";
    {
        // The program notes its arguments in the file ran and succeeds. The stream is a temporary,
        // so the script is closed and complete at the end of the statement.
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << ran.string() << "'\nexit 0\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    world.commit_on_plan("shared.txt", "plan\n");
    world.commit_on_target("shared.txt", "target\n");
    // The same program is set up as merge driver and as hook, so a run through either leaves the
    // marker file.
    world.merge_driver(program);
    world.hooks(program);
    world.link_out("escape");
    auto divergence = branch_divergence(world.checkout(), "main", world.branch());
    ASSERT_TRUE(divergence);
    // A driver that always succeeds would have merged cleanly; git's own merge conflicts.
    EXPECT_TRUE(divergence->conflict);
    EXPECT_EQ(worktree_change_counts(world.worktree()).value(), (PlanWorktreeChangeCounts{0, 0, 0, 1}));
    // Checked after both the merge probe and the change counts, so it covers the two of them.
    EXPECT_FALSE(fs::exists(ran));
}

TEST(PendingGitOperation, CleanStoppedRebaseAndStoppedMerge) {
    {
        PlanWorktreeWorld world;
        EXPECT_FALSE(pending_git_operation(world.worktree()).value());
        world.stop_rebase();
        EXPECT_TRUE(pending_git_operation(world.worktree()).value());
        // Git keeps the state of a rebase per worktree, so one stopped in the plan worktree does
        // not show in the main checkout.
        EXPECT_FALSE(pending_git_operation(world.checkout()).value());
    }
    {
        PlanWorktreeWorld world;
        world.stop_merge();
        EXPECT_TRUE(pending_git_operation(world.worktree()).value());
    }
}

TEST(WorktreeChangeCounts, EachKindOnceARenameCountedOnce) {
    PlanWorktreeWorld world;
    EXPECT_EQ(worktree_change_counts(world.worktree()).value(), PlanWorktreeChangeCounts{});
    // The staged rename is one entry and counts as one modified file, not as a deletion and an
    // addition.
    world.git(world.worktree(), {"mv", "README", "README.moved"});
    EXPECT_EQ(worktree_change_counts(world.worktree()).value(), (PlanWorktreeChangeCounts{1, 0, 0, 0}));
    world.dirty("shared.txt", "changed\n");
    // Two files in a new folder count as two, so untracked folders are listed file by file.
    world.untracked("new/one.txt", "1\n");
    world.untracked("new/two.txt", "2\n");
    // A name that is not valid UTF-8 must still be counted.
    world.untracked("bad-\xFF-name", "3\n");
    // Takes the new name out of the index, so the rename falls apart into a staged deletion of
    // README and an untracked README.moved.
    world.git(world.worktree(), {"rm", "-q", "--cached", "README.moved"});
    auto counts = worktree_change_counts(world.worktree());
    ASSERT_TRUE(counts);
    // README staged away (deleted), shared.txt modified, three new files and the unstaged
    // README.moved untracked.
    EXPECT_EQ(*counts, (PlanWorktreeChangeCounts{1, 0, 1, 4}));
    EXPECT_EQ(world.git(world.worktree(), {"diff", "--cached", "--name-only"}), "README");
}

// Feeds the counter hand-made status output, where entries end in NUL and begin with two status
// letters and a space. The expected numbers are modified, added, deleted and untracked, in that
// order.
TEST(WorktreeChangeCounts, CountingRule) {
    using std::string_literals::operator""s;
    struct Case {
        const char* name;
        // A std::string made with the s suffix keeps the NULs; a plain literal would end at the
        // first one.
        std::string output;
        PlanWorktreeChangeCounts expected;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"each kind", " M a\0A  b\0 D c\0D  d\0?? e\0MM f\0"s, {2, 1, 2, 1}},
        {"rename skips its origin", "R  new\0old\0?? x\0"s, {1, 0, 0, 1}},
        {"copy skips its origin", " C new\0?? looks-like-entry\0"s, {1, 0, 0, 0}},
        {"last part without NUL", " M a\0?? b"s, {1, 0, 0, 1}},
        {"short entries skipped", "M\0??\0 M a\0"s, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(count_porcelain_changes(c.output), c.expected) << c.name;
}

// A folder can be taken over only if it is on the requested branch and has no changes; each check
// below breaks one of these.
TEST(IsAdoptableWorktree, OneModifiedFileOrAnotherBranchIsNotAdoptable) {
    PlanWorktreeWorld world;
    EXPECT_TRUE(is_adoptable_worktree(world.worktree(), world.request()));
    PlanWorktreeCreateRequest other = world.request();
    other.branchName = "plan/two";
    EXPECT_FALSE(is_adoptable_worktree(world.worktree(), other));
    EXPECT_FALSE(is_adoptable_worktree(world.checkout(), world.request()));
    world.dirty("README", "changed\n");
    EXPECT_FALSE(is_adoptable_worktree(world.worktree(), world.request()));
}

TEST(ClassifyPlanWorktreePhysical, IntactPartialAbsent) {
    PlanWorktreeWorld world;
    const std::string path = world.worktree().string();
    auto classify = [&](std::optional<std::string> p, std::string id) {
        return classify_plan_worktree_physical(world.root(), p, id, world.base_commit()).value();
    };
    EXPECT_EQ(classify(path, world.workspace_id()), PhysicalCheckOutcome::intact);
    // The plan may have moved on: a HEAD one commit past the baseline is still intact.
    world.commit_on_plan("more.txt", "one commit on\n");
    EXPECT_EQ(classify(path, world.workspace_id()), PhysicalCheckOutcome::intact);
    // Absent means that no path or no catalog id is recorded, or that the folder does not exist.
    EXPECT_EQ(classify(std::nullopt, world.workspace_id()), PhysicalCheckOutcome::absent);
    EXPECT_EQ(classify(path, ""), PhysicalCheckOutcome::absent);
    EXPECT_EQ(classify(path + "-gone", world.workspace_id()), PhysicalCheckOutcome::absent);
    // Here the folder exists but something about it disagrees: first the catalog row, then the
    // path, where one trailing slash is enough, then a baseline commit that does not exist.
    EXPECT_EQ(classify(path, "no-such-row"), PhysicalCheckOutcome::partial);
    EXPECT_EQ(classify(path + "/", world.workspace_id()), PhysicalCheckOutcome::partial);
    EXPECT_EQ(classify_plan_worktree_physical(world.root(), path, world.workspace_id(), std::string(40, 'f')).value(),
              PhysicalCheckOutcome::partial);
    // Even one untracked file turns an otherwise intact worktree into a partial one.
    world.untracked("stray", "x\n");
    EXPECT_EQ(classify(path, world.workspace_id()), PhysicalCheckOutcome::partial);
}

}  // namespace
}  // namespace zorva::plan_worktrees
