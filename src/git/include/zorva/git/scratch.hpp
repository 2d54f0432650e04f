#pragma once
// Private scratch repositories: git work over a user's checkout (status, diffs, listings)
// that must not take the checkout's index lock or write into its git folder. The scratch
// folder borrows the checkout's objects through an alternates file, starts detached at the
// checkout's HEAD and carries a copy of its index and of its ignore rules.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"

namespace zorva::git {

// A fresh private folder "vorlan-git-<32 hex>" (0700) in the temporary folder; creation
// fails rather than share a folder that exists already.
[[nodiscard]] GitResult<ScratchFolder> new_scratch_dir_name();

[[nodiscard]] GitResult<ScratchRepository> create_scratch_repository(const std::filesystem::path& checkout);

// The same repository, for a question that writes nothing but the scratch index: the
// checkout's kept folder when no other question holds it (laid out again from the
// checkout's current facts, its index copied again only when the checkout's index
// changed), else a one-off folder as above. A kept folder lives in a private folder of
// this process (0700) in the temporary folder, from keep_scratch_folders until
// remove_kept_scratch_folders; outside that span every folder is a one-off.
[[nodiscard]] GitResult<ScratchRepository> kept_scratch_repository(const std::filesystem::path& checkout);
// At start-up: from now on folders are kept. First removes the kept folders that processes
// no longer running left behind (after a kill or a crash), never those of a live one.
void keep_scratch_folders();
// At exit: removes this process's kept folders; later questions get one-off folders.
void remove_kept_scratch_folders();

struct ScratchOutput {
    std::optional<int> exit_code;
    std::string out, err;
};
// A scratch run whose exit status the caller judges; only a failed start is an error.
[[nodiscard]] GitResult<ScratchOutput> run_scratch_git(const ScratchRepository& scratch, const GitArgs& args);

// "status" "--porcelain" in the scratch repository, which is removed afterwards.
[[nodiscard]] GitResult<std::string> git_status_porcelain(ScratchRepository scratch);

// A main checkout whose ".git" is a real folder holding no "commondir".
[[nodiscard]] GitResult<RepositoryLayout> locate_repository_layout(const std::filesystem::path& root);

// "rev-parse" "HEAD", trimmed.
[[nodiscard]] GitResult<std::string> read_head_commit(const std::filesystem::path& checkout);
// The ref HEAD names ("refs/heads/<branch>"), or "" when HEAD is detached, read from the
// HEAD file while the checkout's kept facts stand on exactly the files as they are now (so
// git has read the same layout and the same HEAD); nothing when no kept answer stands, and
// the caller asks git.
[[nodiscard]] std::optional<std::string> kept_head_ref(const std::filesystem::path& checkout);
// The commit of refs/heads/BRANCH, trimmed; a branch failing is_safe_revision is invalid.
[[nodiscard]] GitResult<std::string> branch_tip_commit(const std::filesystem::path& checkout, std::string_view branch);

}  // namespace zorva::git
