#pragma once
#include "zorva/commands/command_table.hpp"

namespace tirzo_lanes {

// "zorva_tirzo_create_resolve", "zorva_tirzo_lane_record", "zorva_tirzo_lanes_open",
// "zorva_tirzo_lane_settle", "zorva_tirzo_lane_clear", "zorva_tirzo_worktree_gone",
// "zorva_tirzo_session_repository", "zorva_tirzo_receipts_refused",
// "zorva_tirzo_receipt_refused_clear".
void register_commands(commands::CommandTable& table);

}  // namespace tirzo_lanes
