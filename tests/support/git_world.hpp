#pragma once
// A user's checkout with a linked worktree of a defect resolution on "vorlan/fix-<12 hex>",
// over a GitSandbox (own HOME, fixed identity and dates), and the moves a test makes in
// either: commit, stage, write, plant a link, detach HEAD, merge or cherry-pick the fix.
// The worktree sits beside the checkout, both below the sandbox, so nothing is left behind.
//
//   support::GitWorld world;                      // SHA-1; GitWorld(GitWorld::Sha256) for 64 digits
//   world.commit(world.worktree(), "src/fix.c", "fixed\n");
//   world.merge_fix();                            // the fix brought into the checkout
#include <filesystem>
#include <string>
#include <vector>

#include "support/git_sandbox.hpp"

namespace support {

class GitWorld {
public:
    enum ObjectFormat { Sha1, Sha256 };
    // `digits`: the 12 hex digits of the branch name (the resolution id's first ones).
    explicit GitWorld(ObjectFormat format = Sha1, const std::string& digits = "a276ec289908");

    const GitSandbox& sandbox() const { return sandbox_; }
    const std::filesystem::path& checkout() const { return checkout_; }
    const std::filesystem::path& worktree() const { return worktree_; }
    const std::string& branch() const { return branch_; }
    // The commit the worktree was made from.
    const std::string& base_commit() const { return base_; }

    std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
        return sandbox_.git_ok(dir, args);
    }
    // Writes RELATIVE below DIR (creating folders), without git.
    void write(const std::filesystem::path& dir, const std::string& relative, const std::string& content) const;
    // Writes, stages and commits; gives the new commit.
    std::string commit(const std::filesystem::path& dir, const std::string& relative, const std::string& content,
                       const std::string& message = "change") const;
    // Writes and stages without committing.
    void stage(const std::filesystem::path& dir, const std::string& relative, const std::string& content) const;
    // A symbolic link RELATIVE below DIR pointing at TARGET (not staged).
    void link(const std::filesystem::path& dir, const std::string& relative, const std::string& target) const;
    // HEAD of DIR detached at its current commit.
    void detach(const std::filesystem::path& dir) const;
    // The fix branch merged into the checkout's branch (no fast-forward); gives the merge commit.
    std::string merge_fix() const;
    // Each commit of the fix branch since the base cherry-picked onto the checkout's branch.
    void cherry_pick_fix() const;
    std::string head(const std::filesystem::path& dir) const;

private:
    GitSandbox sandbox_;
    std::filesystem::path checkout_;
    std::filesystem::path worktree_;
    std::string branch_;
    std::string base_;
};

}  // namespace support
