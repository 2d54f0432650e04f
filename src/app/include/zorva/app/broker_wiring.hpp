#pragma once
// Wiring of the broker core into the application: its shared state (created by the setup
// hook) and its commands in the table. The broker module itself knows nothing of the app.
#include <filesystem>
#include <string>

#include "zorva/app/command_table.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"

namespace app {

// Builds the broker runtime state over the main record store, takes its lock once (the
// store's label is read back under it), and registers it. A state that cannot be locked
// fails with "broker state unavailable during setup", which ends start-up. Returns the
// label read under the lock (for the phone-pairing state).
[[nodiscard]] base::Result<std::string> setup_broker_state(Application& app, broker::BrokerStateParts parts);

// The registered broker state, or nullptr before the setup hook registered one.
[[nodiscard]] broker::SharedBrokerState registered_broker_state(Application& app);

// "zorva_local_broker_issue_grant", "zorva_local_broker_resolve_decision",
// "zorva_local_broker_revoke_all", "zorva_local_broker_revoke_grant", "zorva_local_readiness".
void register_broker_commands(CommandTable& table);

}  // namespace app
