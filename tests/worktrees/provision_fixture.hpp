#pragma once
// A project cloned from a local bare "origin", with a catalog under a data folder, and a
// way to provision worktrees of it at their standard locations.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "async_run.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/worktree-ops/provision.hpp"
#include "support/git_sandbox.hpp"

namespace provision_fixture {

namespace fs = std::filesystem;

class Project : public ::testing::Test {
protected:
    void SetUp() override {
        origin_ = git_.root() / "origin.git";
        git_.git_ok(git_.root(), {"init", "-q", "--bare", "-b", "main", origin_.string()});
        const fs::path seed = git_.init_repo("seed");
        main_commit_ = git_.commit_file(seed, "README", "hello\n", "first");
        git_.git_ok(seed, {"push", "-q", origin_.string(), "main"});
        repo_ = git_.clone(origin_, "repo");
        data_ = git_.root() / "data";
        fs::create_directories(data_);
        locator_.data_dir = data_;
        open_db();
        auto project = quenox::create_project(db(), "repo", repo_.string(), "main");
        ASSERT_TRUE(project) << project.error().debug();
        project_ = *project;
    }

    void open_db() {
        auto opened = quenox::open_workspace_db((data_ / "quenox-workspaces.db").string());
        ASSERT_TRUE(opened) << opened.error().debug();
        db_.emplace(std::move(*opened));
    }
    const quenox::Db& db() const { return *db_; }

    fs::path location(const std::string& slug) const {
        return quenox::workspace_worktree_path(data_, project_.id, slug);
    }

    base::Result<quenox::WorkspaceRow, quenox::ProvisionError> provision(
        const std::string& slug, quenox::BranchSpec branch, quenox::ProvisionOptions options = {},
        std::optional<std::string> linked_issue = std::nullopt, const quenox::detail::ProvisionHooks& hooks = {}) {
        quenox::ProvisionRequest request{"Workspace " + slug, slug, location(slug), locator_, std::move(linked_issue)};
        return async_run::run(quenox::detail::provision_worktree(db(), project_, request, std::move(branch),
                                                                 std::move(options), nullptr, hooks));
    }

    // A commit on BRANCH (created from main) in the project; the project goes back to main.
    std::string commit_on_branch(const std::string& branch, const std::string& file, const std::string& content) {
        git_.git_ok(repo_, {"checkout", "-q", "-B", branch, "main"});
        const std::string id = git_.commit_file(repo_, file, content, "on " + branch);
        git_.git_ok(repo_, {"checkout", "-q", "main"});
        return id;
    }

    bool branch_exists(const std::string& branch) const {
        return git_.git(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).status == 0;
    }

    support::GitSandbox git_;
    fs::path origin_, repo_, data_;
    std::string main_commit_;
    std::optional<quenox::Db> db_;
    quenox::ProjectRow project_;
    quenox::HostDerivedLocator locator_{fs::path()};
};

}  // namespace provision_fixture
