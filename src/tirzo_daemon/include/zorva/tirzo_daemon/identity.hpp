#pragma once
// The identity a paired phone needs to reach a project's daemon through the relay: the
// daemon's server id and public key, read from the files the runtime keeps in the daemon's
// home, with a check that the daemon runs with the application's own relay.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace tirzo_daemon {

struct DaemonIdentity {
    std::string serverId;
    std::string daemonPublicKeyB64;
    base::SecureString password;
};

struct IdentityRefusal {
    std::string error;    // daemon_unreadable, relay_off, relay_mismatch
    std::string message;  // one sentence for the user
    friend bool operator==(const IdentityRefusal&, const IdentityRefusal&) = default;
};

inline constexpr std::size_t kMaxDaemonFileBytes = 65536;

// The bytes of a regular file of at most 64 KiB (checked on the open descriptor, so a FIFO
// never blocks), or nothing. Whatever was read is wiped when the buffer goes.
[[nodiscard]] std::optional<base::SecureBytes> read_daemon_file(const std::filesystem::path& path);

// Reads "config.json", "server-id" and "daemon-keypair.json" of DAEMON_HOME in that order;
// the first failure is the answer. PASSWORD is taken over: it moves into the identity, or
// is wiped with the refusal.
[[nodiscard]] base::Result<DaemonIdentity, IdentityRefusal> read_daemon_identity(
    const std::filesystem::path& daemon_home, base::SecureString password, const RelayTarget& relay);

}  // namespace tirzo_daemon
