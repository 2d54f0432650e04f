#pragma once
// Keeping the computer from sleeping. On Linux this is a logind "sleep" inhibitor: a file
// descriptor that logind hands out and that holds the inhibition while it stays open.
#include <memory>
#include <string>

namespace platform {

// While it lives, the system does not go to sleep; destroying it releases the request.
class KeepAwakeHold {
public:
    virtual ~KeepAwakeHold() = default;
};

class KeepAwakeBackend {
public:
    virtual ~KeepAwakeBackend() = default;
    // A hold, or nothing when the system cannot make one (no logind, refused, timed out).
    virtual std::unique_ptr<KeepAwakeHold> acquire() = 0;
};

// logind's Inhibit on the system bus, or on the bus at `bus_address` when one is given.
std::shared_ptr<KeepAwakeBackend> make_logind_keep_awake(std::string bus_address = {});

}  // namespace platform
