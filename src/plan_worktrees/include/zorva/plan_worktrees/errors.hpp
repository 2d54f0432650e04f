#pragma once
// The failures of plan-worktree records and operations, and of catalog access and git
// probes. The front end knows them by their identifier texts.
#include <cstdint>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/git/error.hpp"

namespace zorva::plan_worktrees {

enum class PlanWorktreeError : uint8_t {
    invalid = 0,
    not_bound = 1,
    record_corrupt = 2,
    conflict = 3,
    intent_pending = 4,
    legacy_unclassified = 5,
    not_ready = 6,
    live_settlement_required = 7,
    capture_unavailable = 8,
    randomness_unavailable = 9,
    custody_unavailable = 10,
};

// "plan_worktree_invalid", "plan_worktree_not_bound", ...
[[nodiscard]] std::string_view plan_worktree_error_code(PlanWorktreeError error);

// Catalog access and git probes share the git driver's failure kinds (same numbers, same
// identifiers).
using PlanWorktreeCatalogError = git::UntrustedGitError;
using git::error_identifier;

template <class T>
using PlanResult = base::Result<T, PlanWorktreeError>;
template <class T>
using CatalogResult = base::Result<T, PlanWorktreeCatalogError>;

}  // namespace zorva::plan_worktrees
