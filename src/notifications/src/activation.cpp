#include "zorva/notifications/activation.hpp"

#include <mutex>

namespace notifications {
namespace {

std::once_flag installed;
ActivationHandler& slot() {
    static ActivationHandler handler;
    return handler;
}

}  // namespace

void set_activation_handler(ActivationHandler handler) {
    std::call_once(installed, [&] { slot() = std::move(handler); });
}

const ActivationHandler& activation_handler() { return slot(); }

}  // namespace notifications
