#pragma once
// What the rows over the 400,000-file checkout share: the checkout's size as its index
// declares it, and a way to drop a worktree between timed rounds without waiting for the
// file system to delete its files in the middle of them.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "zorva/base/checkout_deadline.hpp"
#include "zorva/base/process.hpp"

namespace bench {

// The entries of the index of the repository at REPO (its main checkout).
inline unsigned long index_entries(const std::filesystem::path& repo) {
    auto entries = base::index_entry_count(repo / ".git" / "index");
    if (!entries) throw std::runtime_error("the bench repository's index cannot be read");
    return *entries;
}

// Moves the worktree at PATH into TRASH (a folder on the same file system, deleted when the
// bench ends) and lets GIT forget it in REPO: a removal of 400,000 files would take minutes.
inline void discard_worktree(const std::filesystem::path& git, const std::filesystem::path& repo,
                             const std::filesystem::path& path, const std::filesystem::path& trash) {
    std::filesystem::create_directories(trash);
    static int discarded = 0;
    std::filesystem::rename(path, trash / (path.filename().string() + "-" + std::to_string(++discarded)));
    base::ProcessSpec spec;
    spec.program = git.string();
    spec.argv0 = "git";
    spec.args = {"worktree", "prune"};
    spec.cwd = repo;
    spec.stdin_null = true;
    auto result = base::run_process(spec);
    if (!result || result->exit_code != 0) throw std::runtime_error("git worktree prune failed");
}

}  // namespace bench
