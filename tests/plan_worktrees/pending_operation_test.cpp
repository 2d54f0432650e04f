// The unfinished-operation check asks git for all its places in one run; a git folder
// whose path holds a line feed makes that answer ambiguous, and each place is asked alone.
#include <gtest/gtest.h>

#include <fstream>

#include "support/git_sandbox.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/probes.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;

TEST(PendingOperation, EveryPlaceIsFoundAlsoBelowAPathWithALineFeed) {
    support::GitSandbox sandbox;
    git::use_git_executable(sandbox.git_path());
    for (const std::string name : {"plain", "line\nfeed"}) {
        SCOPED_TRACE(name);
        fs::path repo = sandbox.init_repo(name);
        sandbox.commit_file(repo, "README", "hello\n");
        // In a linked worktree git names the places by absolute paths, the repository's
        // own folder (and its line feed) in them.
        fs::path linked = sandbox.root() / (name + "-linked");
        sandbox.git_ok(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
        for (const fs::path& checkout : {repo, linked}) {
            EXPECT_FALSE(pending_git_operation(checkout).value());
            for (const char* place : {"MERGE_HEAD", "BISECT_LOG", "sequencer"}) {
                fs::path at = sandbox.git_ok(checkout, {"rev-parse", "--path-format=absolute", "--git-path", place});
                if (std::string(place) == "sequencer")
                    fs::create_directory(at);
                else
                    std::ofstream(at) << "x\n";
                EXPECT_TRUE(pending_git_operation(checkout).value()) << checkout << " " << place;
                fs::remove_all(at);
            }
            EXPECT_FALSE(pending_git_operation(checkout).value());
        }
    }
}

}  // namespace
}  // namespace zorva::plan_worktrees
