#pragma once
// Which secret store holds the root secrets of one state folder.
//
// A state folder made with the desktop keyring cannot be read with the file store, nor the
// other way round, and a root secret that "is missing" only because the program was started
// with the other store must never make the opener set the state aside and start afresh. So
// the folder records its store in one small plain file beside the state folders,
// "<state>/root-secret-store", holding "secret-service" or "file" and a line feed: written
// when the folder's first root secret is made, read before any root secret is looked up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/native_state.hpp"

namespace storage {

inline constexpr std::string_view secret_store_record_name = "root-secret-store";

// The store the record names, or nullopt when the folder has none. A record that cannot be
// read, or names no store we know, is StorageFailed: guessing would risk the data.
[[nodiscard]] base::Result<std::optional<std::string>, NativeStateError> read_secret_store_record(
    const std::filesystem::path& state_dir);

// Writes the record (the folder is made 0700 when missing; the file is 0600, replaced whole).
[[nodiscard]] base::Result<void, NativeStateError> write_secret_store_record(const std::filesystem::path& state_dir,
                                                                             std::string_view store);

// Why a start with `chosen` must not open the folder.
struct SecretStoreRefusal {
    std::string needed;  // the store that holds the folder's secrets; empty when not known
    std::string cause;   // one line, for the user
};

// Start-up, before any state is opened: a folder whose record names `chosen`, or that has
// no state yet, may be opened. A folder without a record (made before there were records)
// gets one for the store that holds the root secret of one of its states: `chosen` (then it
// opens) or `other` (then it is refused). When neither holds one, the folder opens as it
// always did; when `chosen` itself cannot answer, the open reports that as it always did.
// Nothing is moved, and nothing but the record is written.
[[nodiscard]] base::Result<void, SecretStoreRefusal> settle_secret_store_record(
    const std::filesystem::path& state_dir, platform::RootSecretBackend& chosen, platform::RootSecretBackend& other);

}  // namespace storage
