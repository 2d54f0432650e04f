// The engine's runs over a whole checkout (the add, the freshening status, the removal)
// get a deadline that grows with the repository's index; here the scale is made large, so
// that a checkout of a few files shows it with runs of a few seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "provision_fixture.hpp"
#include "quenox/git/runner.hpp"
#include "quenox/worktree-ops/freshen.hpp"
#include "quenox/worktree-ops/removal.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/checkout_deadline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenox::BranchSpec;
using quenox::FreshenOutcome;

class GrownDeadline : public provision_fixture::Project {
protected:
    void SetUp() override {
        Project::SetUp();
        git_.commit_file(repo_, "a.txt", "a\n", "a");
        git_.commit_file(repo_, "b.txt", "b\n", "b");
        git_.git_ok(repo_, {"push", "-q", "origin", "main"});
        real_git_ = *quenox::git_executable();
        saved_ = base::checkout_deadline_scale();
        // Three entries: 1.5 s plus a second each, 4.5 s in all.
        base::use_checkout_deadline_scale({.per_thousand_entries = 1'000'000ms, .floor = 1500ms});
    }
    void TearDown() override {
        base::use_checkout_deadline_scale(saved_);
        const char* path = std::getenv("PATH");
        quenox::resolve_git_executable(path ? path : "");
    }

    // Real git behind a stand-in that, for a run with WORD among its arguments, first waits
    // SECONDS on a child of its own that holds standard output and error open.
    void slow_git_on(const std::string& word, double seconds) {
        const fs::path script = stand_in_.write("bin/git", "#!/bin/sh\n"
                                                           "for a in \"$@\"; do\n"
                                                           "  if [ \"$a\" = '" + word + "' ]; then sleep " +
                                                               std::to_string(seconds) + " & wait $!; break; fi\n"
                                                           "done\n"
                                                           "exec '" + real_git_.string() + "' \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        ASSERT_EQ(quenox::resolve_git_executable((stand_in_ / "bin").string()), script);
    }

    quenox::WorktreeRepository repository() {
        return async_run::run(quenox::discover_repository(repo_)).value();
    }
    static quenox::ProvisionOptions quiet() {
        quenox::ProvisionOptions o;
        o.setup = quenox::SetupPolicy::Never;
        o.freshen = false;
        return o;
    }

    support::TempDir stand_in_{"zorva-slow-git"};
    fs::path real_git_;
    base::CheckoutDeadlineScale saved_;
};

TEST_F(GrownDeadline, TheRepositoryIndexIsCountedFromItsHeader) {
    EXPECT_EQ(base::index_entry_count(repo_ / ".git" / "index"), 3u);
    EXPECT_EQ(base::checkout_git_deadline(quenox::kDefaultGitTimeout, repo_ / ".git" / "index"), 4500ms);
}

// With a split index the index file counts only what changed since the shared part was
// written: the count is that of both, and, where the link cannot be followed, what the
// shared index's size allows (never the unknown count's floor).
TEST_F(GrownDeadline, ASplitIndexIsCountedWithItsSharedPart) {
    const struct {
        const char* object_format;
        const char* index_version;
    } cases[] = {{"sha1", "2"}, {"sha1", "4"}, {"sha256", "3"}, {"sha256", "4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object_format) + " v" + c.index_version);
        const fs::path repo = git_.root() / (std::string("split-") + c.object_format + "-" + c.index_version);
        git_.git_ok(git_.root(), {"init", "-q", "--object-format", c.object_format, repo.string()});
        git_.git_ok(repo, {"config", "splitIndex.maxPercentChange", "100"});
        for (int i = 0; i < 6; ++i) {
            const fs::path file = repo / ("f" + std::to_string(i));
            std::ofstream(file) << i << "\n";
            // Older than the index, so that git writes no racily clean entry again in the
            // split part.
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
        }
        git_.git_ok(repo, {"add", "f0", "f1", "f2", "f3"});
        git_.git_ok(repo, {"update-index", "--index-version", c.index_version});
        git_.git_ok(repo, {"update-index", "--split-index"});
        git_.git_ok(repo, {"add", "f4", "f5"});
        const fs::path index = repo / ".git" / "index";
        ASSERT_EQ(git_.git_ok(repo, {"ls-files"}), "f0\nf1\nf2\nf3\nf4\nf5");
        // The index file itself declares the two added since the split.
        std::ifstream header(index, std::ios::binary);
        std::string first(12, '\0');
        header.read(first.data(), 12);
        ASSERT_EQ(first.substr(8), std::string("\0\0\0\2", 4));
        std::vector<fs::path> shared;
        for (const auto& item : fs::directory_iterator(repo / ".git"))
            if (item.path().filename().string().starts_with("sharedindex.")) shared.push_back(item.path());
        ASSERT_EQ(shared.size(), 1u);
        EXPECT_EQ(base::index_entry_count(index), 6u);
        EXPECT_EQ(base::checkout_git_deadline(quenox::kDefaultGitTimeout, index), 7500ms);
        // One taken out: the split part deletes it from the shared one.
        git_.git_ok(repo, {"rm", "-q", "--cached", "f0"});
        EXPECT_EQ(base::index_entry_count(index), 5u);

        // The shared index the link names gone, or no index: the count comes from the size of
        // the shared index, never below the true one.
        const auto size = fs::file_size(shared[0]);
        fs::rename(shared[0], repo / ".git" / "sharedindex.0");
        const auto moved = base::index_entry_count(index);
        ASSERT_TRUE(moved);
        EXPECT_GE(*moved, 6u);
        EXPECT_GE(*moved, size / 62);
        fs::rename(repo / ".git" / "sharedindex.0", shared[0]);
        std::ofstream(shared[0], std::ios::trunc) << std::string(6200, 'x');
        const auto junk = base::index_entry_count(index);
        ASSERT_TRUE(junk);
        EXPECT_GE(*junk, 100u);
        // A FIFO in its place is never waited on.
        fs::remove(shared[0]);
        ASSERT_EQ(::mkfifo(shared[0].c_str(), 0600), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(base::index_entry_count(index));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST_F(GrownDeadline, AnAddSlowerThanTheFlatFigureButWithinTheGrownOneSucceeds) {
    slow_git_on("add", 2.5);
    for (const BranchSpec& branch : {BranchSpec::new_branch("w-default"), BranchSpec::new_branch("w-base", main_commit_)}) {
        SCOPED_TRACE(branch.branch);
        auto row = provision(branch.branch, branch, quiet());
        ASSERT_TRUE(row) << row.error().debug();
        EXPECT_TRUE(fs::exists(location(branch.branch) / "README"));
    }
}

TEST_F(GrownDeadline, AnAddPastTheGrownDeadlineFailsWithTheTimeOutAndLeavesNoWaitingChild) {
    slow_git_on("add", 30);
    const auto start = std::chrono::steady_clock::now();
    auto row = provision("late", BranchSpec::new_branch("w-late"), quiet());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, "add_worktree: git command timed out after 4s");
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);  // the stand-in's child was ended with it, not waited for
}

// The runs past the grown deadline end at it, not at the flat figure: the time-out names
// 4 s, not 10 s. Freshening's status reads the whole checkout, and its fast-forward
// rewrites it.
TEST_F(GrownDeadline, TheFresheningStatusAndMergeEndAtTheGrownDeadline) {
    // A new commit on origin's main, so that freshening fast-forwards the checked-out main
    // and reads its status first.
    const fs::path pusher = git_.clone(origin_, "pusher");
    git_.commit_file(pusher, "up.txt", "u\n", "upstream");
    git_.git_ok(pusher, {"push", "-q", "origin", "main"});
    const std::string before = git_.git_ok(repo_, {"rev-parse", "HEAD"});

    for (const char* slowed : {"status", "merge"}) {
        SCOPED_TRACE(slowed);
        slow_git_on(slowed, 30);
        const FreshenOutcome outcome = async_run::run(quenox::freshen_default_branch(repository(), "main"));
        ASSERT_EQ(outcome.kind, FreshenOutcome::Kind::Skipped) << outcome.debug();
        EXPECT_EQ(outcome.skip.kind, quenox::FreshenSkip::Kind::Refused) << outcome.debug();
        EXPECT_EQ(outcome.skip.text, "git command timed out after 4s");
        EXPECT_EQ(git_.git_ok(repo_, {"rev-parse", "HEAD"}), before);
    }
}

TEST_F(GrownDeadline, TheRemovalEndsAtTheGrownDeadlineAndASlowerOneWithinItRemoves) {
    ASSERT_TRUE(provision("gone", BranchSpec::new_branch("w-gone"), quiet()));
    const quenox::WorktreeRepository repo = repository();
    slow_git_on("remove", 30);
    auto late = async_run::run(quenox::remove_worktree(repo, location("gone"), BranchSpec::existing("w-gone")));
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("remove_worktree: git command timed out after 4s"), std::string::npos) << late.error();

    slow_git_on("remove", 2.5);
    auto removed = async_run::run(quenox::remove_worktree(repo, location("gone"), BranchSpec::new_branch("w-gone")));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(location("gone")));
}

}  // namespace
