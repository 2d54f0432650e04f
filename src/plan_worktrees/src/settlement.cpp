/*
 * Turns a settlement hold into the optional reason text for replies; no hold gives no text, and a
 * value outside the enum counts as unknown.
 */
#include "zorva/plan_worktrees/settlement.hpp"

namespace zorva::plan_worktrees {

std::optional<std::string> settlement_reason(SettlementHold hold) {
    switch (hold) {
        case SettlementHold::none: return std::nullopt;
        case SettlementHold::live_settlement_required: return "plan_worktree_live_settlement_required";
        case SettlementHold::settlement_unknown: return "plan_worktree_settlement_unknown";
    }
    return "plan_worktree_settlement_unknown";
}

}  // namespace zorva::plan_worktrees
