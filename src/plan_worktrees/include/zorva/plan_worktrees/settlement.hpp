#pragma once
// The reason a settlement hold is shown with, for the preflight, the removal and the
// integration; the check itself is the status command's.
#include <optional>
#include <string>

#include "zorva/plan_worktrees/plan_access.hpp"
#include "zorva/plan_worktrees/replies.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace zorva::plan_worktrees {

// Nothing when settled.
[[nodiscard]] std::optional<std::string> settlement_reason(SettlementHold hold);

}  // namespace zorva::plan_worktrees
