// Freshening, removal, locations and the setup base review, against real git.
#include <gtest/gtest.h>

#include <fstream>

#include "provision_fixture.hpp"
#include "quenox/log/log.hpp"
#include "quenox/worktree-ops/freshen.hpp"
#include "quenox/worktree-ops/removal.hpp"
#include "quenox/worktree-ops/setup_review.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::BranchSpec;
using quenox::FreshenOutcome;
using quenox::SetupDecision;
using quenox::SetupPolicy;
using Skip = quenox::FreshenSkip::Kind;

// Adds a discovered repository handle to the base project and wraps the asynchronous operations,
// so a test can call them as plain blocking functions.
class Ops : public provision_fixture::Project {
protected:
    void SetUp() override {
        Project::SetUp();
        // The handle is made from repo_, so this has to follow the base class's set-up.
        repo_handle_ = async_run::run(quenox::discover_repository(repo_)).value();
    }
    FreshenOutcome freshen(const std::string& branch = "main") {
        return async_run::run(quenox::freshen_default_branch(repo_handle_, branch));
    }
    // A new commit on origin's main, pushed from another clone.
    std::string advance_origin() {
        // The second clone is made on the first call and reused later; the pull then brings it
        // level with origin before the next commit.
        if (!fs::exists(git_.root() / "pusher")) git_.clone(origin_, "pusher");
        const auto pusher = git_.root() / "pusher";
        git_.git_ok(pusher, {"pull", "-q", "--ff-only"});
        // The counter gives the file new content each time (u1, then u2). With equal content a
        // second call would have nothing to commit.
        const std::string id = git_.commit_file(pusher, "upstream.txt", "u" + std::to_string(++pushes_), "upstream");
        git_.git_ok(pusher, {"push", "-q", "origin", "main"});
        return id;
    }
    std::string local_main() { return git_.git_ok(repo_, {"rev-parse", "refs/heads/main"}); }
    base::Result<void, std::string> remove(const fs::path& folder, BranchSpec spec) {
        return async_run::run(quenox::remove_worktree(repo_handle_, folder, std::move(spec)));
    }
    SetupDecision review(SetupPolicy policy, const BranchSpec& spec, std::optional<std::string> main = "main") {
        return async_run::run(quenox::review_setup_base(repo_handle_, policy, spec, std::move(main)));
    }

    quenox::WorktreeRepository repo_handle_;
    // Number of commits pushed by advance_origin() in this test.
    int pushes_ = 0;
};

TEST_F(Ops, FreshenFastForwardsTheCheckedOutBranchThroughAMerge) {
    // Nothing has been pushed yet, so local main and origin's main are at the same commit.
    EXPECT_EQ(freshen(), FreshenOutcome::skipped(Skip::AlreadyCurrent));
    const std::string upstream = advance_origin();
    // An untracked file must not count as a dirty working tree; the next test shows that an edit
    // to a tracked file does.
    std::ofstream(repo_ / "untracked.txt") << "never makes it dirty";
    const auto outcome = freshen();
    EXPECT_EQ(outcome, FreshenOutcome::fast_forwarded("main", upstream));
    // The text shortens the commit id to its first 8 characters, while the outcome itself holds
    // the full id.
    EXPECT_EQ(quenox::freshen_outcome_text(outcome), "main updated to " + upstream.substr(0, 8));
    EXPECT_EQ(local_main(), upstream);
    EXPECT_TRUE(fs::exists(repo_ / "upstream.txt"));  // the files moved with the branch
}

TEST_F(Ops, FreshenLeavesDirtyAndDivergedBranchesAlone) {
    advance_origin();
    // README is tracked, so this edit makes the working tree dirty while origin is one commit
    // ahead.
    std::ofstream(repo_ / "README") << "edited\n";
    EXPECT_EQ(freshen(), FreshenOutcome::skipped(Skip::WorkingTreeDirty));
    // Undoing the edit rules out the dirty skip, so the next result can only come from the local
    // commit. With one commit on each side the branches have diverged and cannot fast-forward.
    git_.git_ok(repo_, {"checkout", "-q", "--", "README"});
    git_.commit_file(repo_, "mine.txt", "m", "local");
    const auto outcome = freshen();
    EXPECT_EQ(outcome, FreshenOutcome::skipped(Skip::LocalOnlyCommits));
    EXPECT_EQ(outcome.debug(), "Skipped(LocalOnlyCommits)");
}

TEST_F(Ops, FreshenMovesOnlyTheRefWhenTheBranchIsNotCheckedOut) {
    // With `work` checked out, main is just a ref: it can move without touching the files, which
    // is why upstream.txt must not appear below.
    git_.git_ok(repo_, {"checkout", "-q", "-b", "work"});
    const std::string upstream = advance_origin();
    EXPECT_EQ(freshen(), FreshenOutcome::fast_forwarded("main", upstream));
    EXPECT_EQ(local_main(), upstream);
    EXPECT_FALSE(fs::exists(repo_ / "upstream.txt"));

    // Checked out in another linked worktree: git refuses the refspec fetch.
    git_.git_ok(repo_, {"worktree", "add", "-q", (git_.root() / "linked").string(), "main"});
    // Origin has to be ahead again, or freshening would find nothing to update and never reach the
    // refusal.
    advance_origin();
    const auto refused = freshen();
    EXPECT_EQ(refused.kind, FreshenOutcome::Kind::Skipped);
    EXPECT_EQ(refused.skip.kind, Skip::Refused) << refused.debug();
    EXPECT_TRUE(quenox::freshen_outcome_text(refused).starts_with("git declined to update the default branch: "));
}

TEST_F(Ops, FreshenWithoutARemoteOrACounterpart) {
    // Origin exists but has no such branch. This gives the same skip kind as a remote that cannot
    // be reached, tested below.
    const auto missing = freshen("nowhere");
    EXPECT_EQ(missing.skip.kind, Skip::FetchFailed);
    EXPECT_EQ(quenox::freshen_outcome_text(missing), "could not reach the remote; using what is on disk");
    git_.git_ok(repo_, {"remote", "set-url", "origin", (git_.root() / "no-such.git").string()});
    EXPECT_EQ(freshen().skip.kind, Skip::FetchFailed);
}

TEST_F(Ops, RemovalTriesBothPartsAndReportsEverything) {
    // The main worktree cannot be removed and its checked-out branch cannot be deleted, so both
    // errors appear, joined by a semicolon. The literal is 100 characters long and both sides are
    // cut to 95, so the comparison ends inside the word `code` and git's own message plays no
    // part.
    EXPECT_EQ(remove(repo_, BranchSpec::new_branch("main")).error().substr(0, 95),
              std::string("remove_worktree: invalid input: cannot remove main worktree; delete_branch: git exited with "
                          "code 1: ").substr(0, 95));
    // Both parts fail here for reasons of their own: the folder does not exist and the branch name
    // is empty. The second part is still tried after the first has failed.
    const auto missing = remove(git_.root() / "missing", BranchSpec::new_branch(""));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("remove_worktree: parse error: canonicalize worktree path: "));
    EXPECT_TRUE(missing.error().ends_with("; delete_branch: invalid input: branch name is empty"));

    const auto linked = git_.root() / "wt";
    git_.git_ok(repo_, {"worktree", "add", "-q", "-b", "kept", linked.string()});
    // Plain `git worktree remove` refuses a folder with untracked files, so success here shows
    // that the removal goes through regardless.
    std::ofstream(linked / "scratch") << "untracked";
    ASSERT_TRUE(remove(linked, BranchSpec::existing("kept")));
    EXPECT_FALSE(fs::exists(linked));
    // A branch given as existing outlives its worktree; the calls with new_branch also try to
    // delete the branch.
    EXPECT_TRUE(branch_exists("kept"));

    // The path is free again after the removal above. The detached worktree has no branch, so the
    // folder goes while deleting `never-made` fails, and the error names only the failed part.
    git_.git_ok(repo_, {"worktree", "add", "-q", "--detach", linked.string()});
    const auto never_made = remove(linked, BranchSpec::new_branch("never-made"));
    ASSERT_FALSE(never_made);
    EXPECT_TRUE(never_made.error().starts_with("delete_branch: git exited with code 1: ")) << never_made.error();
    EXPECT_FALSE(fs::exists(linked));
}

TEST_F(Ops, ReviewOfTheSetupBase) {
    // `side` holds a commit that main lacks, so it is the base that an automatic review has to
    // turn down.
    const auto side = commit_on_branch("side", "s.txt", "s");
    // Always and Never come back unchanged and without a reason, even for `side`; only Auto looks
    // at the base.
    EXPECT_EQ(review(SetupPolicy::Always, BranchSpec::new_branch("x", "side")), (SetupDecision{SetupPolicy::Always, {}}));
    EXPECT_EQ(review(SetupPolicy::Never, BranchSpec::existing("side")), (SetupDecision{SetupPolicy::Never, {}}));
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x")), (SetupDecision{SetupPolicy::Auto, {}}));
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::existing("main")), (SetupDecision{SetupPolicy::Auto, {}}));
    // The next three name the same history in other ways, as a tracking ref, a full ref and a
    // commit id, and all must pass.
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", "origin/main")), (SetupDecision{SetupPolicy::Auto, {}}));
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", "refs/heads/main")),
              (SetupDecision{SetupPolicy::Auto, {}}));
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", main_commit_)), (SetupDecision{SetupPolicy::Auto, {}}));
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", "side")).reason,
              "Setup skipped: `side` is not based on `main`. Review the branch, then Run setup.");
    // A name git could not use as a ref gets its own reason, apart from that of a ref which is
    // well formed but missing.
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", "has space")).reason,
              "Setup skipped: `has space` is not a usable ref name.");
    // Without a default branch there is nothing to compare with, so setup is skipped rather than
    // run unchecked.
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", "side"), std::nullopt).reason,
              "Setup skipped: could not verify `side` against the default branch (this repository has no default "
              "branch). Review the branch, then Run setup.");
    // The capture has to exist before the review runs, or the log event counted below would be
    // missed.
    quenox::log::ScopedCapture capture;
    EXPECT_EQ(review(SetupPolicy::Auto, BranchSpec::new_branch("x", "no-such-ref")).reason,
              "Setup skipped: could not verify `no-such-ref` against the default branch (the ancestry check failed). "
              "Review the branch, then Run setup.");
    EXPECT_EQ(capture.sink().events_with("quenox_worktree_ops::create_base", "ancestry check failed; skipping setup").size(),
              1u);
    (void)side;
}

TEST(TrackingRefRemote, Forms) {
    using quenox::tracking_ref_remote;
    // The remote is what remains once `/main` is cut from the end and an optional `refs/remotes/`
    // from the front.
    EXPECT_EQ(tracking_ref_remote("origin/main", "main"), "origin");
    EXPECT_EQ(tracking_ref_remote("refs/remotes/origin/main", "main"), "origin");
    // No remote comes from a local ref, an empty remote name, a bare branch, a suffix without its
    // slash, or a remote of more than one path segment.
    EXPECT_EQ(tracking_ref_remote("refs/heads/main", "main"), std::nullopt);
    EXPECT_EQ(tracking_ref_remote("refs/remotes//main", "main"), std::nullopt);
    EXPECT_EQ(tracking_ref_remote("main", "main"), std::nullopt);
    EXPECT_EQ(tracking_ref_remote("xmain", "main"), std::nullopt);
    EXPECT_EQ(tracking_ref_remote("a/b/main", "main"), std::nullopt);
}

// --- locations ----------------------------------------------------------------------------

TEST(Locations, StandardPathAndMark) {
    EXPECT_EQ(quenox::workspace_worktree_path("/d", "P", "S"), fs::path("/d/projects/P/worktrees/S"));
    support::TempDir dir;
    EXPECT_EQ(quenox::provisioning_mark_path(dir.path()), std::nullopt);  // no .git
    // In a main worktree .git is a folder; in a linked one it is a file that points to git's own
    // folder for that worktree. Only the second kind gets a mark path.
    fs::create_directories(dir.path() / "main" / ".git");
    EXPECT_EQ(quenox::provisioning_mark_path(dir.path() / "main"), std::nullopt);  // a main worktree
    // Blank lines before the gitdir line are skipped, and the mark is placed in the folder that
    // the line names.
    dir.write("linked/.git", "\n\ngitdir: /repo/.git/worktrees/x\n");
    EXPECT_EQ(quenox::provisioning_mark_path(dir.path() / "linked"),
              fs::path("/repo/.git/worktrees/x/quenox-provisioning"));
    // An empty gitdir value leaves the mark in the worktree folder itself.
    dir.write("empty/.git", "gitdir:");
    EXPECT_EQ(quenox::provisioning_mark_path(dir.path() / "empty"), dir.path() / "empty" / "quenox-provisioning");
    dir.write("odd/.git", "ref: something");
    EXPECT_EQ(quenox::provisioning_mark_path(dir.path() / "odd"), std::nullopt);
}

TEST(Locations, OwnershipAndComparisons) {
    support::TempDir dir;
    const quenox::HostDerivedLocator locator(dir.path());
    EXPECT_EQ(locator.debug(), "HostDerivedLocator { data_dir: \"" + dir.path().string() + "\" }");
    quenox::ProjectRow project;
    project.id = "p1";
    const auto standard = quenox::workspace_worktree_path(dir.path(), "p1", "s");
    // The path is spelled correctly, but a folder that does not exist is not owned.
    EXPECT_FALSE(locator.owns_path(project, "s", standard));  // missing
    fs::create_directories(standard);
    EXPECT_TRUE(locator.owns_path(project, "s", standard));
    // The detour through `..` leads to the same folder, so the spelling of the path does not
    // matter once it exists.
    EXPECT_TRUE(locator.owns_path(project, "s", dir.path() / "projects" / "p1" / "worktrees" / ".." / "worktrees" / "s"));
    EXPECT_FALSE(locator.owns_path(project, "other", standard));

    // A link planted at the standard location is not the engine's folder.
    fs::create_directories(dir.path() / "target");
    const auto linked = quenox::workspace_worktree_path(dir.path(), "p1", "l");
    fs::create_symlink(dir.path() / "target", linked);
    EXPECT_FALSE(locator.owns_path(project, "l", linked));

    EXPECT_TRUE(quenox::same_location(standard, dir.path() / "projects/p1/worktrees/./s"));
    EXPECT_FALSE(quenox::same_location(standard, dir.path() / "missing"));
    // Missing paths cannot be resolved, so they match when they are spelled alike; the last check
    // shows that `..` is not folded away for them.
    EXPECT_TRUE(quenox::same_location(dir.path() / "missing/a", dir.path() / "missing/a"));
    // This comparison does follow the link, unlike the ownership check above.
    EXPECT_TRUE(quenox::same_canonical_path(linked, dir.path() / "target"));
    EXPECT_FALSE(quenox::same_location(dir.path() / "x/../missing", dir.path() / "missing"));
}

TEST(Locations, TheRecursiveDeleteNeverFollowsALink) {
    support::TempDir dir;
    dir.write("outside/keep.txt", "keep");
    dir.write("tree/a/b/file", "x");
    // One link leads to a folder and one to a file, so the delete meets both kinds. It must remove
    // the links and leave what they point to.
    fs::create_symlink(dir.path() / "outside", dir.path() / "tree" / "a" / "link");
    fs::create_symlink(dir.path() / "outside" / "keep.txt", dir.path() / "tree" / "file-link");
    ASSERT_TRUE(quenox::remove_tree_no_follow(dir.path() / "tree"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
    EXPECT_EQ(support::read_file(dir.path() / "outside" / "keep.txt"), "keep");
}

TEST_F(Ops, ReclaimClearsOnlyAMarkedFolderWithoutARow) {
    quenox::log::ScopedCapture capture;
    // A marked worktree whose git removal fails is still cleared by the recursive delete.
    const auto folder = git_.root() / "orphan";
    git_.git_ok(repo_, {"worktree", "add", "-q", "-b", "orphan-branch", folder.string()});
    const auto mark = quenox::provisioning_mark_path(folder);
    ASSERT_TRUE(mark);
    // The mark is an empty file: its presence alone carries the meaning.
    std::ofstream(*mark).close();
    git_.git_ok(repo_, {"worktree", "lock", folder.string()});  // makes "worktree remove --force" refuse
    auto reclaimed = async_run::run(quenox::reclaim_occupied_path(repo_handle_, folder,
                                                                  BranchSpec::new_branch("orphan-branch"), db()));
    ASSERT_TRUE(reclaimed) << reclaimed.error();
    EXPECT_FALSE(fs::exists(folder));
    // The log event shows that git's own removal did complain, so the cleared folder is the work
    // of the fallback and not of git.
    EXPECT_EQ(capture.sink().events_with("quenox_worktree_ops", "orphan reclaim: git step complained but the path is clear")
                  .size(),
              1u);
}

}  // namespace
