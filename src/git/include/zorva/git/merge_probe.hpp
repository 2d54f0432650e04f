#pragma once
// Questions asked before integration touches a user's checkout: would a merge meet
// uncommitted work, and is a folder really a linked worktree of a repository.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/git/command.hpp"

namespace zorva::git {

struct MergeProbeOutcome {
    enum class Kind { clean, staged_changes, collisions };
    Kind kind = Kind::clean;
    std::vector<std::string> collisions;  // at most 20, ascending byte order
    bool operator==(const MergeProbeOutcome&) const = default;
};

inline constexpr size_t kMaxCollisions = 20;

// Works entirely in a scratch repository of the checkout; neither the checkout's index
// nor its files are written.
[[nodiscard]] GitResult<MergeProbeOutcome> probe_merge_conflicts(const std::filesystem::path& checkout,
                                                                 std::string_view other);
// What a caller may have learned already of the probe's first two questions about the
// same scratch repository: whether its index holds staged changes, and the merge base of
// its HEAD and the other commit. Each one given is not asked of git again.
struct MergeProbeKnown {
    std::optional<bool> staged;
    std::optional<std::string> merge_base;
};
// The same in a scratch repository of CHECKOUT made already, for callers that have one.
[[nodiscard]] GitResult<MergeProbeOutcome> probe_merge_conflicts_in(const ScratchRepository& scratch,
                                                                    const std::filesystem::path& checkout,
                                                                    std::string_view other,
                                                                    const MergeProbeKnown& known = {});

// Yes when WORKTREE is a linked worktree registered in the repository at ROOT.
[[nodiscard]] bool is_linked_worktree_of(const std::filesystem::path& repository_root,
                                         const std::filesystem::path& worktree);

}  // namespace zorva::git
