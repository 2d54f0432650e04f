/*
 * Turns a plan's stored record into a folder path, and gives that path out only when the record,
 * the catalog row, the disk and git agree. The resolver loads the record by its four-part key,
 * checks its identity and state, then passes it to the catalog check, whose success supplies the
 * path. The first check that fails ends the work with a text code.
 */
#include "zorva/plan_worktrees/view.hpp"

#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"

namespace zorva::plan_worktrees {
namespace {

namespace fs = std::filesystem;

const std::string kCatalogMismatch = "plan_worktree_catalog_mismatch";

}  // namespace

base::Result<PlanWorktreePhysicalV1, std::string> verify_plan_worktree_catalog(const PlanWorktreeRecordV1& record,
                                                                              const PlanWorktreeRoot& root) {
    const PlanWorktreePhysicalV1& physical = record.physical;
    // The dereferences below, and the caller's use of worktreePath, rely on this test. baseRef
    // need only be present; its value is not compared.
    if (!physical.worktreePath || !physical.repositoryRoot || !physical.branch || !physical.baseRef ||
        !physical.catalogWorkspaceId)
        return base::fail(kCatalogMismatch);
    auto row = lookup_catalog_workspace(root, *physical.catalogWorkspaceId);
    if (!row) return base::fail(catalog_error_text(row.error()));
    // The lookup itself succeeded but found no row, unlike the error passed on above.
    if (!*row) return base::fail(kCatalogMismatch);
    const quenox::WorkspaceRow& found = **row;
    if (!git::paths_equal(fs::path(found.worktree_path), fs::path(*physical.worktreePath)) ||
        found.branch != *physical.branch || found.status != "active" || !is_real_directory(*physical.worktreePath))
        return base::fail(kCatalogMismatch);
    // Git's answer decides; a git that cannot start, is killed or times out gave none.
    const std::string& baseline = record.acceptedSource.baselineCommit;
    // Tested first, so text that is not an object id never becomes a git argument.
    if (!git::is_git_object_id(baseline)) return base::fail(std::string("plan_worktree_baseline_mismatch"));
    auto contained = git::run_git_status(git::hardened_git_command(*physical.worktreePath)
                                             .append({"merge-base", "--is-ancestor", baseline, "HEAD"}));
    if (!contained) return base::fail(catalog_error_text(contained.error()));
    if (!*contained) return base::fail(catalog_error_text(PlanWorktreeCatalogError::git_failed));
    // Exit 0 means the baseline is HEAD or an ancestor of it, so commits added on top still pass.
    // A HEAD moved behind the baseline gives 1; other nonzero codes are treated alike.
    if (**contained != 0) return base::fail(std::string("plan_worktree_baseline_mismatch"));
    return physical;
}

base::Result<fs::path, std::string> resolve_plan_worktree_folder(RecordStore& store, const PlanWorktreeRoot& root,
                                                                 std::string_view account, std::string_view device,
                                                                 std::string_view repository_handle_id,
                                                                 std::string_view plan_id) {
    PlanKeyParts parts{std::string(account), std::string(device), std::string(repository_handle_id),
                       std::string(plan_id)};
    auto loaded = load_plan_worktree_record(store, parts);
    if (!loaded) return base::fail(plan_error_text(loaded.error()));
    if (!*loaded) return base::fail(plan_error_text(PlanWorktreeError::not_bound));
    const PlanWorktreeRecordV1& record = **loaded;
    if (record.accountRef != account || record.deviceRef != device || record.repositoryHandleId != repository_handle_id ||
        record.planId != plan_id)
        return base::fail(std::string("local_repository_view_authority_mismatch"));
    // A publication of an earlier snapshot does not count: published A with accepted B is
    // unavailable.
    const bool published = record.sourcePublication &&
                           record.sourcePublication->repositorySnapshotId == record.acceptedSource.snapshotReference;
    const bool shown = record.lifecycle == PlanWorktreeLifecycleState::ready ||
                       record.lifecycle == PlanWorktreeLifecycleState::archived;
    if (!published || !shown) return base::fail(std::string("local_repository_view_unavailable"));
    // Runs last, so git is started only for a record that may be shown.
    PlanWorktreePhysicalV1 physical = TRY(verify_plan_worktree_catalog(record, root));
    return fs::path(*physical.worktreePath);
}

}  // namespace zorva::plan_worktrees
