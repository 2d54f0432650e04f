#pragma once
// The one failure kind of the git driver. A kind never carries git's exit code or its
// standard error: callers learn only that a run gave no usable answer.
#include <cstdint>
#include <string_view>

#include "zorva/base/result.hpp"

namespace zorva::git {

enum class UntrustedGitError : uint8_t {
    invalid = 0,
    catalog_unavailable = 1,
    git_failed = 2,
    storage_failed = 3,
    preserved_partial = 4,
    catalog_mismatch = 5,
    git_untrusted = 6,
};

// "plan_worktree_invalid", "plan_worktree_git_failed", ...
[[nodiscard]] std::string_view error_identifier(UntrustedGitError kind);

template <class T>
using GitResult = base::Result<T, UntrustedGitError>;

}  // namespace zorva::git
