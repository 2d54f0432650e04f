#include "quenox/worktree-ops/removal.hpp"

#include <system_error>

#include "quenox/git/runner.hpp"
#include "quenox/worktree-ops/locations.hpp"

namespace quenox {
namespace {

namespace fs = std::filesystem;

std::string io_text(const std::error_code& ec) { return IoFailure::from_errno(ec.value()).message; }

boost::asio::awaitable<GitResult<void>> remove_worktree_part(const WorktreeRepository& repo, const fs::path& folder) {
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) co_return base::fail(WorktreeGitError::parse("canonicalize worktree path: " + io_text(ec)));
    const fs::path canonical_root = fs::canonical(repo.root, ec);
    if (ec) co_return base::fail(WorktreeGitError::parse("canonicalize workdir: " + io_text(ec)));
    if (canonical_folder == canonical_root)
        co_return base::fail(WorktreeGitError::invalid_input("cannot remove main worktree"));
    // A worktree that provisioning still holds locked is ours to remove; git refuses a
    // locked one, so our lock (and only ours) comes off first.
    (void)co_await release_provisioning_lock(repo, folder);
    WorktreeGitCommand command(repo.root);
    command.arg("worktree").arg("remove").arg("--force").arg("--end-of-options").arg(folder.native());
    command.with_timeout(worktree_removal_deadline(kDefaultGitTimeout, folder, repo.git_dir));
    auto removed = co_await run_git_checked(std::move(command));
    if (!removed) co_return base::fail(removed.error());
    co_return GitResult<void>{};
}

boost::asio::awaitable<GitResult<void>> delete_branch_part(const WorktreeRepository& repo, const std::string& branch) {
    if (branch.empty()) co_return base::fail(WorktreeGitError::invalid_input("branch name is empty"));
    WorktreeGitCommand command(repo.root);
    command.arg("branch").arg("-D").arg("--").arg(branch);
    auto deleted = co_await run_git_checked(std::move(command));
    if (!deleted) co_return base::fail(deleted.error());
    co_return GitResult<void>{};
}

}  // namespace

std::chrono::milliseconds worktree_removal_deadline(std::chrono::milliseconds flat, const fs::path& folder,
                                                    const fs::path& git_dir) {
    // git deletes every file of the worktree: its own index counts them, else the repository's.
    const auto own = worktree_git_folder(folder);
    const auto own_entries = own ? base::index_entry_count(*own / "index") : std::nullopt;
    return own_entries ? base::grown_git_deadline(flat, own_entries)
                       : base::checkout_git_deadline(flat, git_dir / "index");
}

boost::asio::awaitable<base::Result<void, std::string>> remove_worktree(const WorktreeRepository& repo,
                                                                        std::filesystem::path folder,
                                                                        BranchSpec branch) {
    std::string failure;
    if (auto removed = co_await remove_worktree_part(repo, folder); !removed)
        failure = "remove_worktree: " + removed.error().display();
    // A branch provisioning created goes even when the worktree could not be removed (git
    // itself refuses while the branch is still checked out somewhere).
    if (branch.is_new()) {
        if (auto deleted = co_await delete_branch_part(repo, branch.branch); !deleted) {
            if (!failure.empty()) failure += "; ";
            failure += "delete_branch: " + deleted.error().display();
        }
    }
    if (!failure.empty()) co_return base::fail(std::move(failure));
    co_return base::Result<void, std::string>{};
}

}  // namespace quenox
