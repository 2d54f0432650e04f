#pragma once
// One instance per user: the first launch listens on a private Unix socket; a later launch
// hands its deep links to it and ends. The socket sits in a 0700 folder, is itself 0600,
// and the listener serves only peers of its own user (SO_PEERCRED).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorva/base/result.hpp"

namespace platform {

class InstanceListener {
public:
    virtual ~InstanceListener() = default;
};

enum class InstanceRole { primary, handed_over };

struct InstanceClaim {
    InstanceRole role = InstanceRole::primary;
    std::unique_ptr<InstanceListener> listener;  // set for the primary
};

// Becomes the primary instance (listening in `folder`, links going to `on_links` on the
// listener's thread) or hands `links` to the primary that already runs there.
[[nodiscard]] base::Result<InstanceClaim> claim_single_instance(
    const std::filesystem::path& folder, const std::vector<std::string>& links,
    std::function<void(std::vector<std::string>)> on_links);

enum class HandOver { no_instance, handed_over };

// For a launch that only carries links and must not become the instance (a sign-in
// redirect): hands `links` to the instance running in `folder`. no_instance when none runs
// there; the folder is never made. An instance that runs but does not take the links is an
// error that says so.
[[nodiscard]] base::Result<HandOver> hand_over_to_running_instance(const std::filesystem::path& folder,
                                                                   const std::vector<std::string>& links);

}  // namespace platform
