#pragma once
// The phone commands: the computer's pairing identity, approving, asking after and
// forgetting a phone, and sealing project envelopes for phones. The main window's only.
#include "zorva/commands/command_table.hpp"

namespace phone_pairing {

// "zorva_phone_identity", "zorva_phone_existing_identity", "zorva_phone_pairing_approve",
// "zorva_phone_approved", "zorva_phone_forget_phone", "zorva_phone_envelopes_seal".
void register_commands(commands::CommandTable& table);

}  // namespace phone_pairing
