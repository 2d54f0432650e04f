#pragma once
// The project tool-permission commands in the table, and the two pieces their binding step
// needs from outside the broker: the control plane reached with the signed-in session, and
// the repository layer's check that a handle is mapped under the setup context.
#include <memory>

#include "zorva/app/command_table.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/broker/project_policy.hpp"

namespace app {

// The binding step's control plane over the authentication runtime: the session comes from
// `current_native_session`, and the POST carries its access token and active company. One
// object serves one command invocation (it keeps the session between the two calls).
[[nodiscard]] std::unique_ptr<broker::ToolPermissionControlPlane> session_control_plane(auth::AuthRuntimeHandle rt);

// The handle's mapping loaded (and its folder re-checked) under the setup context's account
// and device; the failure is the repository error's identifier.
[[nodiscard]] broker::RepositoryMappingCheck repository_mapping_check();

// "zorva_project_tool_permission_get", "zorva_project_tool_permission_set".
void register_tool_permission_commands(CommandTable& table);

}  // namespace app
