#pragma once
// Names the engine puts on a git command line are tested first, so that git never takes
// one for an option or a revision expression, and the user gets a precise sentence.
#include <string_view>

#include "quenox/git/error.hpp"

namespace quenox {

// One segment, such as the short name a worktree is created under.
[[nodiscard]] GitResult<void> validate_branch_slug(std::string_view slug);

// A slug, or one prefix segment and a slug joined by "/".
[[nodiscard]] GitResult<void> validate_branch_name(std::string_view name);

// A base revision or an existing branch: full ref names, HEAD, origin/main, object ids.
[[nodiscard]] GitResult<void> validate_ref_name(std::string_view name);

}  // namespace quenox
