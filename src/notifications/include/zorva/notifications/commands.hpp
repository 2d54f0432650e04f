#pragma once
// The notification commands, and the erase body that the native sign-out, the shell
// lifecycle and the repository-setup bind reach through the setup hook.
#include <memory>
#include <string>

#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/commands/command_table.hpp"

namespace notifications {

inline constexpr std::string_view kNotificationIdInvalid = "custody_notification_id_invalid";
inline constexpr std::string_view kNotificationSourceUnavailable = "custody_notification_source_unavailable";

// The body of "zorva_notifications_erase": lock, identity, drain the queue, erase the document.
[[nodiscard]] base::Result<void, std::string> erase_notifications(broker::BrokerStateMutex& state);

// The queue's drain and the document's erase, for the broker's lifecycle and the
// repository-setup bind.
[[nodiscard]] std::shared_ptr<const broker::NotificationHooks> notification_hooks();

// "zorva_notifications_load", "_save", "_erase", "_remove", "_permission", "_submit",
// "_resolve_source", "_resolve_navigation", "_take_activations", "_ack_activation".
void register_commands(commands::CommandTable& table);

}  // namespace notifications
