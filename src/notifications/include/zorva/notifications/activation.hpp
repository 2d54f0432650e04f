#pragma once
// The notification-activation handler: one per process, installed at start-up.
#include <functional>
#include <string>

namespace notifications {

using ActivationHandler = std::function<void(const std::string& activation)>;

// Stores the handler once; a later one is discarded.
void set_activation_handler(ActivationHandler handler);

// The installed handler, or an empty function.
const ActivationHandler& activation_handler();

}  // namespace notifications
