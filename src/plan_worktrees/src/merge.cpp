#include "zorva/plan_worktrees/merge.hpp"

#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/merge_probe.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/screening.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/probes.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using git::UntrustedGitError;
using Kind = PlanWorktreeMergeOutcome::Kind;

CatalogResult<std::string> trimmed_in_dirs(const git::RepositoryLayout& layout, const git::GitArgs& args) {
    std::string out = TRY(git::run_git_in_dirs(layout, args));
    return git::into_trimmed_string(out);
}

PlanWorktreeMergeOutcome outcome(Kind kind) { return PlanWorktreeMergeOutcome{kind, {}, {}}; }

}  // namespace

base::Guarded<std::monostate>& plan_worktree_merge_lock() {
    static base::Guarded<std::monostate> lock;
    return lock;
}

CatalogResult<PlanWorktreeMergeOutcome> merge_plan_worktree(const fs::path& worktree_root, const fs::path& checkout,
                                                            std::string_view target_branch,
                                                            std::string_view plan_branch,
                                                            std::string_view expected_target_head,
                                                            std::string_view source_commit) {
    auto held = plan_worktree_merge_lock().lock();
    if (!held) return base::fail(UntrustedGitError::catalog_unavailable);

    if (!git::is_safe_revision(target_branch) || !git::is_safe_revision(plan_branch))
        return base::fail(UntrustedGitError::invalid);
    git::RepositoryLayout layout = TRY(git::locate_repository_layout(checkout));
    if (TRY(trimmed_in_dirs(layout, {"rev-parse", "--abbrev-ref", "HEAD"})) != target_branch)
        return base::fail(UntrustedGitError::catalog_mismatch);
    if (TRY(trimmed_in_dirs(layout, {"rev-parse", "HEAD"})) != expected_target_head)
        return base::fail(UntrustedGitError::catalog_mismatch);
    if (TRY(git::branch_tip_commit(checkout, plan_branch)) != source_commit)
        return base::fail(UntrustedGitError::catalog_mismatch);
    if (TRY(git::has_custom_merge_driver(layout))) return outcome(Kind::merge_driver_unsupported);

    const std::string source(source_commit);
    std::string merge_base = TRY(trimmed_in_dirs(layout, {"merge-base", "HEAD", source}));
    git::CommitWithoutLeftOuts screened = TRY(git::commit_without_left_outs(layout, merge_base, source));
    git::MergeProbeOutcome local = TRY(git::probe_merge_conflicts(checkout, screened.commit));
    if (local.kind != git::MergeProbeOutcome::Kind::clean) return base::fail(UntrustedGitError::preserved_partial);
    if (TRY(pending_git_operation(checkout))) return outcome(Kind::unfinished_operation);

    const fs::path hooks = worktree_root / kCatalogFolder / kEmptyHooksFolder;
    if (!base::create_private_dirs(hooks)) return base::fail(UntrustedGitError::catalog_unavailable);
    if (!base::is_valid_utf8(hooks.string())) return base::fail(UntrustedGitError::invalid);

    git::GitCommand merge = git::git_command_with_dirs(layout);
    merge.set_env("GIT_CONFIG_COUNT", "1")
        .set_env("GIT_CONFIG_KEY_0", "core.hooksPath")
        .set_env("GIT_CONFIG_VALUE_0", hooks.string())
        .append({"merge", "--no-ff", "--no-verify", "--no-edit", "--", screened.commit});
    std::optional<int> status = TRY(git::run_git_status(merge));
    if (status != 0) {
        // Whatever git left behind stays for the user: the merge is never aborted.
        std::string unmerged = TRY(trimmed_in_dirs(layout, {"diff", "--name-only", "--diff-filter=U"}));
        if (unmerged.empty()) return base::fail(UntrustedGitError::git_failed);
        return outcome(Kind::conflict);
    }
    std::string head = TRY(trimmed_in_dirs(layout, {"rev-parse", "HEAD"}));
    return PlanWorktreeMergeOutcome{Kind::merged, std::move(head), std::move(screened.entries)};
}

}  // namespace zorva::plan_worktrees
