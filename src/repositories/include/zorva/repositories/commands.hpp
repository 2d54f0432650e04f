#pragma once
#include "zorva/broker/project_policy.hpp"
#include "zorva/commands/command_table.hpp"

namespace repositories {

// "zorva_local_repository_setup_bind", "zorva_local_repository_pick",
// "zorva_local_repository_inspect", "zorva_local_repository_view_load".
void register_commands(commands::CommandTable& table);

// The handle's mapping loaded (and its folder re-checked) under the setup context's account
// and device; the failure is the repository error's identifier. The tool-permission
// binding step takes it through the setup hook.
[[nodiscard]] broker::RepositoryMappingCheck repository_mapping_check();

}  // namespace repositories
