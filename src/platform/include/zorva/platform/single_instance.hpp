#pragma once
// One instance per user: the first launch listens on a private Unix socket; a later launch
// hands its deep links to it and ends. The socket sits in a 0700 folder, is itself 0600,
// and the listener serves only peers of its own user (SO_PEERCRED).
//
// One program per data folder as well, whatever session or runtime folder it was started
// from: the program that runs on a data folder holds a lock on a file in its state folder
// for its whole life and names there its pid and the socket that takes its hand-overs.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"

namespace platform {

class InstanceListener {
public:
    virtual ~InstanceListener() = default;
};

enum class InstanceRole { primary, handed_over };

// What the running instance answered when it took a hand-over.
struct HandedOver {
    bool headless = false;  // it reads its commands from its own input, not a window
    bool ending = false;    // it is ending and took nothing: the start waits for it to be gone
};

struct InstanceClaim {
    InstanceRole role = InstanceRole::primary;
    std::unique_ptr<InstanceListener> listener;  // set for the primary
    std::filesystem::path endpoint;              // the primary's socket
    HandedOver peer;                             // for handed_over
};

// Becomes the primary instance (listening in `folder`, links going to `on_links` on the
// listener's thread) or hands `links` to the primary that already runs there. `headless`
// is what the primary tells later launches about itself; once `taking_links` answers
// false (the instance is ending) a later launch is told so and takes nothing, and a launch
// told so waits for the primary to be gone and becomes the primary itself. Links are
// handed to `on_links` only once the launch has heard that they were taken.
[[nodiscard]] base::Result<InstanceClaim> claim_single_instance(
    const std::filesystem::path& folder, const std::vector<std::string>& links,
    std::function<void(std::vector<std::string>)> on_links, std::function<bool()> taking_links, bool headless);

// For a launch that only carries links and must not become the instance (a sign-in
// redirect): hands `links` to the instance running in `folder`. Nothing when none runs
// there; the folder is never made. An instance that runs but does not take the links is an
// error that says so.
[[nodiscard]] base::Result<std::optional<HandedOver>> hand_over_to_running_instance(
    const std::filesystem::path& folder, const std::vector<std::string>& links);

// Hands `links` to the socket a data folder's holder named (a holder that is ending
// answers `ending`).
[[nodiscard]] base::Result<HandedOver> hand_over_to_endpoint(const std::filesystem::path& endpoint,
                                                             const std::vector<std::string>& links);

inline constexpr const char* kDataFolderLockName = "instance.lock";

// The lock on a data folder, held until the process ends (it is never inherited by a child).
class DataFolderLock {
public:
    explicit DataFolderLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
    // Names the socket where this program takes hand-overs, for starts from other sessions.
    [[nodiscard]] base::Result<void> name_endpoint(const std::filesystem::path& endpoint);

private:
    base::UniqueFd fd_;
};

// Who holds a data folder, as far as it has said.
struct DataFolderHolder {
    std::optional<pid_t> pid;
    std::optional<std::filesystem::path> endpoint;  // none: it takes no hand-over
};

// Takes the lock of the data folder whose state folder is `state_dir` (made, private, when
// missing), or says who holds it. A holder that has not named its endpoint yet is given a
// moment; one that still has not (a sign-in redirect's launch never does) is answered
// without one. Whatever is in the way (a file where a folder belongs, a folder we may not
// enter, a lock file that is not a plain file of ours, no room to write the pid) is an error
// that names it.
[[nodiscard]] base::Result<std::variant<DataFolderLock, DataFolderHolder>> claim_data_folder(
    const std::filesystem::path& state_dir);

// The same for a start whose holder said it is ending: the lock once the holder is gone,
// or the holder when it is still there after a while.
[[nodiscard]] base::Result<std::variant<DataFolderLock, DataFolderHolder>> claim_data_folder_once_ended(
    const std::filesystem::path& state_dir);

}  // namespace platform
