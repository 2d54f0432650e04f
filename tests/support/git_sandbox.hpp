#pragma once
// Real git in a private folder: its own HOME (with a small global configuration), no
// system configuration, a fixed identity and fixed dates, so runs are repeatable and never
// see the developer's own settings. While the sandbox lives, this process's environment
// carries the same settings, so code under test that runs git inherits them.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

struct GitRun {
    int status = -1;  // exit status; -1 when git could not run or was killed
    std::string out;
    std::string err;
};

class GitSandbox {
public:
    GitSandbox();
    ~GitSandbox();
    GitSandbox(const GitSandbox&) = delete;
    GitSandbox& operator=(const GitSandbox&) = delete;

    // The sandbox folder (repositories go below it) and the HOME it gives git.
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    const std::filesystem::path& git_path() const { return git_; }

    // The variables the sandbox sets, for children started some other way.
    const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

    // Runs git in DIR with ARGS.
    GitRun git(const std::filesystem::path& dir, const std::vector<std::string>& args) const;
    // Runs git and records a test failure unless it exits 0; gives stdout without the final line end.
    std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) const;

    // A new repository root/NAME on BRANCH (no commits).
    std::filesystem::path init_repo(const std::string& name, const std::string& branch = "main") const;
    // Writes a file (creating folders), stages it and commits; gives the new commit id.
    std::string commit_file(const std::filesystem::path& repo, const std::string& relative,
                            const std::string& content, const std::string& message = "change") const;
    void add_remote(const std::filesystem::path& repo, const std::string& name, const std::string& url) const;
    // Makes refs/remotes/origin/BRANCH point at COMMIT (HEAD by default) and, when
    // SET_HEAD, refs/remotes/origin/HEAD a symbolic ref to it, as a clone would.
    void set_origin_branch(const std::filesystem::path& repo, const std::string& branch, bool set_head = true,
                           const std::string& commit = "HEAD") const;
    // A clone of SOURCE at root/NAME.
    std::filesystem::path clone(const std::filesystem::path& source, const std::string& name) const;

private:
    TempDir dir_{"zorva-git"};
    std::filesystem::path git_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace support
