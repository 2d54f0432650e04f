/*
 * Holds one process-wide activation handler and one process-wide queue of notification ids waiting
 * to be taken. Ids join at the back and leave together through a drain or by value through an
 * acknowledgement. Each queue operation keeps the lock until it returns, and one that gets no
 * guard does nothing and reports an empty or false result.
 */
#include "zorva/notifications/activation.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "zorva/base/guarded.hpp"

namespace notifications {
namespace {

std::once_flag installed;
ActivationHandler& slot() {
    static ActivationHandler handler;
    return handler;
}

base::Guarded<std::deque<std::string>>& queue() {
    static base::Guarded<std::deque<std::string>> pending;
    return pending;
}

}  // namespace

void set_activation_handler(ActivationHandler handler) {
    // The first handler installed stays for the life of the process; a later call leaves it in
    // place.
    std::call_once(installed, [&] { slot() = std::move(handler); });
}

const ActivationHandler& activation_handler() { return slot(); }

void push_notification_activation(std::string id) {
    auto guard = queue().lock();
    if (guard) (*guard)->push_back(std::move(id));
}

std::vector<std::string> drain_notification_activations() {
    auto guard = queue().lock();
    if (!guard) return {};
    std::deque<std::string>& pending = **guard;
    std::vector<std::string> ids(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    pending.clear();
    return ids;
}

void discard_notification_activations() { (void)drain_notification_activations(); }

// Removes each copy of the id, since a push does not look for duplicates: with a, b, a pending,
// acknowledging a leaves b and returns true, and a second try returns false.
bool ack_notification_activation(const std::string& id) {
    auto guard = queue().lock();
    if (!guard) return false;
    std::deque<std::string>& pending = **guard;
    auto kept = std::remove(pending.begin(), pending.end(), id);
    bool removed = kept != pending.end();
    pending.erase(kept, pending.end());
    return removed;
}

}  // namespace notifications
