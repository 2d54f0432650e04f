#pragma once
// What the sign-in keeps between runs, in one encrypted native state per installation:
// the session ("oidc-token-family-v1"), the callback routes ("oauth-callback-routes-v1")
// and the device rotations ("device-rotations-v1"); and the cross-process operation lock
// ("operation.lock" in that state's folder).
//
// The record operations take no lock; callers hold the runtime's operation mutex and the
// operation lock for the whole of an operation.
#include "zorva/auth/error.hpp"
#include "zorva/auth/id_token.hpp"
#include "zorva/auth/relay.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

class NativeAuthRuntime;

inline constexpr std::string_view kAuthStatePurpose = "native-auth-session-v1";
inline constexpr std::string_view kSessionKey = "oidc-token-family-v1";
inline constexpr std::string_view kRoutesKey = "oauth-callback-routes-v1";
inline constexpr std::string_view kRotationsKey = "device-rotations-v1";
inline constexpr std::size_t kMaxCallbackRoutes = 32;
inline constexpr std::int64_t kCallbackRouteLifetime = 900;
inline constexpr std::size_t kMaxDeviceRotations = 256;

// ---- The encrypted state underneath -------------------------------------------------------

// Any failure of the state underneath; the records report it as CustodyUnavailable.
struct StoreFailure {};

// One open of the auth native state: an in-memory copy that commit() seals to disk.
class AuthStateHandle {
public:
    virtual ~AuthStateHandle() = default;
    [[nodiscard]] virtual base::Result<std::optional<base::SecureString>, StoreFailure> get(std::string_view key) = 0;
    [[nodiscard]] virtual base::Result<void, StoreFailure> put(std::string_view key, std::string_view value) = 0;
    // True when a value was there (it is wiped); false when nothing was stored.
    [[nodiscard]] virtual base::Result<bool, StoreFailure> remove(std::string_view key) = 0;
    [[nodiscard]] virtual base::Result<void, StoreFailure> commit() = 0;
};

struct OpenedAuthState {
    std::unique_ptr<AuthStateHandle> state;
    bool was_reset = false;  // an unreadable snapshot was set aside and a fresh state begun
};

// Opens the auth native state (label: the installation id; purpose "native-auth-session-v1").
class AuthStateStore {
public:
    virtual ~AuthStateStore() = default;
    [[nodiscard]] virtual base::Result<OpenedAuthState, StoreFailure> open() = 0;
};

// ---- Records --------------------------------------------------------------------------------

struct StoredNativeSession {
    base::SecureString access_token;
    std::int64_t access_token_expires_at = 0;
    std::optional<std::string> active_company_id;
    std::int64_t auth_time = 0;
    base::SecureString id_token;
    std::int64_t id_token_expires_at = 0;
    std::int64_t offline_lease_expires_at = 0;
    base::SecureString refresh_token;
    base::SecureString session_id;
    base::SecureString subject;
    IdTokenVerificationKey verification_key;
};

// The compact stored text, members in their fixed order; and its strict reader.
[[nodiscard]] base::SecureString write_native_session(const StoredNativeSession& session);
[[nodiscard]] base::Result<StoredNativeSession, AuthError> read_native_session(std::string_view text);

struct StoredCallbackRoute {
    std::string state;
    std::int64_t expires_at = 0;
    RelayRegistration registration;
};

// Stored records refuse unknown members and keep no array form.
constexpr auto json_record(const StoredCallbackRoute*) {
    using R = StoredCallbackRoute;
    namespace json = base::json;
    return json::record<R>("struct StoredCallbackRoute", json::field("state", &R::state),
                           json::field("expires_at", &R::expires_at), json::field("registration", &R::registration))
        .with({.array_form = false});
}

using DeviceRotations = std::map<std::string, std::string>;  // company id -> device id

[[nodiscard]] bool device_rotations_valid(const DeviceRotations& rotations);

struct NativeSessionView {
    base::SecureString access_token;
    std::string device_id;
    std::string control_plane_url;
    std::optional<std::string> company_id;
    std::optional<std::string> email;
    std::int64_t expires_at = 0;
    std::int64_t offline_lease_expires_at = 0;
};

[[nodiscard]] base::Result<std::optional<StoredNativeSession>, AuthError> load_native_session(NativeAuthRuntime& rt);
[[nodiscard]] base::Result<void, AuthError> save_native_session(NativeAuthRuntime& rt, const StoredNativeSession& session);
[[nodiscard]] base::Result<void, AuthError> delete_native_session(NativeAuthRuntime& rt);
[[nodiscard]] base::Result<void, AuthError> set_active_company(NativeAuthRuntime& rt, StoredNativeSession& session,
                                                               std::string_view company_id);

[[nodiscard]] base::Result<std::vector<StoredCallbackRoute>, AuthError> load_callback_routes(NativeAuthRuntime& rt);
[[nodiscard]] base::Result<void, AuthError> save_callback_routes(NativeAuthRuntime& rt,
                                                                 const std::vector<StoredCallbackRoute>& routes);
[[nodiscard]] base::Result<void, AuthError> add_callback_route(NativeAuthRuntime& rt, std::string_view state,
                                                               const RelayRegistration& registration);
[[nodiscard]] base::Result<void, AuthError> remove_callback_route(NativeAuthRuntime& rt, std::string_view state);
// The first route with this state; the secrets of the others are wiped as they go.
[[nodiscard]] std::optional<StoredCallbackRoute> find_callback_route(std::vector<StoredCallbackRoute> routes,
                                                                     std::string_view state);

[[nodiscard]] base::Result<DeviceRotations, AuthError> load_device_rotations(NativeAuthRuntime& rt);
[[nodiscard]] base::Result<void, AuthError> save_device_rotation(NativeAuthRuntime& rt, const DeviceRotations& rotations);

[[nodiscard]] base::Result<NativeSessionView, AuthError> native_session_view(NativeAuthRuntime& rt,
                                                                             const StoredNativeSession& session);

// ---- The operation lock -------------------------------------------------------------------------

// Held while it lives: an exclusive fcntl lock on "operation.lock".
class OperationLock {
public:
    explicit OperationLock(base::FileLock lock) : lock_(std::move(lock)) {}

private:
    base::FileLock lock_;
};

// The path of "operation.lock" for this runtime's installation.
[[nodiscard]] std::filesystem::path operation_lock_path(const NativeAuthRuntime& rt);

// Waits, on the blocking pool, until this process holds the lock.
[[nodiscard]] boost::asio::awaitable<base::Result<OperationLock, AuthError>> acquire_auth_operation_lock(
    NativeAuthRuntime& rt);

}  // namespace auth
