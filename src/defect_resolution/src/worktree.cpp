/*
 * Screens a resolution record's branch against its base commit, handing the screening the record's
 * worktree only while that folder still has the branch checked out, and translates the findings
 * into this module's kinds.
 */
#include "zorva/defect_resolution/worktree.hpp"

#include <sys/stat.h>

#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"
#include "zorva/git/scratch.hpp"
#include "zorva/git/screening.hpp"

namespace zorva::defect_resolution {

std::optional<std::filesystem::path> resolution_worktree_on_branch(const DefectResolutionRecordV1& record) {
    // The folder itself, not a link's target: a link put in its place names someone else's
    // folder, whatever branch it is on.
    struct stat st {};
    if (::lstat(record.worktreePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::filesystem::path worktree(record.worktreePath);
    auto head = git::run_untrusted_git(worktree, {"symbolic-ref", "--short", "HEAD"});
    // A detached HEAD makes symbolic-ref fail, so it ends here too. The output keeps its final
    // newline: "fix\n" must be trimmed to equal "fix".
    if (!head || base::trim_white_space(*head) != record.branch) return std::nullopt;
    return worktree;
}

git::GitResult<std::set<LeftOutKind>> screen_resolution_branch(const DefectResolutionRecordV1& record) {
    const git::RepositoryLayout layout = TRY(git::locate_repository_layout(record.repositoryRoot));
    const auto result = TRY(git::screen_branch(layout, record.branch, record.baseCommit, resolution_worktree_on_branch(record)));
    std::set<LeftOutKind> kinds;
    for (git::LeftOutKind kind : result.kinds)
        kinds.insert(kind == git::LeftOutKind::link ? LeftOutKind::link_out : LeftOutKind::ignored_on_disk);
    return kinds;
}

}  // namespace zorva::defect_resolution
