/*
 * Builds a checkout with one base commit and a linked worktree on a fix branch, then offers small
 * steps that change either side. Each git command goes through the sandbox's git_ok, so a failure
 * is recorded in the running test. The order in the constructor matters: the worktree starts at
 * the base commit, which must exist first.
 */
#include "support/git_world.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace support {

GitWorld::GitWorld(ObjectFormat format, const std::string& digits) : branch_("vorlan/fix-" + digits) {
    checkout_ = sandbox_.root() / "checkout";
    fs::create_directories(checkout_);
    std::vector<std::string> init = {"init", "-q", "-b", "main"};
    // The object format is fixed when a repository is created, so it has to be chosen at init.
    if (format == Sha256) init.push_back("--object-format=sha256");
    init.push_back(checkout_.native());
    sandbox_.git_ok(sandbox_.root(), init);
    base_ = commit(checkout_, "README.md", "checkout\n", "base");
    worktree_ = sandbox_.root() / "worktrees" / ("fix-" + digits);
    sandbox_.git_ok(checkout_, {"worktree", "add", "-q", "-b", branch_, worktree_.native(), base_});
}

void GitWorld::write(const fs::path& dir, const std::string& relative, const std::string& content) const {
    fs::path path = dir / relative;
    fs::create_directories(path.parent_path());
    // The stream closes when the function returns, so stage finds the whole content on disk.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string GitWorld::commit(const fs::path& dir, const std::string& relative, const std::string& content,
                             const std::string& message) const {
    stage(dir, relative, content);
    sandbox_.git_ok(dir, {"commit", "-q", "-m", message});
    return head(dir);
}

void GitWorld::stage(const fs::path& dir, const std::string& relative, const std::string& content) const {
    write(dir, relative, content);
    sandbox_.git_ok(dir, {"add", "--", relative});
}

void GitWorld::link(const fs::path& dir, const std::string& relative, const std::string& target) const {
    fs::path path = dir / relative;
    fs::create_directories(path.parent_path());
    // Throws if the path already exists; the target need not exist.
    fs::create_symlink(target, path);
}

void GitWorld::detach(const fs::path& dir) const { sandbox_.git_ok(dir, {"checkout", "-q", "--detach"}); }

std::string GitWorld::merge_fix() const {
    // Without --no-ff, a checkout that has not moved would simply advance to the fix and have no
    // merge commit.
    sandbox_.git_ok(checkout_, {"merge", "-q", "--no-ff", "-m", "bring in the fix", "refs/heads/" + branch_});
    return head(checkout_);
}

void GitWorld::cherry_pick_fix() const {
    // The range leaves out the base itself. With no commit after it, git refuses the empty range
    // and the test fails.
    sandbox_.git_ok(checkout_, {"cherry-pick", base_ + "..refs/heads/" + branch_});
}

std::string GitWorld::head(const fs::path& dir) const { return sandbox_.git_ok(dir, {"rev-parse", "HEAD"}); }

}  // namespace support
