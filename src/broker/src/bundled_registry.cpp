/*
 * Keeps at most one entry, the sidecar host with the hash taken when the registry was pinned, and
 * later pins the file again to see whether that hash still holds.
 */
#include "zorva/broker/bundled_registry.hpp"

#include "zorva/broker/executable_pin.hpp"

namespace broker {

std::shared_ptr<BundledRegistry> BundledRegistry::pinned(const std::optional<std::filesystem::path>& sidecar_host) {
    std::optional<RegisteredProgram> entry;
    if (sidecar_host) {
        // A host that cannot be pinned leaves the entry empty, so later checks answer
        // registry_entry_not_registered rather than registry_entry_unreadable.
        if (auto pin = pin_executable(*sidecar_host)) entry = RegisteredProgram{*sidecar_host, pin->sha256};
    }
    return std::make_shared<BundledRegistry>(std::move(entry));
}

base::Result<void, std::string> BundledRegistry::verify_sidecar_host_pin() {
    RegisteredProgram entry = TRY(sidecar_host_entry());
    auto pin = pin_executable(entry.program);
    if (!pin) return base::fail(std::string("registry_entry_unreadable"));
    if (pin->sha256 != entry.sha256Pin) return base::fail(std::string("registry_hash_pin_mismatch"));
    return {};
}

base::Result<RegisteredProgram, std::string> BundledRegistry::sidecar_host_entry() const {
    if (!sidecar_host_) return base::fail(std::string("registry_entry_not_registered"));
    return *sidecar_host_;
}

}  // namespace broker
