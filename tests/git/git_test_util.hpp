/*
 * Each test gets a sandbox whose tmp folder becomes TMPDIR before the test body runs, so whatever
 * the driver leaves behind lands where scratch_folders() can see it. The repository helpers all go
 * through the sandbox's git, and tests usually build a repository, call the driver, then check
 * that no scratch folder remains. TMPDIR belongs to the whole process, so two of these fixtures
 * must not be alive at once.
 */
#pragma once
// Shared pieces of the git driver's tests: a sandbox with its own temporary folder (so
// scratch folders can be counted), and small repository helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/git_sandbox.hpp"
#include "support/counting_git.hpp"
#include "zorva/git/command.hpp"

namespace zorva::git::testing {

namespace fs = std::filesystem;

inline void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class GitTest : public ::testing::Test {
protected:
    GitTest() {
        tmp = sandbox.root() / "tmp";
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        use_git_executable(sandbox.git_path());
    }
    ~GitTest() override { ::unsetenv("TMPDIR"); }

    std::vector<std::string> scratch_folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().starts_with("vorlan-git-")) names.push_back(entry.path().filename());
        return names;
    }

    std::string git(const fs::path& dir, const std::vector<std::string>& args) const { return sandbox.git_ok(dir, args); }

    // A repository with one commit holding README.
    fs::path repo(const std::string& name = "repo") const {
        fs::path root = sandbox.init_repo(name);
        sandbox.commit_file(root, "README", "hello\n", "first");
        return root;
    }
    // --allow-empty lets a commit succeed when nothing changed, so callers always get a fresh HEAD
    // id back.
    std::string commit_all(const fs::path& dir, const std::string& message) const {
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-q", "--allow-empty", "-m", message});
        return git(dir, {"rev-parse", "HEAD"});
    }
    // The branch is created here and must not exist yet. The folder sits beside the repositories,
    // so two repositories in one sandbox need different branch names.
    fs::path add_worktree(const fs::path& root, const std::string& branch) const {
        fs::path worktree = sandbox.root() / ("wt-" + branch);
        git(root, {"worktree", "add", "-q", "-b", branch, worktree.string()});
        return worktree;
    }

    support::GitSandbox sandbox;
    fs::path tmp;
};

}  // namespace zorva::git::testing
