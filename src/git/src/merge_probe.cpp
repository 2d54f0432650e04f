/*
 * Tells whether merging another revision into a checkout would run into uncommitted work, without
 * doing the merge. Staged changes end the probe at once; otherwise the paths the other side
 * changed since the merge base are matched against unstaged edits and against untracked files on
 * disk.
 */
#include "zorva/git/merge_probe.hpp"

#include <sys/stat.h>

#include <set>

#include "zorva/git/queries.hpp"
#include "zorva/git/scratch.hpp"

namespace zorva::git {

GitResult<MergeProbeOutcome> probe_merge_conflicts(const std::filesystem::path& checkout, std::string_view other) {
    if (!is_safe_revision(other)) return base::fail(UntrustedGitError::invalid);
    ScratchRepository scratch = TRY(create_scratch_repository(checkout));
    return probe_merge_conflicts_in(scratch, checkout, other);
}

GitResult<MergeProbeOutcome> probe_merge_conflicts_in(const ScratchRepository& scratch,
                                                      const std::filesystem::path& checkout,
                                                      std::string_view other_text, const MergeProbeKnown& known) {
    // Checked here as well, since a caller with its own scratch repository comes in directly.
    if (!is_safe_revision(other_text)) return base::fail(UntrustedGitError::invalid);
    const std::string other(other_text);
    bool staged = known.staged.value_or(false);
    // A known answer spares the git run. Without one, any output at all means something is staged.
    if (!known.staged) staged = !TRY(run_git_in_scratch(scratch, {"diff", "--cached", "--name-only", "-z"})).empty();
    if (staged) return MergeProbeOutcome{MergeProbeOutcome::Kind::staged_changes, {}};
    std::string base = known.merge_base ? *known.merge_base
                                        : into_trimmed_string(TRY(run_git_in_scratch(
                                              scratch, {"merge-base", "--end-of-options", "HEAD", other})));
    if (base.empty()) return base::fail(UntrustedGitError::git_failed);
    std::string changed_listing = TRY(run_git_in_scratch(
        scratch, {"diff", "--name-only", "--no-renames", "-z", "--ignore-submodules=all", "--end-of-options", base, other}));
    std::set<std::string> changed;
    for (auto piece : split_nul_pieces(changed_listing)) changed.emplace(piece);
    // When the other side changed nothing since the merge base, nothing can collide and the
    // remaining git runs are skipped.
    if (changed.empty()) return MergeProbeOutcome{};

    std::string unstaged = TRY(run_git_in_scratch(scratch, {"diff", "--name-only", "--no-renames", "-z", "--ignore-submodules=all"}));
    std::set<std::string> collisions = collect_member_pieces(unstaged, changed);
    // Only which of the changed paths are tracked matters: a set of every tracked path would
    // cost a node per file of the checkout (400,000 of them in a large one).
    std::set<std::string> tracked = collect_member_pieces(TRY(run_git_in_scratch(scratch, {"ls-files", "-z"})), changed);
    for (const auto& path : changed) {
        struct stat st {};
        // An untracked path counts only if something is there on disk. lstat also finds a link
        // whose target is gone, which stat would miss.
        if (!tracked.contains(path) && ::lstat((checkout / path).c_str(), &st) == 0) collisions.insert(path);
    }
    if (collisions.empty()) return MergeProbeOutcome{};
    // At most kMaxCollisions paths are reported, the first ones in the set's sorted order.
    return MergeProbeOutcome{MergeProbeOutcome::Kind::collisions, collect_map_entries(collisions, kMaxCollisions)};
}

bool is_linked_worktree_of(const std::filesystem::path& repository_root, const std::filesystem::path& worktree) {
    auto layout = locate_repository_layout(repository_root);
    return layout && parse_gitdir_file(layout->git_dir, worktree).has_value();
}

}  // namespace zorva::git
