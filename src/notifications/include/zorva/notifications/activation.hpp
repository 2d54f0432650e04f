#pragma once
// The notification-activation handler and the queue of pending activations: one of each per
// process. Lock order: the broker state mutex before the queue's; nothing waits for the
// broker mutex while holding the queue's, and no input or output happens under it.
#include <functional>
#include <string>
#include <vector>

namespace notifications {

using ActivationHandler = std::function<void(const std::string& activation)>;

// Stores the handler once; a later one is discarded.
void set_activation_handler(ActivationHandler handler);

// The installed handler, or an empty function.
const ActivationHandler& activation_handler();

// Appends an activation (what a notification centre would do when the user activates a
// notification); nothing on this platform calls it but the tests.
void push_notification_activation(std::string id);
// Every pending id, oldest first, removed; empty (queue untouched) when the queue is poisoned.
[[nodiscard]] std::vector<std::string> drain_notification_activations();
// Drains and drops.
void discard_notification_activations();
// Removes every entry equal to `id`, keeping the others' order; true when one was removed,
// false (nothing removed) when the queue is poisoned.
[[nodiscard]] bool ack_notification_activation(const std::string& id);

}  // namespace notifications
