#pragma once
// The background report of the receipts a lane command has added: one submission pass of
// local execution, started on the runtime and never waited for. Passes are serialised
// there, so passes started side by side send each receipt once.
#include <functional>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/commands/command_table.hpp"
#include "zorva/local_execution/control_plane.hpp"

namespace tirzo_lanes {

// Over the application's broker state and the signed-in session of its native auth
// runtime; without a runtime nothing starts.
void spawn_receipt_submission(commands::Application& app);

// The same over a given state and control plane (made when the task runs).
void spawn_receipt_submission(base::Runtime& runtime, broker::BrokerStateSource source,
                              std::function<local_execution::ExecutionControlPlane()> control_plane);

}  // namespace tirzo_lanes
