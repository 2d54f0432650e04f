/*
 * Runs the git query functions against real repositories built in a temporary sandbox and compares
 * the results with known commits, branches and error texts. A fixture prepares a repository with
 * two commits; its tests turn a folder into a repository value with discover and pass that value
 * to the query under test. Queries that are coroutines are driven to their end by async_run::run,
 * while the check for an operation in progress and the listing parser are called directly. The
 * resolved git program is shared by the whole process, so the fixture resolves it again after each
 * test.
 */
#include "quenox/git/queries.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "async_run.hpp"
#include "quenox/git/runner.hpp"
#include "support/git_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::GitOperation;
using quenox::WorktreeGitError;
using quenox::WorktreeListEntry;
using Kind = WorktreeGitError::Kind;

// Two commits to the same file on main make first_ the parent of second_, with HEAD at second_.
// The tests lean on that order for ancestry, for HEAD~1 and for provoking a conflict in a.txt.
class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        repo_ = sandbox_.init_repo("repo");
        first_ = sandbox_.commit_file(repo_, "a.txt", "one");
        second_ = sandbox_.commit_file(repo_, "a.txt", "two");
    }
    void TearDown() override {
        // DiscoverFailures leaves the resolver pointed at a folder without git; resolving from
        // PATH again keeps that from reaching the next test. getenv may return null, which must
        // not be turned into a string.
        const char* path = std::getenv("PATH");
        quenox::resolve_git_executable(path ? path : "");
    }
    quenox::WorktreeRepository discover(const fs::path& folder) {
        auto found = async_run::run(quenox::discover_repository(folder));
        // EXPECT does not stop the test: a failed discovery is reported with its error text and
        // the caller carries on with a default repository value. error() is read only when the
        // expectation fails.
        EXPECT_TRUE(found) << found.error().display();
        return found.value_or(quenox::WorktreeRepository{});
    }

    support::GitSandbox sandbox_;
    fs::path repo_;
    std::string first_, second_;
};

TEST_F(Queries, DiscoverFromTheTopAndFromASubfolder) {
    auto top = discover(repo_);
    EXPECT_EQ(top.root, fs::canonical(repo_));
    EXPECT_EQ(top.git_dir, fs::canonical(repo_) / ".git");
    fs::create_directories(repo_ / "src" / "deep");
    auto sub = discover(repo_ / "src" / "deep");
    EXPECT_EQ(sub.root, fs::canonical(repo_));
    // Compares the folders reached, not the spelling, so the git dir may be written differently
    // when discovery starts below the top.
    EXPECT_TRUE(fs::equivalent(sub.git_dir, repo_ / ".git"));

    sandbox_.git_ok(repo_, {"worktree", "add", "-q", "-b", "side", (sandbox_.root() / "linked").string()});
    auto linked = discover(sandbox_.root() / "linked");
    EXPECT_EQ(linked.root, fs::canonical(sandbox_.root() / "linked"));
    // In a linked worktree .git is a file, and the worktree's own HEAD and merge state live under
    // the main repository's .git/worktrees. The git dir must be that folder, or the main
    // worktree's state would be read instead.
    EXPECT_TRUE(fs::equivalent(linked.git_dir, repo_ / ".git" / "worktrees" / "linked"));
}

TEST_F(Queries, DiscoverFailures) {
    auto plain = sandbox_.root() / "plain";
    fs::create_directories(plain);
    auto outside = async_run::run(quenox::discover_repository(plain));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), WorktreeGitError::not_a_repo(plain));
    EXPECT_EQ(outside.error().display(), "not a git repository: " + plain.string());

    auto missing = sandbox_.root() / "missing";
    EXPECT_EQ(async_run::run(quenox::discover_repository(missing)).error(), WorktreeGitError::not_a_repo(missing));

    // git missing from the search path: an existing folder says so, a missing one does not.
    fs::create_directories(sandbox_.root() / "no-git-bin");
    // The empty folder is the whole search path here, so later calls have no git to start until
    // TearDown resolves again.
    EXPECT_FALSE(quenox::resolve_git_executable((sandbox_.root() / "no-git-bin").string()));
    auto no_git = async_run::run(quenox::discover_repository(repo_));
    ASSERT_FALSE(no_git);
    EXPECT_EQ(no_git.error(), WorktreeGitError::not_installed());
    EXPECT_EQ(no_git.error().display(), "git binary not found on PATH");
    EXPECT_EQ(async_run::run(quenox::discover_repository(missing)).error(), WorktreeGitError::not_a_repo(missing));
}

TEST_F(Queries, DiscoverRefusesAPathThatIsNotUtf8) {
    auto odd = sandbox_.init_repo("odd\xff" "name");
    auto found = async_run::run(quenox::discover_repository(odd));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, Kind::Parse);
    // The index counts bytes from the start of the path. After the root come a slash and "odd",
    // four bytes, so with a root of 10 bytes the bad byte is at index 14.
    size_t index = fs::canonical(sandbox_.root()).string().size() + 4;
    EXPECT_EQ(found.error().reason,
              "rev-parse output not utf-8: invalid utf-8 sequence of 1 bytes from index " + std::to_string(index));
}

TEST_F(Queries, Ancestry) {
    auto repo = discover(repo_);
    EXPECT_TRUE(async_run::run(quenox::is_ancestor(repo, first_, second_)).value());
    EXPECT_FALSE(async_run::run(quenox::is_ancestor(repo, second_, first_)).value());
    // A commit counts as its own ancestor.
    EXPECT_TRUE(async_run::run(quenox::is_ancestor(repo, "HEAD", "HEAD")).value());
    // Each pair leaves a different side empty, so both arguments are covered.
    for (auto [a, d] : std::vector<std::pair<std::string, std::string>>{{"", "HEAD"}, {"HEAD", ""}}) {
        auto empty = async_run::run(quenox::is_ancestor(repo, a, d));
        EXPECT_EQ(empty.error(), WorktreeGitError::invalid_input("revision is empty"));
    }
    // "Not an ancestor" is a successful false, while a revision git cannot resolve is an error
    // with git's exit code and message. Folding the two together would make a mistyped name look
    // like an unrelated commit.
    auto unknown = async_run::run(quenox::is_ancestor(repo, "no-such-rev", "HEAD"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Kind::NonZero);
    EXPECT_EQ(unknown.error().code, 128);
    EXPECT_EQ(unknown.error().stderr_text, "fatal: Not a valid object name no-such-rev");
}

TEST_F(Queries, CurrentBranchHeadCommitAndRefs) {
    auto repo = discover(repo_);
    EXPECT_EQ(async_run::run(quenox::current_branch(repo)).value(), "main");
    EXPECT_EQ(async_run::run(quenox::head_commit(repo)).value(), second_);
    EXPECT_EQ(async_run::run(quenox::ref_exists(repo, "HEAD~1")).value(), first_);
    // An absent name is a success holding nullopt, not an error, so value() does not throw.
    EXPECT_EQ(async_run::run(quenox::ref_exists(repo, "no-such-branch")).value(), std::nullopt);
    // A tag named like the branch: git's short name for HEAD would be "heads/main".
    sandbox_.git_ok(repo_, {"tag", "main"});
    EXPECT_EQ(async_run::run(quenox::current_branch(repo)).value(), "main");
    sandbox_.git_ok(repo_, {"checkout", "-q", "--detach", first_});
    EXPECT_EQ(async_run::run(quenox::current_branch(repo)).value(), std::nullopt);

    // HEAD of a new repository names a branch that has no commit yet: discovery works, but there
    // is no commit to return.
    auto empty = discover(sandbox_.init_repo("empty"));
    auto no_head = async_run::run(quenox::head_commit(empty));
    ASSERT_FALSE(no_head);
    EXPECT_EQ(no_head.error().kind, Kind::NonZero);
    EXPECT_EQ(no_head.error().code, 128);
}

TEST_F(Queries, DefaultBranch) {
    auto repo = discover(repo_);
    EXPECT_EQ(async_run::run(quenox::default_branch(repo)).value(), "main");

    sandbox_.git_ok(repo_, {"branch", "develop"});
    sandbox_.set_origin_branch(repo_, "develop");
    // The origin's HEAD wins over the local main, which still exists.
    EXPECT_EQ(async_run::run(quenox::default_branch(repo)).value(), "develop");

    // A remote HEAD that does not name an origin branch falls back to the candidates.
    sandbox_.git_ok(repo_, {"update-ref", "refs/remotes/upstream/x", "HEAD"});
    sandbox_.git_ok(repo_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/upstream/x"});
    EXPECT_EQ(async_run::run(quenox::default_branch(repo)).value(), "main");

    // With no origin HEAD, master is found when alone, main wins when both exist, and with neither
    // there is no answer even though trunk is checked out.
    auto other = sandbox_.init_repo("other", "master");
    sandbox_.commit_file(other, "f", "x");
    auto other_repo = discover(other);
    EXPECT_EQ(async_run::run(quenox::default_branch(other_repo)).value(), "master");
    sandbox_.git_ok(other, {"branch", "main"});
    EXPECT_EQ(async_run::run(quenox::default_branch(other_repo)).value(), "main");
    // Git refuses to delete the branch that is checked out, so HEAD moves to trunk first.
    sandbox_.git_ok(other, {"checkout", "-q", "-b", "trunk"});
    sandbox_.git_ok(other, {"branch", "-D", "main", "master"});
    EXPECT_EQ(async_run::run(quenox::default_branch(other_repo)).value(), std::nullopt);
}

TEST_F(Queries, OperationInProgress) {
    // One repository value serves the whole test, so each answer has to come from what the git dir
    // holds at that moment.
    auto repo = discover(repo_);
    EXPECT_EQ(quenox::operation_in_progress(repo), std::nullopt);

    // theirs starts at first_ and turns "one" into "theirs", while main turned the same line into
    // "two". The merge and the cherry-pick therefore both stop on a conflict and leave their state
    // behind.
    sandbox_.git_ok(repo_, {"checkout", "-q", "-b", "theirs", first_});
    sandbox_.commit_file(repo_, "a.txt", "theirs");
    sandbox_.git_ok(repo_, {"checkout", "-q", "main"});
    EXPECT_NE(sandbox_.git(repo_, {"merge", "theirs"}).status, 0);
    EXPECT_EQ(quenox::operation_in_progress(repo), GitOperation::Merge);
    // The merge is still unfinished, so a rebase folder is shown to outrank it.
    fs::create_directories(repo.git_dir / "rebase-apply");
    EXPECT_EQ(quenox::operation_in_progress(repo), GitOperation::Rebase);
    sandbox_.git_ok(repo_, {"merge", "--abort"});
    // Left in place, this folder would make the next check answer Rebase.
    fs::remove_all(repo.git_dir / "rebase-apply");

    EXPECT_NE(sandbox_.git(repo_, {"cherry-pick", "theirs"}).status, 0);
    EXPECT_EQ(quenox::operation_in_progress(repo), GitOperation::CherryPick);
    sandbox_.git_ok(repo_, {"cherry-pick", "--abort"});

    fs::create_directories(repo.git_dir / "MERGE_HEAD");  // a folder does not count
    EXPECT_EQ(quenox::operation_in_progress(repo), std::nullopt);
    std::ofstream(repo.git_dir / "BISECT_LOG") << "x";
    EXPECT_EQ(quenox::operation_in_progress(repo), GitOperation::Bisect);
    // BISECT_LOG is still there, so a revert outranks a bisect.
    std::ofstream(repo.git_dir / "REVERT_HEAD") << "x";
    EXPECT_EQ(quenox::operation_in_progress(repo), GitOperation::Revert);
    std::ofstream(repo.git_dir / "rebase-merge") << "a file does not count";
    EXPECT_EQ(quenox::operation_in_progress(repo), GitOperation::Revert);
}

TEST(WorktreeList, Parsing) {
    // The second block uses CRLF, and no carriage return may end up in a value. The first entry is
    // the main worktree, refs/heads/ is cut from the branch, and the text after "locked" is
    // dropped.
    auto two = quenox::parse_worktree_list(
        "worktree /r\nHEAD abc\nbranch refs/heads/main\n\n"
        "worktree /w\r\nHEAD def\r\ndetached\r\nlocked because\r\n\r\n");
    EXPECT_EQ(two, (std::vector<WorktreeListEntry>{{"/r", "abc", "main", true, false},
                                                   {"/w", "def", std::nullopt, false, true}}));
    // No blank lines here: a new worktree line closes the entry before it and the end of the text
    // closes the last. A HEAD line ahead of the first worktree is ignored, a path keeps its space,
    // and a branch outside refs/heads/ is kept whole.
    auto unterminated = quenox::parse_worktree_list("HEAD ignored\nworktree /r\nbare\nworktree /x y\nbranch odd/name\nlocked");
    EXPECT_EQ(unterminated, (std::vector<WorktreeListEntry>{{"/r", "", std::nullopt, true, false},
                                                            {"/x y", "", "odd/name", false, true}}));
    EXPECT_TRUE(quenox::parse_worktree_list("").empty());
}

TEST_F(Queries, AddWorktreeAndFindItInTheListing) {
    auto repo = discover(repo_);
    auto path = sandbox_.root() / "wt-one";
    // The start point is first_ while HEAD is second_, so the head check below proves that the
    // start point was used.
    auto added = async_run::run(quenox::add_worktree(repo, "team/one", path, first_));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->path, fs::canonical(path));
    EXPECT_EQ(added->branch, "team/one");
    EXPECT_EQ(added->head, first_);
    EXPECT_FALSE(added->is_main);
    EXPECT_EQ(async_run::run(quenox::find_listed_worktree(repo, repo_)).value().is_main, true);

    auto again = async_run::run(quenox::add_worktree(repo, "team/one", sandbox_.root() / "wt-two", "HEAD"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::NonZero);
    // Only the end is compared, since git may print progress on stderr ahead of the fatal line.
    EXPECT_TRUE(again.error().stderr_text.ends_with("fatal: a branch named 'team/one' already exists"))
        << again.error().stderr_text;

    // The start point is resolved before anything is created, so no folder is left behind. The
    // quote in the name is escaped in the message.
    auto unresolved = async_run::run(quenox::add_worktree(repo, "three", sandbox_.root() / "wt-three", "nope\"x"));
    EXPECT_EQ(unresolved.error(), WorktreeGitError::invalid_input("start point \"nope\\\"x\" does not resolve"));
    EXPECT_FALSE(fs::exists(sandbox_.root() / "wt-three"));

    // One prefix is accepted, as in "team/one" above; "a/b/c" has two.
    EXPECT_EQ(async_run::run(quenox::add_worktree(repo, "a/b/c", sandbox_.root() / "x", "HEAD")).error().reason,
              "branch name \"a/b/c\" has more than one prefix segment");
    EXPECT_EQ(async_run::run(quenox::add_worktree(repo, "ok", sandbox_.root() / "x", "--all")).error().reason,
              "ref name \"--all\" starts with '-' (would be parsed as a flag)");

    // A path that does not exist fails while being made canonical, before it can be compared with
    // the listing; an existing folder gets as far as the comparison and fails there.
    auto not_there = async_run::run(quenox::find_listed_worktree(repo, sandbox_.root() / "absent"));
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().kind, Kind::Parse);
    EXPECT_TRUE(not_there.error().reason.starts_with("canonicalize worktree path: ")) << not_there.error().reason;
    fs::create_directories(sandbox_.root() / "unlisted");
    auto unlisted = async_run::run(quenox::find_listed_worktree(repo, sandbox_.root() / "unlisted"));
    EXPECT_EQ(unlisted.error().reason, "new worktree at " + fs::canonical(sandbox_.root() / "unlisted").string() +
                                           " not present in `git worktree list`");
}

}  // namespace
