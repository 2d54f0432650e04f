#pragma once
// Provisioning reads the setup script from the branch it checked out, so under the policy
// Auto a branch nobody reviewed must not run its script unasked. The review lets it run
// when the worktree starts from the default branch, its remote-tracking copy, or a commit
// the default branch already contains.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "quenox/git/queries.hpp"
#include "quenox/worktree-ops/options.hpp"

namespace quenox {

struct SetupDecision {
    SetupPolicy policy = SetupPolicy::Auto;
    std::optional<std::string> reason;  // only with Never decided by the review
    bool operator==(const SetupDecision&) const = default;
};

[[nodiscard]] boost::asio::awaitable<SetupDecision> review_setup_base(const WorktreeRepository& repo,
                                                                      SetupPolicy policy, const BranchSpec& branch,
                                                                      std::optional<std::string> default_branch);

// The remote of REF when it names BRANCH's remote-tracking copy ("origin/main",
// "refs/remotes/origin/main"); nothing otherwise.
[[nodiscard]] std::optional<std::string> tracking_ref_remote(std::string_view ref, std::string_view branch);

}  // namespace quenox
