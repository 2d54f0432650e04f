/*
 * Picks the root secret backend from the environment, checks it against the store recorded in the
 * state folder, obtains the installation identity, and offers the native state as the store for
 * authentication data. Storage failures are narrowed on the way out: the authentication side gets
 * a bare StoreFailure, the identity side an error code as text.
 */
#include "zorva/app/local_state.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/local_store.hpp"
#include "zorva/storage/secret_store_record.hpp"

namespace app {

// The kind is announced before the backend is made. refuse_other_secret_store reads it from the
// environment again, so the setting must not change between the two calls.
std::shared_ptr<platform::RootSecretBackend> choose_root_secret_backend(const std::string& service,
                                                                        const std::filesystem::path& data_dir) {
    platform::RootSecretStoreKind kind = platform::root_secret_store_kind_from_env();
    platform::announce_root_secret_store(kind, data_dir);
    return platform::make_root_secret_backend(kind, service, data_dir);
}

// Returns nothing when this check raises no objection, and the notice to show when the record
// cannot be settled on the chosen store.
std::optional<std::string> refuse_other_secret_store(const std::string& service, const std::filesystem::path& data_dir,
                                                     platform::RootSecretBackend& chosen) {
    platform::RootSecretStoreKind kind = platform::root_secret_store_kind_from_env();
    if (kind == platform::RootSecretStoreKind::Invalid) return std::nullopt;  // refused by every call anyway
    // The counterpart of the chosen kind: File is paired with SecretService, and with Invalid
    // already gone any other kind is paired with File.
    auto other = platform::make_root_secret_backend(kind == platform::RootSecretStoreKind::File
                                                        ? platform::RootSecretStoreKind::SecretService
                                                        : platform::RootSecretStoreKind::File,
                                                    service, data_dir);
    auto settled = storage::settle_secret_store_record(data_dir / "state", chosen, *other);
    if (settled) return std::nullopt;
    return platform::root_secret_store_refusal_notice(settled.error().needed, kind, settled.error().cause, data_dir);
}

// The bootstrap store is opened just for this call; the identity's reset flag is passed on
// unchanged beside the id.
base::Result<InstallationState> open_installation_identity(const std::filesystem::path& state_dir,
                                                           std::shared_ptr<platform::RootSecretBackend> backend) {
    auto bootstrap = storage::new_local_store(std::string(storage::kBootstrapStoreLabel), state_dir, std::move(backend));
    auto identity = storage::ensure_installation_identity(*bootstrap);
    if (!identity) return base::fail(std::string(storage::custody_error_code(identity.error())));
    return InstallationState{std::move(identity->installation_id), identity->reset};
}

namespace {

// One open of the native state. Values are kept in wiped buffers on both sides.
class NativeAuthStateHandle final : public auth::AuthStateHandle {
public:
    explicit NativeAuthStateHandle(std::shared_ptr<storage::NativeState> state) : state_(std::move(state)) {}

    // Three outcomes: a failure when the read fails, an empty optional when the key has no value,
    // and otherwise the value. A missing key is thus not an error.
    base::Result<std::optional<base::SecureString>, auth::StoreFailure> get(std::string_view key) override {
        auto value = storage::native_state_get(*state_, key);
        if (!value) return base::fail(auth::StoreFailure{});
        if (!*value) return std::optional<base::SecureString>{};
        const base::SecureBytes& bytes = **value;
        // Built from pointer and length, so zero bytes inside the value do not cut it short and no
        // terminator is needed.
        return std::optional<base::SecureString>(
            base::SecureString(std::string_view(reinterpret_cast<const char*>(bytes.view().data()), bytes.size())));
    }

    base::Result<void, auth::StoreFailure> put(std::string_view key, std::string_view value) override {
        if (!storage::native_state_put(*state_, key, base::as_bytes(value))) return base::fail(auth::StoreFailure{});
        return {};
    }

    // True when a value was there to remove, false when the key was absent; only a failing delete
    // is an error.
    base::Result<bool, auth::StoreFailure> remove(std::string_view key) override {
        auto removed = storage::native_state_delete(*state_, key);
        if (!removed) return base::fail(auth::StoreFailure{});
        return removed->has_value();  // the removed bytes are wiped as they go
    }

    base::Result<void, auth::StoreFailure> commit() override {
        if (!storage::native_state_commit(*state_)) return base::fail(auth::StoreFailure{});
        return {};
    }

private:
    std::shared_ptr<storage::NativeState> state_;
};

}  // namespace

NativeAuthStateStore::NativeAuthStateStore(std::string installation_id, std::filesystem::path state_dir,
                                           std::shared_ptr<platform::RootSecretBackend> backend)
    : installation_id_(std::move(installation_id)),
      root_(storage::native_state_root(std::move(state_dir), std::move(backend))) {}

// Each call asks storage to open the state under the installation id and the authentication
// purpose; the returned handle then keeps that state alive through its shared pointer.
base::Result<auth::OpenedAuthState, auth::StoreFailure> NativeAuthStateStore::open() {
    auto opened = storage::open_native_state(root_, installation_id_, auth::kAuthStatePurpose);
    if (!opened) return base::fail(auth::StoreFailure{});
    return auth::OpenedAuthState{std::make_unique<NativeAuthStateHandle>(std::move(opened->state)), opened->reset};
}

}  // namespace app
