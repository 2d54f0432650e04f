#include "zorva/plan_worktrees/probes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "quenox/storage/projects.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/text.hpp"
#include "zorva/git/scratch.hpp"
#include "worktree_list.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using git::UntrustedGitError;

constexpr std::string_view kCommitUnavailable = "plan_worktree_commit_unavailable";

// A run in CHECKOUT whose exit status the caller judges.
CatalogResult<git::GitOutput> run_with_status(const fs::path& checkout, const git::GitArgs& args) {
    return git::run_git_command(git::hardened_git_command(checkout).append(args));
}

git::GitCommandBuilder scratch_builder(const git::ScratchRepository& scratch) {
    return [&scratch] { return git::git_command_in_scratch(scratch); };
}

std::string trimmed(std::string_view text) { return git::into_trimmed_string(text); }

// Whether short-format status lines show a change between HEAD and the index.
bool shows_staged_change(std::string_view porcelain) {
    while (!porcelain.empty()) {
        size_t end = porcelain.find('\n');
        std::string_view line = porcelain.substr(0, end);
        if (!line.empty() && line[0] != ' ' && line[0] != '?' && line[0] != '!') return true;
        porcelain.remove_prefix(end == std::string_view::npos ? porcelain.size() : end + 1);
    }
    return false;
}

// Both branch tips in one rev-parse run. Nothing unless it prints exactly two commit ids:
// every other answer is left to the separate runs, which tell each failure apart.
std::optional<std::pair<std::string, std::string>> both_branch_tips(const fs::path& checkout, std::string_view first,
                                                                     std::string_view second) {
    auto printed = git::run_untrusted_git(checkout, {"rev-parse", "refs/heads/" + std::string(first) + "^{commit}",
                                                     "refs/heads/" + std::string(second) + "^{commit}"});
    if (!printed) return std::nullopt;
    std::string_view text(*printed);
    size_t end = text.find('\n');
    if (end == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
    std::string a(text.substr(0, end)), b(text.substr(end + 1, text.size() - end - 2));
    if (!git::is_git_object_id(a) || !git::is_git_object_id(b)) return std::nullopt;
    return std::pair{std::move(a), std::move(b)};
}

}  // namespace

base::Result<CommitCheck, std::string> check_commit_exists(const CommitBasis& basis, const fs::path& repository_root) {
    auto layout = git::locate_repository_layout(repository_root);
    if (!layout) return base::fail(std::string("plan_worktree_git_untrusted"));
    // The id goes on a command line: nothing that git could read as an option.
    if (!git::is_safe_revision(basis.commitId)) return base::fail(std::string(kCommitUnavailable));
    auto type = git::run_git_in_dirs(*layout, {"cat-file", "-t", basis.commitId});
    if (!type || trimmed(*type) != "commit") return base::fail(std::string(kCommitUnavailable));
    auto tree = git::run_git_in_dirs(*layout, {"rev-parse", "--verify", "--end-of-options", basis.commitId + "^{tree}"});
    if (!tree) return base::fail(std::string(kCommitUnavailable));
    std::string tree_id = trimmed(*tree);
    if (!is_sha1_hex(tree_id)) return base::fail(std::string(kCommitUnavailable));
    return CommitCheck{basis.commitId, basis.repositorySnapshotId, basis.repositoryWorldModelId, std::move(tree_id),
                       std::nullopt};
}

CatalogResult<std::string> catalog_default_branch(const PlanWorktreeRoot& root, std::string_view repository_root) {
    if (!base::is_valid_utf8(repository_root)) return base::fail(UntrustedGitError::invalid);
    quenox::Db db = TRY(open_plan_worktree_catalog(root));
    auto project = quenox::find_project_by_root(db, repository_root);
    if (!project) return base::fail(UntrustedGitError::storage_failed);
    if (!*project) return base::fail(UntrustedGitError::catalog_mismatch);
    std::string branch = (*project)->default_branch;
    if (!git::is_safe_revision(branch)) return base::fail(UntrustedGitError::invalid);
    TRY(git::branch_tip_commit(fs::path(std::string(repository_root)), branch));
    return branch;
}

CatalogResult<BranchDivergence> branch_divergence(const fs::path& checkout, std::string_view target,
                                                  std::string_view source) {
    if (!git::is_safe_revision(target) || !git::is_safe_revision(source))
        return base::fail(UntrustedGitError::invalid);
    BranchDivergence divergence;
    git::ScratchRepository scratch = TRY(git::create_scratch_repository(checkout));
    auto status = git::run_git_bytes(scratch_builder(scratch), {"status", "--porcelain", "--ignore-submodules=all"});
    if (!status) return base::fail(UntrustedGitError::git_failed);
    divergence.checkout_clean = base::trim_white_space(*status).empty();

    divergence.on_target = TRY(checkout_on_branch(checkout, git::hardened_git_command(checkout), target));

    std::string target_commit, source_commit;
    if (auto tips = both_branch_tips(checkout, target, source)) {
        target_commit = std::move(tips->first);
        source_commit = std::move(tips->second);
    } else {
        target_commit = TRY(git::branch_tip_commit(checkout, target));
        source_commit = TRY(git::branch_tip_commit(checkout, source));
    }

    auto counts = git::run_untrusted_git(checkout, {"rev-list", "--left-right", "--count",
                                                    target_commit + "..." + source_commit});
    if (!counts) return base::fail(UntrustedGitError::git_failed);
    auto [behind, ahead] = TRY(git::parse_left_right_counts(*counts));
    divergence.behind = behind;
    divergence.ahead = ahead;

    // merge-base ends 1 with no output when the histories share no commit: nothing to
    // merge three ways, which an integration counts as a conflict.
    git::GitOutput merge_base = TRY(run_with_status(checkout, {"merge-base", target_commit, source_commit}));
    bool no_base = merge_base.exit_code == 1 && trimmed(merge_base.out).empty();
    if (!no_base && !merge_base.exited_zero()) return base::fail(UntrustedGitError::git_failed);
    if (no_base || trimmed(merge_base.out).empty()) {
        divergence.conflict = true;
    } else {
        // The merge itself, in the scratch repository: exit 0 merges cleanly, 1 conflicts.
        git::ScratchOutput merged = TRY(git::run_scratch_git(
            scratch, {"merge-tree", "--write-tree", "--no-messages", target_commit, source_commit}));
        if (merged.exit_code == 0)
            divergence.conflict = false;
        else if (merged.exit_code == 1)
            divergence.conflict = true;
        else
            return base::fail(UntrustedGitError::git_failed);
    }
    // Without a merge base the collision probe has nothing to compare against (it fails on
    // an empty base); the conflict already refuses the integration, so nothing is left out.
    // The probe's first questions are answered already: the status shows what is staged,
    // and with the scratch's HEAD at the target its merge base is the one just read.
    git::MergeProbeKnown known;
    known.staged = shows_staged_change(*status);
    if (scratch.head_commit() == target_commit) known.merge_base = trimmed(merge_base.out);
    if (!no_base) divergence.left_outs = TRY(git::probe_merge_conflicts_in(scratch, checkout, source_commit, known));
    if (!no_base) divergence.merge_base = trimmed(merge_base.out);
    divergence.target_commit = std::move(target_commit);
    divergence.source_commit = std::move(source_commit);
    return divergence;
}

CatalogResult<bool> pending_git_operation(const fs::path& checkout, std::optional<std::string_view> target_branch) {
    // The first eight mean an operation is unfinished wherever they stand. The others are
    // files a merge itself writes: a regular one is what an earlier merge, squash or reset
    // left, anything else (a FIFO, a folder, a link) would stall or misdirect the merge after
    // it has begun writing the checkout, so it counts as unfinished too. A merge onto a
    // branch also appends to HEAD's reflog and the branch's, and rewrites the branch's ref.
    static constexpr std::string_view kNames[] = {"MERGE_HEAD",   "REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD",
                                                  "BISECT_LOG",   "rebase-merge", "rebase-apply",    "sequencer",
                                                  "MERGE_MSG",    "MERGE_MODE",  "AUTO_MERGE",       "SQUASH_MSG",
                                                  "ORIG_HEAD"};
    constexpr size_t kAnyKind = 8;  // names before this index count whatever they are
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    if (target_branch) {
        if (!git::is_safe_revision(*target_branch)) return base::fail(UntrustedGitError::invalid);
        names.push_back("logs/HEAD");
        names.push_back("refs/heads/" + std::string(*target_branch));
        names.push_back("logs/refs/heads/" + std::string(*target_branch));
    }
    const size_t count = names.size();
    // All places in one run, one line each; an answer of any other shape (a git folder
    // whose path holds a line feed) is asked again name by name.
    std::vector<std::string> places;
    git::GitArgs all{"rev-parse"};
    for (const std::string& name : names) all.insert(all.end(), {"--git-path", name});
    if (auto printed = git::run_untrusted_git(checkout, all); printed && printed->ends_with('\n')) {
        std::string_view rest(*printed);
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            places.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        if (places.size() != count) places.clear();
    }
    if (places.empty()) {
        for (const std::string& name : names) {
            auto printed = git::run_untrusted_git(checkout, {"rev-parse", "--git-path", name});
            if (!printed) return base::fail(UntrustedGitError::git_failed);
            places.push_back(*printed);
        }
    }
    // Absent (false), there as a kind the merge may write (false), or not (true).
    auto stands_in_the_way = [&](const fs::path& path, bool any_kind, bool folder) -> CatalogResult<bool> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return any_kind || !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
        if (errno != ENOENT && errno != ENOTDIR) return base::fail(UntrustedGitError::catalog_unavailable);
        return false;
    };
    fs::path reflog;
    for (size_t i = 0; i < places.size(); ++i) {
        std::string text = trimmed(places[i]);
        if (text.empty()) return base::fail(UntrustedGitError::git_failed);
        fs::path path(text);
        if (path.is_relative()) path = checkout / path;
        if (TRY(stands_in_the_way(path, i < kAnyKind, false))) return true;
        if (target_branch && i + 1 == count) reflog = path;
    }
    if (reflog.empty()) return false;
    // An absent reflog is made with every folder above it under logs/: each must be a
    // folder, or absent (and then made by git).
    struct stat st {};
    if (::lstat(reflog.c_str(), &st) == 0) return false;
    const size_t folders = 3 + static_cast<size_t>(std::count(target_branch->begin(), target_branch->end(), '/'));
    fs::path folder = reflog;
    for (size_t i = 0; i < folders; ++i) {
        folder = folder.parent_path();
        if (TRY(stands_in_the_way(folder, false, true))) return true;
    }
    return false;
}

CatalogResult<bool> checkout_on_branch(const fs::path& checkout, git::GitCommand command, std::string_view branch) {
    if (auto ref = git::kept_head_ref(checkout)) return *ref == "refs/heads/" + std::string(branch);
    return head_is_branch(std::move(command), branch);
}

CatalogResult<bool> head_is_branch(git::GitCommand command, std::string_view branch) {
    git::GitOutput output = TRY(git::run_git_command(command.append({"symbolic-ref", "--quiet", "HEAD"})));
    if (output.exit_code == 1 && !output.out_truncated) return false;  // detached
    if (!output.exited_zero() || !base::is_valid_utf8(output.out)) return base::fail(UntrustedGitError::git_failed);
    return trimmed(output.out) == "refs/heads/" + std::string(branch);
}

PlanWorktreeChangeCounts count_porcelain_changes(std::string_view output) {
    PlanWorktreeChangeCounts counts;
    auto bump = [](uint32_t& n) {
        if (n != std::numeric_limits<uint32_t>::max()) ++n;
    };
    bool skip_next = false;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view entry = output.substr(start, end - start);
        start = end + 1;
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (entry.size() < 3) continue;
        char x = entry[0], y = entry[1];
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') skip_next = true;
        if (x == '?' && y == '?')
            bump(counts.untracked);
        else if (x == 'A')
            bump(counts.added);
        else if (x == 'D' || y == 'D')
            bump(counts.deleted);
        else
            bump(counts.modified);
    }
    return counts;
}

CatalogResult<PlanWorktreeChangeCounts> worktree_change_counts(const fs::path& checkout) {
    git::ScratchRepository scratch = TRY(git::kept_scratch_repository(checkout));
    auto output = git::run_git_bytes(scratch_builder(scratch),
                                     {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=all"});
    if (!output) return base::fail(UntrustedGitError::git_failed);
    return count_porcelain_changes(*output);
}

bool is_adoptable_worktree(const fs::path& folder, const PlanWorktreeCreateRequest& request) {
    auto canonical = git::canonicalize_plain_path(folder);
    if (!canonical) return false;
    auto listed = list_worktree_paths(request.repositoryRoot);
    if (!listed) return false;
    bool found = false;
    for (const std::string& path : listed->paths) {
        auto listed_canonical = git::canonicalize_plain_path(path);
        if (listed_canonical && git::paths_equal(*listed_canonical, *canonical)) found = true;
    }
    if (!found) return false;
    auto branch = git::run_untrusted_git(folder, {"symbolic-ref", "--short", "HEAD"});
    if (!git_output_equals(branch ? std::optional<std::string>(*branch) : std::nullopt, request.branchName))
        return false;
    auto head = git::read_head_commit(folder);
    if (!head || *head != request.baseCommit) return false;
    auto common = git::resolve_common_git_dir(folder);
    auto root_common = git::resolve_common_git_dir(request.repositoryRoot);
    if (!common || !root_common || *common != *root_common) return false;
    if (!git::is_linked_worktree_of(request.repositoryRoot, folder)) return false;
    auto counts = worktree_change_counts(folder);
    return counts && counts->all_zero();
}

CatalogResult<PhysicalCheckOutcome> classify_plan_worktree_physical(const PlanWorktreeRoot& root,
                                                                    const std::optional<std::string>& worktree_path,
                                                                    std::string_view workspace_id,
                                                                    std::string_view base_commit) {
    if (!worktree_path || workspace_id.empty()) return PhysicalCheckOutcome::absent;
    std::error_code ec;
    if (!fs::is_directory(*worktree_path, ec)) return PhysicalCheckOutcome::absent;
    auto row = TRY(lookup_catalog_workspace(root, workspace_id));
    if (!row) return PhysicalCheckOutcome::partial;
    fs::path path(*worktree_path);
    if (row->worktree_path != *worktree_path || row->status != "active") return PhysicalCheckOutcome::partial;
    if (!git::commit_is_ancestor_of_head(path, base_commit)) return PhysicalCheckOutcome::partial;
    auto branch = git::run_untrusted_git(path, {"symbolic-ref", "--short", "HEAD"});
    if (!git_output_equals(branch ? std::optional<std::string>(*branch) : std::nullopt, row->branch))
        return PhysicalCheckOutcome::partial;
    auto counts = worktree_change_counts(path);
    if (!counts || !counts->all_zero()) return PhysicalCheckOutcome::partial;
    return PhysicalCheckOutcome::intact;
}

}  // namespace zorva::plan_worktrees
