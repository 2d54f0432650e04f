// A plan worktree of a large repository: the engine's add, which checks every file out, has
// a deadline grown from the repository's index, so creation no longer gives up after the
// flat figure. The scale is made large here, so that three files show it within seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "quenox/git/runner.hpp"
#include "support/git_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/checkout_deadline.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/creation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorva::plan_worktrees;
using zorva::git::UntrustedGitError;

class CreationDeadline : public ::testing::Test {
protected:
    CreationDeadline() {
        zorva::git::use_git_executable(sandbox.git_path());
        repo = sandbox.init_repo("checkout");
        sandbox.commit_file(repo, "a.txt", "a\n");
        sandbox.commit_file(repo, "b.txt", "b\n");
        base = sandbox.commit_file(repo, "README", "hello\n");
        root = {sandbox.root() / "state", sandbox.root() / "home"};
        saved = base::checkout_deadline_scale();
        // Three entries: 1.5 s plus a second each, 4.5 s in all.
        base::use_checkout_deadline_scale({.per_thousand_entries = 1'000'000ms, .floor = 1500ms});
    }
    ~CreationDeadline() override {
        base::use_checkout_deadline_scale(saved);
        const char* path = std::getenv("PATH");
        quenox::resolve_git_executable(path ? path : "");
    }

    // The engine's git: real git behind a stand-in whose `worktree add` first waits SECONDS
    // on a child of its own holding standard output and error open.
    void slow_add(double seconds) {
        const fs::path script = stand_in.write(
            "bin/git", "#!/bin/sh\n"
                       "for a in \"$@\"; do\n"
                       "  if [ \"$a\" = add ]; then sleep " + std::to_string(seconds) + " & wait $!; break; fi\n"
                       "done\n"
                       "exec '" + sandbox.git_path().string() + "' \"$@\"\n");
        fs::permissions(script, fs::perms::owner_all);
        ASSERT_EQ(quenox::resolve_git_executable((stand_in / "bin").string()), script);
    }
    CatalogResult<PlanWorktreeReservation> create() {
        PlanWorktreeCreateRequest request{repo, "owner/repo", "main", "Plan one", "plan-one", "vorlan/plan-one", base};
        return runtime.block_on(create_plan_worktree(root, std::move(request), &runtime));
    }
    bool has_branch(const std::string& branch) const {
        return sandbox.git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).status == 0;
    }

    support::GitSandbox sandbox;
    support::TempDir stand_in{"zorva-slow-git"};
    fs::path repo;
    std::string base;
    PlanWorktreeRoot root;
    base::CheckoutDeadlineScale saved;
    base::Runtime runtime;
};

TEST_F(CreationDeadline, AnAddSlowerThanTheFlatFigureButWithinTheGrownOneMakesTheWorktree) {
    slow_add(2.5);
    auto made = create();
    ASSERT_TRUE(made) << error_identifier(made.error());
    EXPECT_TRUE(fs::exists(fs::path(made->worktreePath) / "b.txt"));
    EXPECT_EQ(made->baseCommit, base);
}

// With a split index (core.splitIndex) the index file counts only what changed since its
// shared part was written, here nothing: the deadline grows with the shared part's entries.
TEST_F(CreationDeadline, ARepositoryWithASplitIndexGetsTheSameGrownDeadline) {
    for (const char* name : {"a.txt", "b.txt", "README"})
        fs::last_write_time(repo / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
    sandbox.git_ok(repo, {"config", "core.splitIndex", "true"});
    sandbox.git_ok(repo, {"update-index", "--really-refresh"});
    sandbox.git_ok(repo, {"update-index", "--split-index"});
    std::ifstream index(repo / ".git" / "index", std::ios::binary);
    std::string header(12, '\0');
    index.read(header.data(), 12);
    ASSERT_EQ(header.substr(8), std::string(4, '\0'));  // the split part declares no entry
    slow_add(2.5);
    auto made = create();
    ASSERT_TRUE(made) << error_identifier(made.error());
    EXPECT_TRUE(fs::exists(fs::path(made->worktreePath) / "b.txt"));
}

TEST_F(CreationDeadline, AnAddPastTheGrownDeadlineFailsWithTheTimeOutAndTakesItsBranchAway) {
    slow_add(30);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto made = create();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), UntrustedGitError::git_failed);
    EXPECT_NE(logged.find("git_outcome=add_worktree: git command timed out after 4s"), std::string::npos) << logged;
    EXPECT_LT(took, 15s);
    EXPECT_FALSE(has_branch("vorlan/plan-one"));
}

}  // namespace
