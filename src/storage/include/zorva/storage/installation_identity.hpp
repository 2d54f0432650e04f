#pragma once
// The installation's identifier: 32 lowercase hex digits, made once and kept in a record
// of its own store ("device-bootstrap"), so it can be read before any store labelled with
// it exists. It labels the main record store and the sign-in state.
#include <string>
#include <string_view>

#include "zorva/base/clock.hpp"
#include "zorva/storage/local_store.hpp"

namespace storage {

inline constexpr std::string_view kBootstrapStoreLabel = "device-bootstrap";

struct InstallationIdentity {
    std::string installation_id;
    // The bootstrap state could not be opened, was set aside, and a new identifier made:
    // every store labelled with the old identifier is out of reach from now on.
    bool reset = false;
};

// Reads the identifier, creating it on first start; a bootstrap state that cannot be
// opened (secret missing or malformed, snapshot unreadable) is quarantined once and the
// identity made anew. A damaged record is reported, never replaced.
[[nodiscard]] base::Result<InstallationIdentity, LocalStoreError> ensure_installation_identity(
    LocalStore& bootstrap_store, const base::Clock& clock = base::SystemClock::instance());

}  // namespace storage
