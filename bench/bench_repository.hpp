#pragma once
// A repository for the git benchmarks: its own HOME, no system configuration, a fixed
// identity, and "main" holding 400 committed files under src/. Removed when it goes away.
// While it lives, scratch repositories are kept, as the program keeps them from start-up
// to exit, so a benchmark of a git question measures what the program pays for it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zorva/base/process.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"

namespace bench {

namespace fs = std::filesystem;

struct BenchRepository {
    fs::path dir, repo, git;

    explicit BenchRepository(const std::string& tag) {
        zorva::git::keep_scratch_folders();
        dir = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
        fs::create_directories(dir / "home");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
        ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
        git = *zorva::git::git_executable();
        repo = dir / "repo";
        fs::create_directories(repo);
        run(repo, {"init", "-q", "-b", "main"});
        for (int i = 0; i < 400; ++i) write(repo / "src" / ("file" + std::to_string(i) + ".txt"), "line\n", 40);
        run(repo, {"add", "-A"});
        run(repo, {"commit", "-q", "-m", "base"});
    }
    ~BenchRepository() {
        zorva::git::remove_kept_scratch_folders();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    BenchRepository(const BenchRepository&) = delete;
    BenchRepository& operator=(const BenchRepository&) = delete;

    // A file of TIMES numbered lines.
    static void write(const fs::path& path, const std::string& line, int times) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path);
        for (int i = 0; i < times; ++i) out << line << i << "\n";
    }
    std::string head(const fs::path& cwd) const {
        std::string out = run(cwd, {"rev-parse", "HEAD"});
        out.pop_back();
        return out;
    }
    std::string run(const fs::path& cwd, std::vector<std::string> args, bool any_status = false) const {
        base::ProcessSpec spec;
        spec.program = git.string();
        spec.args = std::move(args);
        spec.cwd = cwd;
        auto result = base::run_process(spec);
        if (!result || (!any_status && result->exit_code != 0)) throw std::runtime_error("git failed");
        return result->out;
    }
};

// The large checkout the scale rows share: FOLDERS folders "d<N>" of FILES_PER_FOLDER small
// files "f<M>.txt" each, written into REPO (an initialised repository) and committed there
// on its current branch with GIT. 4,000 folders of 100 make the 400,000-file checkout.
constexpr int kLargeCheckoutFolders = 4000;
constexpr int kLargeCheckoutFilesPerFolder = 100;

inline void fill_large_checkout(const fs::path& git, const fs::path& repo, int folders = kLargeCheckoutFolders,
                                int files_per_folder = kLargeCheckoutFilesPerFolder) {
    for (int d = 0; d < folders; ++d) {
        const fs::path folder = repo / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < files_per_folder; ++f)
            std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "file " << d << "/" << f << "\n";
    }
    // No automatic gc: after a commit of 400,000 loose objects git would start packing them
    // in the background, under the rows that follow.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"add", "-A"},
          std::vector<std::string>{"-c", "gc.auto=0", "commit", "-q", "-m", "large checkout"}}) {
        base::ProcessSpec spec;
        spec.program = git.string();
        spec.argv0 = "git";
        spec.args = std::move(args);
        spec.cwd = repo;
        spec.stdin_null = true;
        auto result = base::run_process(spec);
        if (!result || result->exit_code != 0) throw std::runtime_error("git failed while making the large checkout");
    }
}

// The git runs the defect-resolution status makes for one resolution (its worktree on
// BRANCH), and those its diff makes from BASE, done by hand in REPOSITORY.
inline void defect_status_by_hand(const BenchRepository& repository, const fs::path& worktree, const std::string& branch) {
    const std::string ref = "refs/heads/" + branch;
    benchmark::DoNotOptimize(repository.run(worktree, {"symbolic-ref", "--short", "HEAD"}));
    benchmark::DoNotOptimize(repository.run(worktree, {"ls-files", "--others", "--exclude-standard", "-z"}));
    benchmark::DoNotOptimize(repository.run(worktree, {"status", "--porcelain", "-z", "--untracked-files=all"}));
    benchmark::DoNotOptimize(repository.run(repository.repo, {"rev-list", "--count", "HEAD.." + ref}));
    benchmark::DoNotOptimize(repository.run(repository.repo, {"merge-base", "--is-ancestor", ref, "HEAD"}, true));
    benchmark::DoNotOptimize(repository.run(repository.repo, {"cherry", "HEAD", ref}));
}
inline void defect_diff_by_hand(const BenchRepository& repository, const fs::path& worktree, const std::string& base) {
    benchmark::DoNotOptimize(repository.run(worktree, {"diff", "--numstat", base, "--"}));
    benchmark::DoNotOptimize(repository.run(worktree, {"diff", base, "--"}));
}
// sha256sum of FILES (relative to CWD), its output.
inline std::string sha256sum_by_hand(const fs::path& cwd, const std::vector<std::string>& files) {
    base::ProcessSpec spec;
    spec.program = "/usr/bin/sha256sum";
    spec.args = files;
    spec.cwd = cwd;
    auto result = base::run_process(spec);
    if (!result || result->exit_code != 0) throw std::runtime_error("sha256sum failed");
    return result->out;
}

// The bench repository with 300 of its files changed and 100 new ones, and the plain tools
// that read the same changes: git's binary diff, its untracked list and sha256sum.
struct ChangedWorktree : BenchRepository {
    std::vector<std::string> untracked;

    explicit ChangedWorktree(const std::string& tag) : BenchRepository(tag) {
        for (int i = 0; i < 300; ++i) write(repo / "src" / ("file" + std::to_string(i) + ".txt"), "changed\n", 40);
        for (int i = 0; i < 100; ++i) {
            untracked.push_back("new/file" + std::to_string(i) + ".txt");
            write(repo / untracked.back(), "new\n", 400);
        }
    }
    std::string hash_untracked_by_hand() const { return sha256sum_by_hand(repo, untracked); }
    void read_changes_by_hand() const {
        benchmark::DoNotOptimize(run(repo, {"diff", "--binary", "HEAD"}));
        benchmark::DoNotOptimize(run(repo, {"ls-files", "--others", "-z"}));
        benchmark::DoNotOptimize(hash_untracked_by_hand());
    }
};

}  // namespace bench
