// A clone of a remote whose HEAD and branches carry names a command line would misread:
// provisioning with freshening on and every query that reads a ref from it refuse those
// names with a reason, and git never runs the remote's chosen option.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "async_run.hpp"
#include "quenox/git/queries.hpp"
#include "quenox/git/ref_names.hpp"
#include "quenox/log/log.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/freshen.hpp"
#include "quenox/worktree-ops/provision.hpp"
#include "support/git_sandbox.hpp"
#include "support/hostile_remote.hpp"

namespace {

namespace fs = std::filesystem;
using quenox::BranchSpec;
using quenox::WorktreeGitError;
using support::HostileRemote;

class HostileClone : public ::testing::Test {
protected:
    void SetUp() override {
        clone_ = git_.clone(remote_.path(), "clone");
        auto opened = async_run::run(quenox::discover_repository(clone_));
        ASSERT_TRUE(opened) << opened.error().display();
        repo_ = *opened;
        // The clone checked out the branch the remote's HEAD names, as git does.
        ASSERT_EQ(git_.git_ok(clone_, {"symbolic-ref", "--short", "HEAD"}), HostileRemote::head_branch());
        ASSERT_FALSE(sprung());
    }

    bool sprung() const { return HostileRemote::sentinel_below(git_.root()); }

    static void expect_refused(const WorktreeGitError& error, const std::string& rule) {
        EXPECT_EQ(error.kind, WorktreeGitError::Kind::InvalidInput) << error.display();
        EXPECT_NE(error.display().find(rule), std::string::npos) << error.display();
    }

    support::GitSandbox git_;
    HostileRemote remote_{git_};
    fs::path clone_;
    quenox::WorktreeRepository repo_;
};

TEST_F(HostileClone, QueriesRefuseTheNamesTheRemoteChose) {
    auto main = async_run::run(quenox::default_branch(repo_));
    ASSERT_FALSE(main);
    expect_refused(main.error(), "the remote's default branch is refused: ref name \"--upload-pack=");
    expect_refused(main.error(), "starts with '-' (would be parsed as a flag)");

    auto current = async_run::run(quenox::current_branch(repo_));
    ASSERT_FALSE(current);
    expect_refused(current.error(), "the current branch is refused: ");

    auto listed = async_run::run(quenox::find_listed_worktree(repo_, clone_));
    ASSERT_FALSE(listed);
    expect_refused(listed.error(), "the worktree's branch is refused: ");

    // Names a caller passes on go after the end of options: git looks them up as refs and
    // never reads them as its own options.
    for (const auto& name : HostileRemote::branch_names()) {
        (void)async_run::run(quenox::ref_exists(repo_, name));
        (void)async_run::run(quenox::ref_exists(repo_, "refs/remotes/origin/" + name));
        (void)async_run::run(quenox::is_ancestor(repo_, name, "HEAD"));
    }
    EXPECT_FALSE(sprung());
}

TEST_F(HostileClone, FresheningRefusesEveryHostileNameBeforeAnyFetch) {
    for (const auto& name : HostileRemote::branch_names()) {
        const auto outcome = async_run::run(quenox::freshen_default_branch(repo_, name));
        if (quenox::validate_ref_name(name)) continue;  // "$IFS" is only a name: fetched as one
        ASSERT_EQ(outcome.kind, quenox::FreshenOutcome::Kind::Skipped) << name;
        EXPECT_EQ(outcome.skip.kind, quenox::FreshenSkip::Kind::Refused) << outcome.debug();
        EXPECT_TRUE(outcome.skip.text.starts_with("invalid input: ref name ")) << outcome.skip.text;
    }
    EXPECT_FALSE(sprung());
}

TEST_F(HostileClone, ProvisioningWithFresheningOnRefusesTheDefaultBranchAndStillCreates) {
    git_.git_ok(clone_, {"checkout", "-q", "-b", "work-base", "origin/main"});
    const fs::path data = git_.root() / "data";
    fs::create_directories(data);
    auto db = quenox::open_workspace_db((data / "quenox-workspaces.db").string());
    ASSERT_TRUE(db) << db.error().debug();
    auto project = quenox::create_project(*db, "hostile", clone_.string(), "main");
    ASSERT_TRUE(project) << project.error().debug();
    quenox::HostDerivedLocator locator(data);
    quenox::log::ScopedCapture capture;
    quenox::ProvisionOptions options;
    options.freshen = true;
    options.setup = quenox::SetupPolicy::Never;
    auto provision = [&](const std::string& slug, BranchSpec branch) {
        quenox::ProvisionRequest request{slug, slug, quenox::workspace_worktree_path(data, project->id, slug), locator,
                                         std::nullopt};
        return async_run::run(quenox::provision_worktree(*db, *project, request, std::move(branch), options));
    };

    auto row = provision("fresh", BranchSpec::new_branch("fresh"));
    ASSERT_TRUE(row) << row.error().debug();
    const auto refused = capture.sink().events_with("quenox_worktree_ops", "default branch unknown; going on without one");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].fields.at(0).value.find("the remote's default branch is refused"), std::string::npos);

    // An existing branch of a hostile name is refused before git sees it.
    git_.git_ok(clone_, {"update-ref", "refs/heads/-x", remote_.commit()});
    auto existing = provision("existing", BranchSpec::existing("-x"));
    ASSERT_FALSE(existing);
    EXPECT_TRUE(existing.error().message.starts_with("add_worktree: invalid input: ref name \"-x\" starts with"))
        << existing.error().message;
    EXPECT_FALSE(sprung());
}

}  // namespace
