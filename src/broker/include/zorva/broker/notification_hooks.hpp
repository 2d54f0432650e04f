#pragma once
// What the broker's lifecycle and the repository-setup bind ask of the notification
// service, bound by the setup hook. Both are called with the broker lock held, which comes
// before the activation queue's lock. Empty, they do nothing.
#include <functional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace storage {
class LocalStore;
}

namespace broker {

struct NotificationHooks {
    // Empties the queue of pending activations, dropping the ids.
    std::function<void()> drain_activations;
    // Erases the metadata document of an account and device; errors are store identifiers.
    std::function<base::Result<void, std::string>(storage::LocalStore&, std::string_view account,
                                                  std::string_view device)>
        erase_metadata;
};

}  // namespace broker
