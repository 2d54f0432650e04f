#include "zorva/plan_worktrees/merge.hpp"

#include <atomic>
#include <cctype>
#include <set>

#include "quenox/git/runner.hpp"

#include "zorva/base/checkout_deadline.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/merge_probe.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/screening.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/cut_merge.hpp"
#include "zorva/plan_worktrees/interrupted.hpp"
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

// The "-c" settings that undo the programs the repository's own configuration names, and
// the content filters among them that the user's own configuration does not define.
struct ProgramGuard {
    std::vector<std::string> settings;
    std::set<std::string> unmet_filters;
    bool merge_driver = false;  // some scope names a merge driver ("merge.<name>.driver")
};

// The listing's keys as "config --get-regexp ^merge\..*\.driver$" matches them: section and
// name come lower-cased, so the match is on the bytes as listed.
bool lists_a_merge_driver(std::string_view listing) {
    for (auto piece : git::split_nul_pieces(listing)) {
        const std::string_view key = piece.substr(0, piece.find('\n'));
        if (key.size() >= 13 && key.starts_with("merge.") && key.ends_with(".driver")) return true;
    }
    return false;
}

CatalogResult<ProgramGuard> repository_program_guard(const git::RepositoryLayout& layout) {
    std::string listing = TRY(git::run_git_command_bytes(
        git::git_command_with_dirs(layout).append({"config", "--list", "--show-scope", "-z"})));
    ProgramGuard guard;
    guard.settings = quenox::repository_program_overrides(listing);
    guard.merge_driver = lists_a_merge_driver(listing);
    for (const std::string& setting : guard.settings) {
        const size_t equals = setting.find('=');
        const std::string_view key = std::string_view(setting).substr(0, equals);
        const std::string_view value =
            equals == std::string::npos ? std::string_view() : std::string_view(setting).substr(equals + 1);
        const size_t first = key.find('.');
        const size_t last = key.rfind('.');
        if (first == std::string_view::npos || last <= first || !value.empty()) continue;
        std::string section(key.substr(0, first));
        std::string name(key.substr(last + 1));
        for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (section == "filter" && (name == "clean" || name == "smudge" || name == "process"))
            guard.unmet_filters.emplace(key.substr(first + 1, last - first - 1));
    }
    return guard;
}

// The "filter" values of "check-attr -z" output: path, attribute, value, each NUL-ended.
bool names_one_of(std::string_view output, const std::set<std::string>& filters) {
    std::vector<std::string_view> pieces = git::split_nul_pieces(output);
    for (size_t i = 2; i < pieces.size(); i += 3)
        if (filters.contains(std::string(pieces[i]))) return true;
    return false;
}

// Would the merge of COMMIT pass a path it changes through one of FILTERS? Asked of the
// checkout's attributes as they stand and of those the merged commit brings.
CatalogResult<bool> merge_needs_filter(const git::RepositoryLayout& layout, const std::string& base,
                                       const std::string& commit, const std::set<std::string>& filters) {
    if (filters.empty()) return false;
    std::string changed = TRY(git::run_git_command_bytes(git::git_command_with_dirs(layout).append(
        {"diff", "--name-only", "--no-renames", "-z", "--ignore-submodules=none", "--end-of-options", base, commit})));
    if (changed.empty()) return false;
    git::GitCommand here = git::git_command_with_dirs(layout).append({"check-attr", "-z", "--stdin", "filter"});
    here.stdin_data = changed;
    if (names_one_of(TRY(git::run_git_command_bytes(here)), filters)) return true;
    git::ScratchFolder folder = TRY(git::new_scratch_dir_name());
    const fs::path index = folder.path() / "index";
    const git::GitCommandBuilder incoming = git::dirs_private_index_runner(layout, index);
    TRY(git::run_git_bytes(incoming, {"read-tree", "--end-of-options", commit}));
    git::GitCommand theirs = incoming().append({"check-attr", "--cached", "-z", "--stdin", "filter"});
    theirs.stdin_data = changed;
    return names_one_of(TRY(git::run_git_command_bytes(theirs)), filters);
}

std::atomic<int64_t> merge_deadline_ms{kMergeRunDeadline.count()};

}  // namespace

std::chrono::milliseconds merge_run_deadline() { return std::chrono::milliseconds(merge_deadline_ms.load()); }

void use_merge_run_deadline(std::chrono::milliseconds deadline) { merge_deadline_ms.store(deadline.count()); }

base::Guarded<std::monostate>& plan_worktree_merge_lock() {
    static base::Guarded<std::monostate> lock;
    return lock;
}

CatalogResult<PlanWorktreeMergeOutcome> merge_plan_worktree(const fs::path& worktree_root, const fs::path& checkout,
                                                            std::string_view target_branch,
                                                            std::string_view plan_branch,
                                                            std::string_view expected_target_head,
                                                            std::string_view source_commit,
                                                            const IntegrationExpectation* expectation,
                                                            const std::optional<std::string>& known_merge_base) {
    auto held = plan_worktree_merge_lock().lock();
    if (!held) return base::fail(UntrustedGitError::catalog_unavailable);

    if (!git::is_safe_revision(target_branch) || !git::is_safe_revision(plan_branch))
        return base::fail(UntrustedGitError::invalid);
    git::RepositoryLayout layout = TRY(git::locate_repository_layout(checkout));
    if (!TRY(checkout_on_branch(checkout, git::git_command_with_dirs(layout), target_branch)))
        return base::fail(UntrustedGitError::catalog_mismatch);
    // HEAD from the checkout's kept facts (re-read whenever HEAD or its branch changes).
    if (TRY(git::read_head_commit(checkout)) != expected_target_head)
        return base::fail(UntrustedGitError::catalog_mismatch);
    if (TRY(git::branch_tip_commit(checkout, plan_branch)) != source_commit)
        return base::fail(UntrustedGitError::catalog_mismatch);
    // One listing of the configuration tells both the merge drivers and the programs to undo.
    ProgramGuard programs = TRY(repository_program_guard(layout));
    if (programs.merge_driver) return outcome(Kind::merge_driver_unsupported);

    const std::string source(source_commit);
    // HEAD and the source are the commits the caller named, so a merge base it read of
    // those two stands.
    std::string merge_base =
        known_merge_base ? *known_merge_base : TRY(trimmed_in_dirs(layout, {"merge-base", "HEAD", source}));
    git::CommitWithoutLeftOuts screened = TRY(git::commit_without_left_outs(layout, merge_base, source));
    // The screened commit is the source itself or a new commit whose one parent is the
    // source, so its merge base with HEAD is the one just read.
    if (!git::is_safe_revision(screened.commit)) return base::fail(UntrustedGitError::invalid);
    git::ScratchRepository probe = TRY(git::create_scratch_repository(checkout));
    git::MergeProbeKnown known;
    if (probe.head_commit() == expected_target_head) known.merge_base = merge_base;
    git::MergeProbeOutcome local = TRY(git::probe_merge_conflicts_in(probe, checkout, screened.commit, known));
    if (local.kind != git::MergeProbeOutcome::Kind::clean) return base::fail(UntrustedGitError::preserved_partial);
    if (TRY(pending_git_operation(checkout, target_branch))) return outcome(Kind::unfinished_operation);
    if (TRY(merge_needs_filter(layout, merge_base, screened.commit, programs.unmet_filters)))
        return outcome(Kind::merge_driver_unsupported);

    const fs::path hooks = worktree_root / kCatalogFolder / kEmptyHooksFolder;
    if (!base::create_private_dirs(hooks)) return base::fail(UntrustedGitError::catalog_unavailable);
    if (!base::is_valid_utf8(hooks.string())) return base::fail(UntrustedGitError::invalid);
    if (expectation) {
        // Whoever settles a merge that ends after we do must know what it merged (the
        // screened commit, not the plan's), so as to leave its state should its deadline cut it.
        IntegrationExpectation naming = *expectation;
        naming.mergedCommit = screened.commit;
        if (!write_integration_expectation(worktree_root, naming))
            return base::fail(UntrustedGitError::catalog_unavailable);
    }

    git::GitCommand merge = git::git_command_with_dirs(layout);
    merge.set_env("GIT_CONFIG_COUNT", "1")
        .set_env("GIT_CONFIG_KEY_0", "core.hooksPath")
        .set_env("GIT_CONFIG_VALUE_0", hooks.string());
    for (const std::string& setting : programs.settings) merge.append({"-c", setting});
    if (expectation) merge.append({"-c", std::string(kMergeMarkerKey) + "=" + expectation->marker});
    // No closing summary: nothing reads it, and its diffstat reads the submodule settings
    // of the merged .gitmodules, where a command-valued "update" makes git die after the
    // merge commit is made, with MERGE_HEAD still in place.
    merge.append({"merge", "--no-ff", "--no-verify", "--no-edit", "--no-stat", "--", screened.commit});
    // Its output goes nowhere, so no pipe of ours can end it half-way: begun, it finishes
    // even if we do not. A stall ends at its own deadline, which grows with the checkout
    // (git reads, writes and refreshes every entry of its index); ended there by SIGTERM,
    // git removes its lock files, and what it wrote stays for the user, as a merge under way.
    merge.outlives_us = true;
    merge.deadline = base::checkout_git_deadline(merge_run_deadline(), layout.git_dir / "index");
    const git::GitRunEnd ended = TRY(git::run_git_to_its_end(merge));
    if (ended.timed_out) {
        // Cut part-way, git left its files without the state that names the merge: leave
        // that state, so that git and the user see a merge under way that `git merge
        // --abort` ends. The merge itself failed all the same.
        TRY(leave_cut_merge_state(layout, target_branch, expected_target_head, screened.commit));
        return base::fail(UntrustedGitError::git_failed);
    }
    if (ended.exit_code != 0) {
        // Whatever git left behind stays for the user: the merge is never aborted.
        std::string unmerged = TRY(trimmed_in_dirs(layout, {"diff", "--name-only", "--diff-filter=U", "--ignore-submodules=all"}));
        if (unmerged.empty()) return base::fail(UntrustedGitError::git_failed);
        return outcome(Kind::conflict);
    }
    std::string head = TRY(trimmed_in_dirs(layout, {"rev-parse", "HEAD"}));
    return PlanWorktreeMergeOutcome{Kind::merged, std::move(head), std::move(screened.entries)};
}

}  // namespace zorva::plan_worktrees
