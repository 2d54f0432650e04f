/*
 * Checks a registered program against its recorded SHA-256 before handing it on. The result
 * carries the entry, the canonical path, the digest and an open descriptor.
 */
#include "zorva/broker/registry_pin.hpp"

#include <sys/stat.h>

#include "zorva/broker/executable_pin.hpp"

namespace broker {

base::Result<VerifiedExecutable, std::string> verify_registered_executable(const ExecutableRegistry& registry,
                                                                           std::string_view entry_id,
                                                                           PinnedBytes kept) {
    auto entry = registry.find_entry(entry_id);
    if (!entry) return base::fail(std::string("registry_entry_not_registered"));
    // A link in the program's own place could be pointed elsewhere between two runs.
    struct stat st {};
    if (::lstat(entry->program.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return base::fail(std::string("registry_entry_unreadable"));
    // The digest compared below and the descriptor returned come from this one call, so a caller
    // need not open the path again.
    auto pinned = pin_executable_open(entry->program, {}, kept);
    if (!pinned) return base::fail(std::string("registry_entry_unreadable"));
    if (entry->hasSigningPin) return base::fail(std::string("registry_signing_pin_mismatch"));
    if (pinned->pin.sha256 != entry->sha256Pin) return base::fail(std::string("registry_hash_pin_mismatch"));
    // The entry is moved only after its pins were compared. Copies of the result share one
    // descriptor.
    return VerifiedExecutable{std::move(*entry), std::move(pinned->pin.canonicalPath), std::move(pinned->pin.sha256),
                              std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
}

}  // namespace broker
