#include "zorva/defect_resolution/worktree.hpp"

#include <sys/stat.h>

#include "zorva/base/text.hpp"
#include "zorva/git/command.hpp"

namespace zorva::defect_resolution {

std::optional<std::filesystem::path> resolution_worktree_on_branch(const DefectResolutionRecordV1& record) {
    // The folder itself, not a link's target: a link put in its place names someone else's
    // folder, whatever branch it is on.
    struct stat st {};
    if (::lstat(record.worktreePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::filesystem::path worktree(record.worktreePath);
    auto head = git::run_untrusted_git(worktree, {"symbolic-ref", "--short", "HEAD"});
    if (!head || base::trim_white_space(*head) != record.branch) return std::nullopt;
    return worktree;
}

}  // namespace zorva::defect_resolution
