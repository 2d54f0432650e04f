/*
 * Moves the local default branch forward to the commit its copy on origin has, by fast-forward and
 * nothing else. freshen_default_branch checks the name, fetches, compares the two refs, and then
 * hands over to one of two helpers, depending on whether the branch is checked out in repo.root.
 * Whatever happens ends in a FreshenOutcome: a fast-forward with its commit, or a skip with its
 * reason, so git errors arrive as outcomes too. The outcome can then be printed in a debug form or
 * as a sentence for the user.
 */
#include "quenox/worktree-ops/freshen.hpp"

#include <chrono>

#include <fmt/format.h>

#include "quenox/git/ref_names.hpp"
#include "quenox/git/runner.hpp"
#include "text/utf8.hpp"

namespace quenox {
namespace {

using Skip = FreshenSkip::Kind;
constexpr const char* kRemote = "origin";
// Whatever "remote.origin.uploadpack" says, the remote side runs git's own upload-pack.
constexpr const char* kUploadPack = "--upload-pack=git-upload-pack";

const char* skip_name(Skip kind) {
    switch (kind) {
        case Skip::Disabled: return "Disabled";
        case Skip::NoDefaultBranch: return "NoDefaultBranch";
        case Skip::FetchFailed: return "FetchFailed";
        case Skip::NoRemoteCounterpart: return "NoRemoteCounterpart";
        case Skip::AlreadyCurrent: return "AlreadyCurrent";
        case Skip::LocalOnlyCommits: return "LocalOnlyCommits";
        case Skip::WorkingTreeDirty: return "WorkingTreeDirty";
        case Skip::Refused: return "Refused";
    }
    return "Refused";
}

// Turns a git error into a skip, so callers need no separate error path. A failure of the first
// fetch is reported as FetchFailed instead.
FreshenOutcome refused(const WorktreeGitError& e) { return FreshenOutcome::skipped(Skip::Refused, e.display()); }

// The default branch is checked out in the repository's own folder: its files move too, so
// tracked changes there stop the update.
boost::asio::awaitable<FreshenOutcome> fast_forward_checked_out(const WorktreeRepository& repo,
                                                                const std::string& branch, const std::string& to) {
    WorktreeGitCommand status(repo.root);
    // Untracked files are left out, so they do not hold up the update. If one stands in the way of
    // an incoming file, git refuses the merge and that comes back as Refused.
    status.arg("status").arg("--porcelain").arg("--untracked-files=no").guard_repository_programs();
    status.with_checkout_timeout(repo.git_dir / "index");
    auto dirty = co_await run_git_checked(std::move(status));
    if (!dirty) co_return refused(dirty.error());
    // Porcelain output has one line for each change, so any output at all means that tracked files
    // differ.
    if (!dirty->empty()) co_return FreshenOutcome::skipped(Skip::WorkingTreeDirty);
    WorktreeGitCommand merge(repo.root);
    // Merges the remote-tracking ref that the caller has just fetched. Should the branch have
    // gained a commit since the ancestor check, --ff-only makes git fail rather than write a merge
    // commit.
    merge.arg("merge").arg("--ff-only").arg("--end-of-options").arg(fmt::format("{}/{}", kRemote, branch));
    merge.with_checkout_timeout(repo.git_dir / "index").guard_repository_programs();
    auto merged = co_await run_git_checked(std::move(merge));
    if (!merged) co_return refused(merged.error());
    co_return FreshenOutcome::fast_forwarded(branch, to);
}

// Not checked out here: only the ref moves. Git refuses a non-fast-forward and a branch
// checked out in another worktree itself.
boost::asio::awaitable<FreshenOutcome> fast_forward_ref(const WorktreeRepository& repo, const std::string& branch,
                                                        const std::string& to) {
    WorktreeGitCommand fetch(repo.root);
    fetch.arg("fetch").arg(kUploadPack).arg("--end-of-options").arg(kRemote);
    // The refspec, for example main:main, has no leading "+", and this is what makes git refuse an
    // update that is not a fast-forward. The command contacts the remote again and writes straight
    // to the local branch.
    fetch.arg(fmt::format("{}:{}", branch, branch)).with_timeout(std::chrono::seconds(60)).guard_repository_programs();
    auto fetched = co_await run_git_checked(std::move(fetch));
    if (!fetched) co_return refused(fetched.error());
    co_return FreshenOutcome::fast_forwarded(branch, to);
}

}  // namespace

std::string FreshenOutcome::debug() const {
    if (kind == Kind::FastForwarded)
        return fmt::format("FastForwarded {{ branch: {}, to: {} }}", utf8::quoted(branch), utf8::quoted(to));
    // These two kinds show their text, as in Skipped(Refused("...")); the others print the bare
    // name, as in Skipped(Disabled).
    if (skip.kind == Skip::FetchFailed || skip.kind == Skip::Refused)
        return fmt::format("Skipped({}({}))", skip_name(skip.kind), utf8::quoted(skip.text));
    return fmt::format("Skipped({})", skip_name(skip.kind));
}

std::string freshen_outcome_text(const FreshenOutcome& outcome) {
    // Shows the first eight characters of the commit; substr returns a shorter string whole.
    if (outcome.kind == FreshenOutcome::Kind::FastForwarded)
        return fmt::format("{} updated to {}", outcome.branch, outcome.to.substr(0, 8));
    switch (outcome.skip.kind) {
        case Skip::Disabled: return "left the default branch alone (setting is off)";
        case Skip::NoDefaultBranch: return "no default branch to update";
        case Skip::FetchFailed: return "could not reach the remote; using what is on disk";
        case Skip::NoRemoteCounterpart: return "the remote has no copy of that branch";
        case Skip::AlreadyCurrent: return "the default branch was already up to date";
        case Skip::LocalOnlyCommits: return "the default branch has commits the remote does not; left alone";
        case Skip::WorkingTreeDirty: return "the default branch has uncommitted changes; left alone";
        case Skip::Refused: return "git declined to update the default branch: " + outcome.skip.text;
    }
    return {};
}

// The branch is taken by value, so the coroutine keeps its own copy across suspensions. repo is
// only referenced and must outlive the awaited call. The fetch has to come before the refs are
// read, or the comparison would use an old remote state.
boost::asio::awaitable<FreshenOutcome> freshen_default_branch(const WorktreeRepository& repo, std::string branch) {
    // The name reaches three command lines and two refspecs: one that git could read as an
    // option or a revision expression is refused before any of them runs.
    if (auto valid = validate_ref_name(branch); !valid) co_return refused(valid.error());
    WorktreeGitCommand fetch(repo.root);
    // No destination is named, so git updates the remote-tracking ref through the fetch refspec
    // configured for the remote. The lookup that follows reads that ref.
    fetch.arg("fetch").arg("--no-tags").arg(kUploadPack).arg("--end-of-options").arg(kRemote).arg(branch);
    fetch.with_timeout(std::chrono::seconds(30)).guard_repository_programs();
    if (auto fetched = co_await run_git_checked(std::move(fetch)); !fetched)
        co_return FreshenOutcome::skipped(Skip::FetchFailed, fetched.error().display());

    // The answer has two layers: the outer one says whether git could be asked, the inner one
    // holds the commit if the ref exists.
    auto remote = co_await ref_exists(repo, fmt::format("refs/remotes/{}/{}", kRemote, branch));
    if (!remote) co_return refused(remote.error());
    if (!*remote) co_return FreshenOutcome::skipped(Skip::NoRemoteCounterpart);
    auto local = co_await ref_exists(repo, "refs/heads/" + branch);
    if (!local) co_return refused(local.error());
    // A branch with no local ref is skipped as well, not created.
    if (!*local) co_return FreshenOutcome::skipped(Skip::NoRemoteCounterpart);
    const std::string r = **remote;
    const std::string l = **local;
    if (l == r) co_return FreshenOutcome::skipped(Skip::AlreadyCurrent);

    // The local commit must be an ancestor of the remote one. With local A-B and remote A-B-C the
    // branch can move; with local A-B-D it cannot, because D would be lost, and it is left alone.
    auto ancestor = co_await is_ancestor(repo, l, r);
    if (!ancestor) co_return refused(ancestor.error());
    if (!*ancestor) co_return FreshenOutcome::skipped(Skip::LocalOnlyCommits);

    auto current = co_await current_branch(repo);
    // If the current branch cannot be read, or there is none, control goes to the ref update,
    // where git itself refuses to fetch into a branch that is checked out.
    if (current && *current && **current == branch) co_return co_await fast_forward_checked_out(repo, branch, r);
    co_return co_await fast_forward_ref(repo, branch, r);
}

}  // namespace quenox
