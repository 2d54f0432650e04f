#pragma once
// The tool-permission binding step's control plane over the sign-in runtime: the session
// comes from `current_native_session`, and the POST carries its access token and active
// company. One object serves one command invocation (it keeps the session between the two
// calls). The setup hook binds it to the broker's tool-permission commands.
#include <memory>

#include "zorva/auth/runtime.hpp"
#include "zorva/broker/project_policy.hpp"

namespace control_plane {

[[nodiscard]] std::unique_ptr<broker::ToolPermissionControlPlane> session_control_plane(auth::AuthRuntimeHandle rt);

}  // namespace control_plane
