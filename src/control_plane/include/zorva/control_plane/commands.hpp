#pragma once
#include "zorva/commands/command_table.hpp"

namespace control_plane {

// "zorva_control_request", "zorva_native_companies_resolve", "zorva_native_company_select",
// "zorva_native_auth_account_email", "zorva_github_setup_open", "zorva_billing_window_open".
void register_commands(commands::CommandTable& table);

}  // namespace control_plane
