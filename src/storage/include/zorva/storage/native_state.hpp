#pragma once
// Encrypted native states: small key/value stores on disk, one vault snapshot per
// (label, purpose), each sealed with its own random 32-byte root secret that lives only in
// the platform's secret store.
//
//   auto root = storage::native_state_root(data_dir / "state", backend);
//   auto opened = TRY(storage::open_native_state(root, label, "native-auth-session-v1"));
//   TRY(storage::native_state_put(*opened.state, "session", bytes));
//   TRY(storage::native_state_commit(*opened.state));   // nothing is on disk before this
//
// Layout: <root>/<native_state_id(label, purpose)>/<snapshot_file_name>. A snapshot that
// cannot be read is never read as data: the recovering opener renames it aside
// ("<snapshot>.unreadable-<seconds>[-n]") and starts an empty state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/clock.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/guarded.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace storage {

// The failure kind of every native-state operation, in this order.
enum class NativeStateError : uint8_t {
    CredentialStoreUnavailable,
    RootSecretMissing,
    RootSecretInvalid,
    SnapshotUnreadable,
    StorageFailed,
    SchemaUnsupported,
};

[[nodiscard]] std::string_view native_state_error_name(NativeStateError error);

// Access to the root secrets of native states, named by their native_state_id. One lock
// per instance makes each call one critical section; a holder interrupted by an exception
// poisons it, and every later call is refused without touching the backend.
class PlatformRootSecretStore {
public:
    explicit PlatformRootSecretStore(std::shared_ptr<platform::RootSecretBackend> backend);

    // The stored bytes (any length), or nullopt when none are stored.
    [[nodiscard]] base::Result<std::optional<base::SecureBytes>, NativeStateError> get_root_secret(std::string_view id);
    // Creates or replaces.
    [[nodiscard]] base::Result<void, NativeStateError> set_root_secret(std::string_view id,
                                                                       std::span<const uint8_t> secret);
    // A secret that does not exist is success.
    [[nodiscard]] base::Result<void, NativeStateError> delete_root_secret(std::string_view id);

    [[nodiscard]] bool is_poisoned() const { return backend_.is_poisoned(); }
    // The backend's store name (see RootSecretBackend::store_name), fixed when built.
    [[nodiscard]] const std::optional<std::string>& store_name() const { return store_name_; }

private:
    template <class F>
    auto locked(F&& body) -> decltype(body(std::declval<platform::RootSecretBackend&>()));

    base::Guarded<std::shared_ptr<platform::RootSecretBackend>> backend_;
    std::optional<std::string> store_name_;
};

// The state root folder and this root's own secret store. Cheap to build, no I/O.
struct NativeStateRoot {
    std::filesystem::path dir;
    std::shared_ptr<PlatformRootSecretStore> secrets;
    const base::Clock* clock = &base::SystemClock::instance();  // quarantine names
};

[[nodiscard]] NativeStateRoot native_state_root(std::filesystem::path dir,
                                                std::shared_ptr<platform::RootSecretBackend> backend);

// The snapshot's file name, the same in every state folder. Its existence as a regular
// file means the state has been created.
inline constexpr std::string_view snapshot_file_name = "native-state.vault";

class SnapshotVault;

// One open state. Every get/put/delete is atomic; commit writes a consistent copy of the
// whole state. Two opens of one state are independent copies of one file and the later
// commit replaces the file whole, so owners keep one writer per state.
class NativeState {
public:
    NativeState(std::unique_ptr<SnapshotVault> vault, uint64_t committed_generation);
    ~NativeState();
    NativeState(const NativeState&) = delete;
    NativeState& operator=(const NativeState&) = delete;

    [[nodiscard]] uint64_t committed_generation() const { return committed_generation_; }
    [[nodiscard]] uint32_t schema_version() const { return 1; }
    [[nodiscard]] const std::filesystem::path& snapshot_path() const;

    SnapshotVault& vault() { return *vault_; }

private:
    std::unique_ptr<SnapshotVault> vault_;
    uint64_t committed_generation_;
};

struct OpenedNativeState {
    std::shared_ptr<NativeState> state;
    bool reset = false;  // the old snapshot was set aside and an empty state made
};

// Opens, or creates when neither snapshot nor secret exists. Changes nothing on disk
// otherwise. A root whose store is not the one the folder records (secret_store_record.hpp)
// opens nothing: CredentialStoreUnavailable, never RootSecretMissing, so no recovery sets
// the state aside. The first secret made in a folder without a record records the store.
[[nodiscard]] base::Result<std::shared_ptr<NativeState>, NativeStateError> open_native_state_once(
    const NativeStateRoot& root, std::string_view label, std::string_view purpose);

// As open_native_state_once; a snapshot without its secret, or one that cannot be read,
// is quarantined and the open tried once more.
[[nodiscard]] base::Result<OpenedNativeState, NativeStateError> open_native_state(const NativeStateRoot& root,
                                                                                  std::string_view label,
                                                                                  std::string_view purpose);

// Renames the snapshot to "<snapshot>.unreadable-<seconds>" (or "-<seconds>-<n>" when
// taken) and returns the new path. The folder, its other files and the secret stay.
[[nodiscard]] base::Result<std::filesystem::path, NativeStateError> quarantine_native_state(
    const NativeStateRoot& root, std::string_view label, std::string_view purpose);

[[nodiscard]] base::Result<void, NativeStateError> native_state_put(NativeState& state, std::string_view key,
                                                                    std::span<const uint8_t> value);
[[nodiscard]] base::Result<std::optional<base::SecureBytes>, NativeStateError> native_state_get(NativeState& state,
                                                                                                std::string_view key);
// Hands the stored value to `read` without copying it, under the state's lock (so `read`
// must not call back into the state); false when there is none. The view lasts the call.
[[nodiscard]] base::Result<bool, NativeStateError> native_state_visit(
    NativeState& state, std::string_view key, const std::function<void(std::span<const uint8_t>)>& read);
// The removed value, or nullopt when there was none.
[[nodiscard]] base::Result<std::optional<base::SecureBytes>, NativeStateError> native_state_delete(
    NativeState& state, std::string_view key);
// Writes the whole state as a new encrypted snapshot: a crash leaves the old or the new.
[[nodiscard]] base::Result<void, NativeStateError> native_state_commit(NativeState& state);

// Undoes a quarantine whose recovery failed: the snapshot goes back to its place, unless a
// snapshot was made there meanwhile (then it stays aside).
[[nodiscard]] base::Result<void, NativeStateError> restore_quarantined_snapshot(
    const NativeStateRoot& root, std::string_view label, std::string_view purpose,
    const std::filesystem::path& quarantined);

// For the recovery of a state without a snapshot: a stored root secret of the wrong length
// can seal nothing, so it is removed and the next open makes a new one. A secret of the
// right length, or none, is left alone.
[[nodiscard]] base::Result<void, NativeStateError> discard_invalid_root_secret(const NativeStateRoot& root,
                                                                               std::string_view label,
                                                                               std::string_view purpose);

// Removes <root>/<id> with everything in it, then the secret of `id`. `id` is used as the
// folder name byte for byte.
[[nodiscard]] base::Result<void, NativeStateError> destroy_native_state(const NativeStateRoot& root,
                                                                        std::string_view id);

// As destroy_native_state, and tells whether there was a folder that it removed.
[[nodiscard]] base::Result<bool, NativeStateError> destroy_native_state_reporting(const NativeStateRoot& root,
                                                                                  std::string_view id);

}  // namespace storage
