/*
 * Builds a bare repository with real git, gives it one commit pushed from a seed repository, then
 * writes the odd branch names straight into its ref folder, all at that commit. HEAD is rewritten
 * last to name the first of them. A separate search looks for the file left behind if that name
 * was ever run as a command.
 */
#include "support/hostile_remote.hpp"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

namespace support {

namespace fs = std::filesystem;

HostileRemote::HostileRemote(const GitSandbox& sandbox, const std::string& name) : path_(sandbox.root() / name) {
    sandbox.git_ok(sandbox.root(), {"init", "-q", "--bare", "-b", "main", path_.string()});
    const fs::path seed = sandbox.init_repo(name + "-seed");
    commit_ = sandbox.commit_file(seed, "README", "hostile\n", "first");
    sandbox.git_ok(seed, {"push", "-q", path_.string(), "main"});
    for (const auto& branch : branch_names()) {
        std::ofstream ref(path_ / "refs" / "heads" / branch, std::ios::binary);
        ref << commit_ << "\n";
        EXPECT_TRUE(ref.good()) << branch;
    }
    std::ofstream(path_ / "HEAD", std::ios::binary | std::ios::trunc) << "ref: refs/heads/" << head_branch() << "\n";
}

std::string HostileRemote::head_branch() { return std::string("--upload-pack=touch${IFS}") + kSentinel; }

std::vector<std::string> HostileRemote::branch_names() {
    return {head_branch(), "-x", "--output=x", "$IFS", "a..b", "x@{1}", "line\nbreak", "..."};
}

// The walk skips folders it may not open. Another error ends it, and the answer is then false, as
// for a ROOT that does not exist.
bool HostileRemote::sentinel_below(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == kSentinel) return true;
    return false;
}

}  // namespace support
