/*
 * Finds git, gives it a private HOME and configuration, and runs it for tests through
 * base::run_process. The constructor puts the same variables into this process's environment and
 * remembers the old values, which the destructor puts back. The repository helpers go through
 * git_ok, so a failing step shows up as a test failure, and git_ok itself goes through git.
 * Because the environment belongs to the whole process, sandboxes that overlap must be destroyed
 * in reverse order of creation.
 */
#include "support/git_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "zorva/base/process.hpp"

namespace support {

GitSandbox::GitSandbox() {
    const char* path = std::getenv("PATH");
    auto found = base::find_executable("git", path ? path : "");
    if (!found) throw std::runtime_error("git is not installed");
    git_ = *found;
    std::filesystem::create_directories(home());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // git first reads it. The protocol entry lets git use local paths where it would refuse them
    // by default, as for submodules.
    std::ofstream(home() / ".gitconfig") << "[user]\n\tname = Sandbox User\n\temail = sandbox@example.invalid\n"
                                            "[init]\n\tdefaultBranch = main\n"
                                            "[commit]\n\tgpgsign = false\n"
                                            "[protocol \"file\"]\n\tallow = always\n";
    env_ = {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_NAME", "Sandbox User"},
            {"GIT_AUTHOR_EMAIL", "sandbox@example.invalid"},
            {"GIT_COMMITTER_NAME", "Sandbox User"},
            {"GIT_COMMITTER_EMAIL", "sandbox@example.invalid"},
            {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
            {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"},
            {"GIT_TERMINAL_PROMPT", "0"}};
    for (const auto& [name, value] : env_) {
        const char* old = std::getenv(name.c_str());
        // nullopt marks a variable that was not set, which the destructor must unset again; an
        // empty string would be a different state.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

GitSandbox::~GitSandbox() {
    for (const auto& [name, old] : saved_) {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

GitRun GitSandbox::git(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    base::ProcessSpec spec;
    spec.program = git_.string();
    spec.argv0 = "git";
    spec.args = args;
    spec.cwd = dir;
    spec.env_set = env_;
    spec.timeout = std::chrono::seconds(60);
    auto result = base::run_process(spec);
    // A git that could not be run gives status -1 with the reason in err, so callers check a
    // single result type.
    if (!result) return {-1, "", result.error().message};
    return {result->exit_code.value_or(-1), std::move(result->out), std::move(result->err)};
}

std::string GitSandbox::git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    auto run = git(dir, args);
    std::string line;
    for (const auto& a : args) line += " " + a;
    // EXPECT_EQ does not stop the test: the caller goes on with whatever git printed, perhaps an
    // empty string.
    EXPECT_EQ(run.status, 0) << "git" << line << " in " << dir << ": " << run.err;
    // Drops one line end only, so "abc\n" becomes "abc" and "abc\n\n" keeps one.
    if (run.out.ends_with('\n')) run.out.pop_back();
    return run.out;
}

std::filesystem::path GitSandbox::init_repo(const std::string& name, const std::string& branch) const {
    auto repo = root() / name;
    std::filesystem::create_directories(repo);
    git_ok(repo, {"init", "-q", "-b", branch});
    return repo;
}

std::string GitSandbox::commit_file(const std::filesystem::path& repo, const std::string& relative,
                                    const std::string& content, const std::string& message) const {
    auto file = repo / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    // The "--" keeps a file name that starts with a dash from being taken as an option.
    git_ok(repo, {"add", "--", relative});
    // Content equal to what is already committed leaves nothing to commit; git then exits with an
    // error and the test fails.
    git_ok(repo, {"commit", "-q", "-m", message});
    return git_ok(repo, {"rev-parse", "HEAD"});
}

void GitSandbox::add_remote(const std::filesystem::path& repo, const std::string& name, const std::string& url) const {
    git_ok(repo, {"remote", "add", name, url});
}

void GitSandbox::set_origin_branch(const std::filesystem::path& repo, const std::string& branch, bool set_head,
                                   const std::string& commit) const {
    // Writes the ref directly, so neither a remote nor a fetch is needed. COMMIT must name
    // something that already exists in REPO.
    git_ok(repo, {"update-ref", "refs/remotes/origin/" + branch, commit});
    if (set_head) git_ok(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/" + branch});
}

std::filesystem::path GitSandbox::clone(const std::filesystem::path& source, const std::string& name) const {
    git_ok(root(), {"clone", "-q", "--", source.string(), name});
    return root() / name;
}

}  // namespace support
