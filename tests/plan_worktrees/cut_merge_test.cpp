// The merging state left for a merge its deadline cut, over real repositories: written as
// git writes it only while the branch is where the merge began and nothing stands at
// MERGE_HEAD's place, understood by git (status, abort), and never over what another
// program left; a branch that moved on means the merge commit was made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/plan_worktrees/cut_merge.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using git::UntrustedGitError;

// A repository just before a merge: `branch` sits at `base`, and `plan` is one commit ahead at
// `merged`. No merge is run here, so each test sets up what a cut merge or another program would
// have left and then calls leave().
struct Repo {
    support::GitSandbox sandbox;
    fs::path root;
    fs::path git_dir;
    std::string base, merged;
    explicit Repo(const std::string& branch = "main") {
        git::use_git_executable(sandbox.git_path());
        root = sandbox.init_repo("checkout", branch);
        base = sandbox.commit_file(root, "README", "hello\n");
        sandbox.git_ok(root, {"switch", "-q", "-c", "plan"});
        merged = sandbox.commit_file(root, "plan.txt", "plan\n");
        // Switching back puts HEAD on `branch` at `base` again and takes plan.txt out of the
        // checkout, which is the state a merge of `plan` would start from.
        sandbox.git_ok(root, {"switch", "-q", branch});
        git_dir = root / ".git";
    }
    // Passes the `base` and `merged` recorded at construction, even when a test has moved the
    // branch since; that difference is what tells a finished merge from a cut one. The layout
    // check is an EXPECT because an ASSERT cannot return from a function that has a result.
    CatalogResult<CutMergeState> leave(const std::string& branch = "main") {
        auto layout = git::locate_repository_layout(root);
        EXPECT_TRUE(layout);
        return leave_cut_merge_state(*layout, branch, base, merged);
    }
    // The git folder's entries, each with its kind and, for a file, its bytes.
    std::map<std::string, std::string> state() const {
        // Only the top level is listed, so a change inside refs/ or logs/ does not show in a
        // comparison.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(git_dir)) {
            const std::string name = entry.path().filename().string();
            // The link test comes first because is_regular_file() follows links. A FIFO also ends
            // here and is never opened, since reading one with no writer would block.
            if (entry.is_symlink() || !entry.is_regular_file())
                found[name] = entry.is_directory() ? "<folder>" : "<other>";
            else if (name != "index")
                found[name] = support::read_file(entry.path());
        }
        return found;
    }
};

TEST(CutMerge, LeavesAMergeGitKnowsAndAborts) {
    // Git's default message names the target branch for `feature` but not for `main`, so both
    // forms are checked.
    for (const std::string branch : {"main", "feature"}) {
        SCOPED_TRACE(branch);
        Repo r(branch);
        std::ofstream(r.root / "plan.txt") << "plan\n";  // what git wrote before the cut
        // A stale MERGE_MSG with no MERGE_HEAD beside it is no merge under way, so it has to be
        // replaced and not treated as an obstacle.
        std::ofstream(r.git_dir / "MERGE_MSG") << "left from an earlier merge\n";
        // With no umask, the modes checked below come from the code alone; under 022, a file
        // created as 0666 would also end as 0644 and pass.
        const mode_t saved = ::umask(0);
        auto left = r.leave(branch);
        ::umask(saved);
        ASSERT_TRUE(left);
        EXPECT_EQ(*left, CutMergeState::left);
        EXPECT_EQ(support::read_file(r.git_dir / "MERGE_HEAD"), r.merged + "\n");
        EXPECT_EQ(support::read_file(r.git_dir / "MERGE_MODE"), "no-ff");
        const std::string message = support::read_file(r.git_dir / "MERGE_MSG");
        EXPECT_TRUE(message.starts_with("Merge commit '" + r.merged + "'" + (branch == "main" ? "" : " into feature") +
                                        "\n\n# "))
            << message;
        for (const char* name : {"MERGE_HEAD", "MERGE_MODE", "MERGE_MSG"}) {
            struct stat st{};
            ASSERT_EQ(::lstat((r.git_dir / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        }
        for (const auto& [name, bytes] : r.state()) EXPECT_EQ(name.find(".vorlan-"), std::string::npos) << name;
        // Git prints this when MERGE_HEAD exists and the index has no unmerged entries.
        EXPECT_NE(r.sandbox.git_ok(r.root, {"status"}).find("All conflicts fixed but you are still merging"),
                  std::string::npos);
        // Asked again (a second cut of the same merge), git's state is the merge's own.
        auto again = r.leave(branch);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, CutMergeState::left);
        r.sandbox.git_ok(r.root, {"merge", "--abort"});
        EXPECT_FALSE(fs::exists(r.git_dir / "MERGE_HEAD"));
        EXPECT_FALSE(fs::exists(r.git_dir / "MERGE_MSG"));
        // plan.txt was written to the checkout but never entered the index, so the abort leaves it
        // behind as untracked.
        EXPECT_EQ(r.sandbox.git_ok(r.root, {"status", "--porcelain"}), "?? plan.txt");
    }
}

TEST(CutMerge, ABranchOnlyInPackedRefsIsRead) {
    Repo r;
    r.sandbox.git_ok(r.root, {"pack-refs", "--all"});
    // Guards the premise: if the loose ref were still there, the test would pass without
    // packed-refs being read.
    ASSERT_FALSE(fs::exists(r.git_dir / "refs" / "heads" / "main"));
    auto left = r.leave();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, CutMergeState::left);
    EXPECT_TRUE(fs::exists(r.git_dir / "MERGE_HEAD"));
}

TEST(CutMerge, ABranchThatMovedOnIsAFinishedMerge) {
    Repo r;
    // `main` could fast-forward to `plan`; --no-ff forces a merge commit, so the branch ends at
    // neither `base` nor `merged`.
    r.sandbox.git_ok(r.root, {"merge", "-q", "--no-ff", "--no-edit", "plan"});
    const auto before = r.state();
    auto left = r.leave();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, CutMergeState::finished);
    EXPECT_EQ(r.state(), before);
}

// What another program left, or a place that cannot be read: no state is claimed and the
// git folder is as it was.
TEST(CutMerge, NothingIsWrittenOverWhatStandsInTheWay) {
    struct Case {
        std::string name;
        // An ASSERT that fails in here returns from the lambda only, and the loop still goes on to
        // call leave().
        std::function<void(Repo&)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO at MERGE_HEAD", [](Repo& r) { ASSERT_EQ(::mkfifo((r.git_dir / "MERGE_HEAD").c_str(), 0644), 0); }},
        {"a folder at MERGE_HEAD", [](Repo& r) { fs::create_directory(r.git_dir / "MERGE_HEAD"); }},
        {"MERGE_HEAD naming another commit",
         [](Repo& r) { std::ofstream(r.git_dir / "MERGE_HEAD") << r.base << "\n"; }},
        {"MERGE_HEAD.lock held", [](Repo& r) { std::ofstream(r.git_dir / "MERGE_HEAD.lock"); }},
        {"a FIFO at MERGE_MSG", [](Repo& r) { ASSERT_EQ(::mkfifo((r.git_dir / "MERGE_MSG").c_str(), 0644), 0); }},
        {"a link at MERGE_MODE", [](Repo& r) { fs::create_symlink("/etc/passwd", r.git_dir / "MERGE_MODE"); }},
        {"HEAD on another branch", [](Repo& r) { r.sandbox.git_ok(r.root, {"switch", "-q", "-c", "other"}); }},
        {"HEAD detached", [](Repo& r) { r.sandbox.git_ok(r.root, {"switch", "-q", "--detach"}); }},
        {"a FIFO at the branch",
         [](Repo& r) {
             // mkfifo fails on a path that exists, so the loose ref has to go first.
             fs::remove(r.git_dir / "refs" / "heads" / "main");
             ASSERT_EQ(::mkfifo((r.git_dir / "refs" / "heads" / "main").c_str(), 0644), 0);
         }},
        {"the branch gone", [](Repo& r) { fs::remove(r.git_dir / "refs" / "heads" / "main"); }},
        {"a FIFO at packed-refs",
         [](Repo& r) {
             // Without the loose ref, the lookup has to turn to packed-refs, where the FIFO
             // stands.
             fs::remove(r.git_dir / "refs" / "heads" / "main");
             ASSERT_EQ(::mkfifo((r.git_dir / "packed-refs").c_str(), 0644), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo r;
        c.make(r);
        // Taken after the obstacle is planted, so the comparison covers only what leave() does.
        const auto before = r.state();
        auto left = r.leave();
        EXPECT_FALSE(left);
        if (!left) {
            EXPECT_EQ(left.error(), UntrustedGitError::storage_failed);
        }
        EXPECT_EQ(r.state(), before);
    }
}

TEST(CutMerge, ArgumentsThatAreNoBranchOrCommitAreRefused) {
    Repo r;
    auto layout = git::locate_repository_layout(r.root);
    ASSERT_TRUE(layout);
    EXPECT_EQ(leave_cut_merge_state(*layout, "-main", r.base, r.merged).error(), UntrustedGitError::invalid);
    // HEAD is a revision git would resolve, yet it is refused because a commit id is wanted, not a
    // name.
    EXPECT_EQ(leave_cut_merge_state(*layout, "main", r.base, "HEAD").error(), UntrustedGitError::invalid);
    // The explicit length of 5 keeps the NUL and the `cd` after it; built from the bare literal,
    // the string would stop at `ab`.
    EXPECT_EQ(leave_cut_merge_state(*layout, "main", std::string("ab\0cd", 5), r.merged).error(),
              UntrustedGitError::invalid);
    EXPECT_FALSE(fs::exists(r.git_dir / "MERGE_HEAD"));
}

}  // namespace
}  // namespace zorva::plan_worktrees
