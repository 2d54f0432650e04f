#pragma once
// Pinning a registry entry's program again before it runs: the entry found by its exact id,
// its file hashed now and compared with the pin it was registered with. The descriptor that
// was hashed is kept, so what runs is what was checked (fexecve).
//
//   auto verified = TRY(broker::verify_registered_executable(*state.executableRegistry, "lae_..."));
//   spec.exec_fd = verified.fd->get();

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/broker/services.hpp"

namespace broker {

struct VerifiedExecutable {
    RegisteredExecutable entry;
    std::filesystem::path canonicalPath;
    std::string digest;                  // "sha256:" + 64 lowercase hex digits
    std::shared_ptr<base::UniqueFd> fd;  // the descriptor the digest was computed from
};

// "registry_entry_not_registered" (no entry with that id), "registry_entry_unreadable" (the
// program is a link, a folder, or cannot be read), "registry_hash_pin_mismatch",
// "registry_signing_pin_mismatch" (files here carry no signing identity, so an entry pinned
// by one never matches). `kept` says what the descriptor holds: a sealed copy to run, or
// the hashed file itself for a check that runs nothing.
[[nodiscard]] base::Result<VerifiedExecutable, std::string> verify_registered_executable(
    const ExecutableRegistry& registry, std::string_view entry_id, PinnedBytes kept = PinnedBytes::SealedCopy);

}  // namespace broker
