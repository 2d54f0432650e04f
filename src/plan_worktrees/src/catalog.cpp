/*
 * Keeps three traces of a plan worktree in step: its folder on disk, git's worktree entry and its
 * row in the workspace catalog. A reservation derives the folder from the project and slug, then
 * answers vacant, occupied or reserved, adopting an existing folder only when it fits the request.
 * A removal first matches the row against both paths, then clears the folder and git's entry, and
 * deletes the row last, so a removal cut short can be found again through its row. Functions that
 * need the catalog open it themselves, so no state lives in memory between calls.
 */
#include "zorva/plan_worktrees/catalog.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "quenox/git/ref_names.hpp"
#include "quenox/storage/projects.hpp"
#include "quenox/storage/workspaces.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "quenox/worktree-ops/removal.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/git/merge_probe.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/plan_worktrees/leftovers.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "worktree_list.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;
using git::UntrustedGitError;

// "Absent" and "unreadable" are kept apart because a removal goes on to delete the row when the
// folder is absent, and must not do so when it merely cannot be looked at. A link counts as other,
// even one that leads to a directory.
enum class Entry { absent, directory, other, unreadable };

// What stands at PATH, links not followed.
Entry examine(const fs::path& path) {
    struct stat st {};
    // ENOTDIR means a parent is a plain file, so nothing can stand at the path; another error,
    // such as a denied search permission, proves nothing about it.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Entry::absent : Entry::unreadable;
    return S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
}

// Component by component: is INNER at or below OUTER?
bool starts_with_components(const fs::path& inner, const fs::path& outer) {
    // Whole names are compared, so "/a/bc" is not below "/a/b" although the text starts alike.
    // Empty parts are dropped, which makes "/a/b/" equal to "/a/b".
    auto components = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p) {
            std::string text = part.string();
            if (text.empty() || text == ".") continue;
            if (text == "/" && !parts.empty()) continue;
            parts.push_back(text);
        }
        return parts;
    };
    auto a = components(inner), b = components(outer);
    if (b.size() > a.size()) return false;
    return std::equal(b.begin(), b.end(), a.begin());
}

// Creates PATH and its missing parents; each folder made here is 0700 whatever the umask
// (the plan worktrees below hold the user's work). Existing folders are left as they are.
bool make_private_dirs(const fs::path& path) {
    std::vector<fs::path> missing;
    // Climbs to the first ancestor that exists and notes the missing ones, deepest first. A
    // relative path with nothing existing ends at the empty path, which is its own parent, and is
    // refused there.
    for (fs::path at = path; examine(at) == Entry::absent; at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) return false;
    }
    // Made in reverse, parents first. EEXIST is accepted because another process may have made the
    // folder meanwhile, and because a path with a trailing slash lists the same folder twice.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

// The vectors in the list run in parallel: a "worktree " field appends one slot to each, and the
// fields after it fill the last slot. From "worktree /w/a", "branch refs/heads/x", "prunable"
// comes path "/w/a", branch "x" and prunable true. A detached worktree keeps an empty branch.
WorktreeList split_records(const std::string& output, char separator, bool by_lines) {
    WorktreeList list;
    list.by_lines = by_lines;
    size_t start = 0;
    // The last field may lack a separator: its end is then the output's size, and the next start
    // lies one past it, which ends the loop.
    while (start <= output.size()) {
        size_t end = output.find(separator, start);
        if (end == std::string::npos) end = output.size();
        std::string_view field(output.data() + start, end - start);
        if (field.starts_with("worktree ")) {
            list.paths.emplace_back(field.substr(9));
            list.prunable.push_back(false);
            list.provisioning.push_back(false);
            list.branch.emplace_back();
        } else if (!list.paths.empty() && field.starts_with("branch refs/heads/")) {
            list.branch.back() = std::string(field.substr(18));
        } else if (!list.paths.empty() && (field == "prunable" || field.starts_with("prunable "))) {
            list.prunable.back() = true;
        } else if (!list.paths.empty() && field.starts_with("locked ") &&
                   field.substr(7).starts_with(quenox::kProvisioningLockPrefix)) {
            // Only a lock whose reason starts with our prefix is noted; a lock set by someone else
            // leaves no mark in the list and is respected later.
            list.provisioning.back() = true;
        }
        start = end + 1;
    }
    return list;
}

// What a clean check may accept: nothing, or only tracked files missing from the folder,
// whose content the worktree's commit holds (what a removal cut short leaves while the
// ".git" file is still there). Anything else is work that only the folder holds.
// The path as git's worktree list spells it: the folder's parent resolved, its own name kept.
CatalogResult<fs::path> listed_form(const fs::path& worktree_path, const WorktreeList& listed) {
    // Only the parent is resolved, since the folder itself may already be gone when a removal
    // looks for its entry.
    if (!worktree_path.has_parent_path() || !worktree_path.has_filename()) return base::fail(UntrustedGitError::invalid);
    auto parent = git::canonicalize_plain_path(worktree_path.parent_path());
    if (!parent) return base::fail(UntrustedGitError::preserved_partial);
    fs::path candidate = *parent / worktree_path.filename();
    // In the line-by-line listing a newline inside a path splits it in two, so such a folder could
    // look unlisted while git still has its entry.
    if (listed.by_lines && candidate.string().find('\n') != std::string::npos)
        return base::fail(UntrustedGitError::preserved_partial);
    return candidate;
}

bool loses_nothing(std::string_view porcelain) {
    while (!porcelain.empty()) {
        const size_t end = porcelain.find('\n');
        std::string_view line = porcelain.substr(0, end);
        if (!base::trim_white_space(line).empty() && !line.starts_with(" D ")) return false;
        if (end == std::string_view::npos) break;
        porcelain.remove_prefix(end + 1);
    }
    return true;
}

}  // namespace

CatalogResult<WorktreeList> list_worktree_paths(const fs::path& repository_root) {
    // NUL-separated output comes first because it can carry any path. When that call fails, for
    // instance because git does not know the option here, the line form is tried, and by_lines
    // records that its paths are less certain.
    if (auto nul = git::run_untrusted_git(repository_root, {"worktree", "list", "--porcelain", "-z"}))
        return split_records(*nul, '\0', false);
    auto lines = git::run_untrusted_git(repository_root, {"worktree", "list", "--porcelain"});
    if (!lines) return base::fail(UntrustedGitError::git_failed);
    return split_records(*lines, '\n', true);
}

std::string normalize_root_text(std::string_view text) {
    // Drops the prefix only before a drive letter: "\\?\C:\work" has its colon at index 5 and
    // becomes "C:\work". Other texts, such as a "\\?\UNC\" path, are returned unchanged.
    if (text.size() >= 6 && text.starts_with("\\\\?\\") && text[5] == ':') return std::string(text.substr(4));
    return std::string(text);
}

// Catalog and worktrees share one base here, unlike the root made for a folder the user chose.
PlanWorktreeRoot make_repository_root(std::string_view path) {
    fs::path normalized(normalize_root_text(path));
    return {normalized, normalized};
}

// The text checks come before anything is created, so a relative or overlapping folder leaves no
// trace on disk.
CatalogResult<PlanWorktreeRoot> prepare_plan_worktrees_root(std::string_view catalog_base,
                                                            std::string_view chosen_folder) {
    fs::path base(normalize_root_text(catalog_base));
    fs::path folder(normalize_root_text(chosen_folder));
    if (!folder.is_absolute()) return base::fail(UntrustedGitError::invalid);
    // Tested both ways, so neither the catalog's base nor the worktrees' folder can lie inside the
    // other; equal paths are refused too.
    if (starts_with_components(folder, base) || starts_with_components(base, folder))
        return base::fail(UntrustedGitError::invalid);
    if (!make_private_dirs(folder)) return base::fail(UntrustedGitError::catalog_unavailable);
    // Creating the folders leaves an existing entry alone, so a file or a link already standing at
    // the path is caught here.
    if (examine(folder) != Entry::directory) return base::fail(UntrustedGitError::git_untrusted);
    // Looks for ".git" in the folder and each ancestor up to the root, so that plan worktrees do
    // not end up inside another repository's checkout. A ".git" file counts as much as a
    // directory.
    for (fs::path at = folder;; at = at.parent_path()) {
        if (Entry e = examine(at / ".git"); e != Entry::absent && e != Entry::unreadable)
            return base::fail(UntrustedGitError::invalid);
        if (at == at.parent_path()) break;
    }
    return PlanWorktreeRoot{base, folder};
}

CatalogResult<quenox::Db> open_plan_worktree_catalog(const PlanWorktreeRoot& root) {
    // The catalog names the folders a removal deletes: its folder is ours alone (0700
    // whatever the umask), and a link standing in its place is refused.
    fs::path folder = root.catalog_base / kCatalogFolder;
    std::error_code ec;
    fs::create_directories(root.catalog_base, ec);
    if (ec || !base::create_private_dir(folder)) return base::fail(UntrustedGitError::catalog_unavailable);
    auto db = quenox::open_workspace_db((folder / kCatalogFile).string());
    if (!db) return base::fail(UntrustedGitError::storage_failed);
    return std::move(*db);
}

// An empty optional means the catalog was read and has no such row; a catalog that cannot be read
// is an error instead.
CatalogResult<std::optional<quenox::WorkspaceRow>> lookup_catalog_workspace(const PlanWorktreeRoot& root,
                                                                           std::string_view workspace_id) {
    quenox::Db db = TRY(open_plan_worktree_catalog(root));
    auto row = quenox::get_workspace(db, workspace_id);
    if (!row) return base::fail(UntrustedGitError::storage_failed);
    return std::move(*row);
}

// Repeating a request for an untouched worktree gives the same reservation again; once there are
// commits or changes in it, the answer turns to occupied.
CatalogResult<ReservationOutcome> reserve_plan_worktree(const PlanWorktreeRoot& root,
                                                        PlanWorktreeCreateRequest request, bool settle) {
    request.repositoryRoot = normalize_root_text(request.repositoryRoot.string());
    const std::string root_text = request.repositoryRoot.string();
    // Checked before any path is built, because the slug becomes part of the target folder's path.
    if (!quenox::validate_branch_slug(request.slug) || !git::is_git_object_id(request.baseCommit) ||
        !base::is_valid_utf8(root_text))
        return base::fail(UntrustedGitError::invalid);
    quenox::Db db = TRY(open_plan_worktree_catalog(root));
    auto project = quenox::find_project_by_root(db, root_text);
    if (!project) return base::fail(UntrustedGitError::storage_failed);
    // The target path contains the project's id, so without a project there is no folder to
    // examine yet.
    if (!*project) return ReservationOutcome(ReservationVacant{});
    const std::string project_id = (*project)->id;
    fs::path target = quenox::workspace_worktree_path(root.worktrees_base, project_id, request.slug);
    const std::string target_text = target.string();
    if (!base::is_valid_utf8(target_text)) return base::fail(UntrustedGitError::invalid);
    auto found = quenox::find_workspace_by_path(db, target_text);
    if (!found) return base::fail(UntrustedGitError::storage_failed);
    const std::optional<quenox::WorkspaceRow>& row = *found;

    // What a creation of ours that was cut short left at the target, while no row names it.
    auto settle_leftovers = [&] {
        // True only when leftovers were settled. The note is found by repository and branch but
        // the target comes from the slug, so the note must also name this very target before
        // anything is cleaned up.
        if (!settle) return false;
        auto note = read_creation_note(root, creation_note_path(root, request.repositoryRoot, request.branchName));
        return note && git::paths_equal(note->target, target) && settle_creation_leftovers(db, *note);
    };
    switch (examine(target)) {
        case Entry::absent:
            // A row without its folder still claims the place; it is left for a removal to clear.
            if (row) return ReservationOutcome(ReservationOccupied{});
            (void)settle_leftovers();  // an entry git locked before it made the folder
            return ReservationOutcome(ReservationVacant{});
        case Entry::unreadable: return base::fail(UntrustedGitError::catalog_unavailable);
        case Entry::other: return ReservationOutcome(ReservationOccupied{});
        case Entry::directory: break;
    }
    // An adopted worktree is an ordinary one: no lock of our provisioning stays on it.
    auto reservation = [&](const quenox::WorkspaceRow& adopted) {
        release_provisioning_lock_of(request.repositoryRoot, target);
        return ReservationOutcome(
            PlanWorktreeReservation{target_text, adopted.branch, request.baseCommit, adopted.id, root_text});
    };
    if (!row) {
        // No row names this folder. If it fits the request it gets a row and is handed out;
        // otherwise it is vacant only when settling our leftovers really made it disappear, which
        // is why it is examined again.
        if (!is_adoptable_worktree(target, request)) {
            if (settle_leftovers() && examine(target) == Entry::absent) return ReservationOutcome(ReservationVacant{});
            return ReservationOutcome(ReservationOccupied{});
        }
        auto created = quenox::create_workspace(db, project_id, request.workspaceName, request.slug,
                                                request.branchName, target_text, true);
        if (!created) return base::fail(UntrustedGitError::storage_failed);
        return reservation(*created);
    }
    // The row must agree with the request before git is asked, and the folder must then agree with
    // the row, since either may have changed alone.
    if (row->project_id != project_id || row->branch != request.branchName || row->status != "active")
        return ReservationOutcome(ReservationOccupied{});
    auto branch = git::run_untrusted_git(target, {"symbolic-ref", "--short", "HEAD"});
    if (!git_output_equals(branch ? std::optional<std::string>(*branch) : std::nullopt, request.branchName))
        return ReservationOutcome(ReservationOccupied{});
    // Compares the shared git directories, then asks whether the target is a linked worktree of
    // this repository, so another repository's checkout on a branch of the same name is not taken.
    auto common = git::resolve_common_git_dir(target);
    auto root_common = git::resolve_common_git_dir(request.repositoryRoot);
    if (!common || !root_common || *common != *root_common ||
        !git::is_linked_worktree_of(request.repositoryRoot, target))
        return ReservationOutcome(ReservationOccupied{});
    auto head = git::read_head_commit(target);
    // A worktree that has moved past the base commit holds work, so it is not handed out as new.
    if (!head || *head != request.baseCommit) return ReservationOutcome(ReservationOccupied{});
    auto counts = worktree_change_counts(target);
    // Counts that cannot be read are treated like changes: the folder stays occupied.
    if (!counts || !counts->all_zero()) return ReservationOutcome(ReservationOccupied{});
    return reservation(*row);
}

CatalogResult<void> remove_catalogued_worktree(const PlanWorktreeRoot& root, const fs::path& worktree_path,
                                               const fs::path& repository_root, std::string_view workspace_id,
                                               RemovalMode mode, bool* folder_removed) {
    bool ignored = false;
    bool& gone = folder_removed ? *folder_removed : ignored;
    // Cleared before the first return, so the caller does not see an old value after an early
    // failure.
    gone = false;
    quenox::Db db = TRY(open_plan_worktree_catalog(root));
    auto found = quenox::get_workspace(db, workspace_id);
    if (!found) return base::fail(UntrustedGitError::storage_failed);
    const std::optional<quenox::WorkspaceRow>& row = *found;
    if (row) {
        auto project = quenox::get_project(db, row->project_id);
        if (!project) return base::fail(UntrustedGitError::storage_failed);
        if (!*project) return base::fail(UntrustedGitError::catalog_mismatch);
        // Both the folder and the repository must match the row, so a workspace id paired with the
        // wrong path cannot lead to a deletion.
        if (!git::paths_equal(normalize_root_text(row->worktree_path), normalize_root_text(worktree_path.string())) ||
            !git::paths_equal(normalize_root_text((*project)->root_path),
                              normalize_root_text(repository_root.string())))
            return base::fail(UntrustedGitError::catalog_mismatch);
    }
    auto delete_row = [&]() -> CatalogResult<void> {
        if (!quenox::delete_workspace(db, workspace_id)) return base::fail(UntrustedGitError::storage_failed);
        return {};
    };

    switch (examine(worktree_path)) {
        case Entry::unreadable: return base::fail(UntrustedGitError::preserved_partial);
        case Entry::other: return base::fail(UntrustedGitError::catalog_mismatch);
        case Entry::directory: {
            // An existing folder is deleted only with a row to vouch for it; a missing folder may
            // go on without one.
            if (!row) return base::fail(UntrustedGitError::catalog_mismatch);
            git::RepositoryLayout layout = TRY(git::locate_repository_layout(repository_root));
            if (examine(worktree_path / ".git") == Entry::absent) {
                // git deletes the ".git" file somewhere along its walk: a removal cut short
                // (at its deadline, or by a kill while git was let finish) leaves files and
                // git's entry, which then names a folder git can no longer read. What is left
                // is deleted by hand, and git then drops its entry below.
                if (!TRY(is_unfinished_removal(repository_root, worktree_path, row->branch)))
                    return base::fail(UntrustedGitError::preserved_partial);
                // If this stops halfway, the folder still has no ".git" and git's entry is still
                // prunable, so the next attempt comes back to this branch.
                if (!quenox::remove_tree_no_follow(worktree_path) || examine(worktree_path) != Entry::absent)
                    return base::fail(UntrustedGitError::preserved_partial);
                break;
            }
            // The check runs just before the deletion and, in this mode, a status that cannot be
            // obtained counts as not clean. It must stay ahead of the forced removal, which does
            // not ask again.
            if (mode == RemovalMode::require_clean) {
                auto scratch = git::kept_scratch_repository(worktree_path);
                if (!scratch) return base::fail(UntrustedGitError::preserved_partial);
                auto status = git::git_status_porcelain(std::move(*scratch));
                if (!status || !loses_nothing(*status)) return base::fail(UntrustedGitError::preserved_partial);
            }
            // A lock our provisioning left (a kill before it was taken off) never holds a removal.
            release_provisioning_lock_of(repository_root, worktree_path);
            // Without --force git refuses a worktree with changes, and the missing tracked files
            // accepted above count as changes. The "--" keeps the path from being read as an
            // option.
            git::GitCommand remove =
                git::git_command_with_dirs(layout).append({"worktree", "remove", "--force", "--", worktree_path.string()});
            remove.grown_deadline = quenox::worktree_removal_deadline(git::git_run_deadline(), worktree_path, layout.git_dir);
            auto removed = git::run_shared_state_write(std::move(remove));
            // No result means the git run itself failed; a nonzero exit means git ran and declined
            // or stopped, with files possibly left. In both cases the row stays, so the removal
            // can be tried again.
            if (!removed) return base::fail(UntrustedGitError::git_failed);
            if (*removed != 0) return base::fail(UntrustedGitError::preserved_partial);
            // Set before the row is deleted, so the caller learns that the folder is gone even if
            // the catalog then fails.
            gone = examine(worktree_path) == Entry::absent;
            return delete_row();
        }
        case Entry::absent: break;
    }
    // Reached with no folder left, either because it was missing from the start or because its
    // remains were just deleted. Only git's entry and the row are still to be cleared.
    WorktreeList listed = TRY(list_worktree_paths(repository_root));
    auto candidate = listed_form(worktree_path, listed);
    if (!candidate) return base::fail(candidate.error());
    for (size_t i = 0; i < listed.paths.size(); ++i) {
        if (!git::paths_equal(listed.paths[i], *candidate)) continue;
        // A folder deleted by hand leaves git's entry behind, marked prunable: that entry
        // alone is pruned (a locked one is never offered as prunable).
        // Locked by our provisioning (a kill before the lock was taken off), it is unlocked:
        // no lock of ours holds a removal.
        if (!listed.prunable[i] && !listed.provisioning[i]) return base::fail(UntrustedGitError::preserved_partial);
        git::RepositoryLayout layout = TRY(git::locate_repository_layout(repository_root));
        if (listed.provisioning[i])
            (void)git::run_shared_state_write(
                git::git_command_with_dirs(layout).append({"worktree", "unlock", "--", listed.paths[i]}));
        auto pruned = git::run_shared_state_write(
            git::git_command_with_dirs(layout).append({"worktree", "remove", "--force", "--", listed.paths[i]}));
        if (!pruned) return base::fail(UntrustedGitError::git_failed);
        // Examined once more, since something may have been put at the path while git ran.
        if (*pruned != 0 || examine(worktree_path) != Entry::absent)
            return base::fail(UntrustedGitError::preserved_partial);
    }
    // Also reached when git lists no entry for the folder, as after a removal that stopped just
    // before its row was deleted.
    gone = true;
    return delete_row();
}

// Deletion by hand rests on this answer, so each condition must hold: a real folder without
// ".git", and a prunable git entry at the same path on the same branch. A folder git does not list
// gives false, not an error.
CatalogResult<bool> is_unfinished_removal(const fs::path& repository_root, const fs::path& worktree_path,
                                          std::string_view branch) {
    if (branch.empty() || examine(worktree_path) != Entry::directory ||
        examine(worktree_path / ".git") != Entry::absent)
        return false;
    WorktreeList listed = TRY(list_worktree_paths(repository_root));
    auto candidate = listed_form(worktree_path, listed);
    if (!candidate) return base::fail(candidate.error());
    for (size_t i = 0; i < listed.paths.size(); ++i)
        if (git::paths_equal(listed.paths[i], *candidate))
            return listed.prunable[i] && !listed.provisioning[i] && listed.branch[i] == branch;
    return false;
}

// Clears only the row, for a folder that is already gone; git's own entry is not touched here.
CatalogResult<void> delete_removed_worktree_row(const PlanWorktreeRoot& root, const fs::path& worktree_path,
                                                const fs::path& repository_root, std::string_view workspace_id) {
    if (examine(worktree_path) != Entry::absent) return base::fail(UntrustedGitError::preserved_partial);
    quenox::Db db = TRY(open_plan_worktree_catalog(root));
    auto found = quenox::get_workspace(db, workspace_id);
    if (!found) return base::fail(UntrustedGitError::storage_failed);
    // A missing row counts as done, so the call can be repeated after a success.
    if (!*found) return {};
    auto project = quenox::get_project(db, (*found)->project_id);
    if (!project) return base::fail(UntrustedGitError::storage_failed);
    if (!*project || !git::paths_equal(normalize_root_text((*found)->worktree_path),
                                       normalize_root_text(worktree_path.string())) ||
        !git::paths_equal(normalize_root_text((*project)->root_path), normalize_root_text(repository_root.string())))
        return base::fail(UntrustedGitError::catalog_mismatch);
    if (!quenox::delete_workspace(db, workspace_id)) return base::fail(UntrustedGitError::storage_failed);
    return {};
}

std::optional<std::string> ready_worktree_directory(const PlanWorktreeRecordV1& record) {
    if (record.lifecycle != PlanWorktreeLifecycleState::ready) return std::nullopt;
    // The publication must be of the snapshot accepted now: with snapshot A published and B
    // accepted, the folder is not offered.
    if (!record.sourcePublication ||
        record.sourcePublication->repositorySnapshotId != record.acceptedSource.snapshotReference)
        return std::nullopt;
    const PlanWorktreePhysicalV1& physical = record.physical;
    if (!physical.catalogWorkspaceId || physical.catalogWorkspaceId->empty() || !physical.worktreePath)
        return std::nullopt;
    // The record may be older than the disk, so the folder is looked at on each call; a link in
    // its place is refused.
    if (examine(*physical.worktreePath) != Entry::directory) return std::nullopt;
    return physical.worktreePath;
}

// Git ends its output with a newline, so "main\n" equals "main". A failed run, passed as no value,
// matches nothing, not even an empty expectation.
bool git_output_equals(std::optional<std::string> output, std::string_view expected) {
    return output && base::trim_white_space(*output) == expected;
}

bool reveal_in_explorer(platform::Opener& opener, const fs::path& folder) {
    return !opener.open(folder.string()).has_value();
}

}  // namespace zorva::plan_worktrees
