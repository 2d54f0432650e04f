#pragma once
// The encrypted local state as the application opens it at start-up: where the root
// secrets live, the state folder, the installation identity, and the sign-in state over
// the native state of that installation.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/auth/auth_state.hpp"
#include "zorva/base/result.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/native_state.hpp"

namespace app {

// The home of the root secrets named by VORLAN_ZORVA_SECRET_STORE. The choice is said on
// stderr when it needs saying (the file store, or a value that names no store); a value
// that names no store gives a backend that refuses every call, so the state stays closed.
[[nodiscard]] std::shared_ptr<platform::RootSecretBackend> choose_root_secret_backend(
    const std::string& service, const std::filesystem::path& data_dir);

// Before any state is opened: nothing when this start may open the data folder's state with
// `chosen`, else the one line that says which store the state needs and what to do. A folder
// made before its store was recorded is recorded now, from where its root secrets are found.
[[nodiscard]] std::optional<std::string> refuse_other_secret_store(const std::string& service,
                                                                   const std::filesystem::path& data_dir,
                                                                   platform::RootSecretBackend& chosen);

struct InstallationState {
    std::string installation_id;
    bool reset = false;  // the old identity was unreadable and set aside
};

// The identity from the "device-bootstrap" store over the state folder. The error is the
// store's identifier ("fail_closed:encrypted_local_store_unavailable", ...).
[[nodiscard]] base::Result<InstallationState> open_installation_identity(
    const std::filesystem::path& state_dir, std::shared_ptr<platform::RootSecretBackend> backend);

// The sign-in state: the native state labelled with the installation id, purpose
// "native-auth-session-v1". Every open is a fresh copy of the last committed snapshot; an
// unreadable snapshot is set aside and reported as a reset. The store has a root, and so a
// secret-store lock, of its own.
class NativeAuthStateStore final : public auth::AuthStateStore {
public:
    NativeAuthStateStore(std::string installation_id, std::filesystem::path state_dir,
                         std::shared_ptr<platform::RootSecretBackend> backend);

    [[nodiscard]] base::Result<auth::OpenedAuthState, auth::StoreFailure> open() override;

private:
    std::string installation_id_;
    storage::NativeStateRoot root_;
};

}  // namespace app
