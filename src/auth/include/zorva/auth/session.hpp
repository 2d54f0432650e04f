#pragma once
// Using the stored session: offline verification while it is fresh, the refresh grant when
// it is due, its end when the lease passes or the issuer refuses the refresh token.
#include "zorva/auth/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace auth {

inline constexpr std::int64_t kRefreshMargin = 30;
inline constexpr std::int64_t kOfflineLeaseSeconds = 86400;

// The caller holds both operation locks. None: no session (or it has just ended).
[[nodiscard]] boost::asio::awaitable<base::Result<std::optional<StoredNativeSession>, AuthError>>
refresh_native_session(NativeAuthRuntime& rt, bool force);

// Takes both locks, refreshes when due, and builds the view.
[[nodiscard]] boost::asio::awaitable<base::Result<std::optional<NativeSessionView>, AuthError>>
resolve_native_session(NativeAuthRuntime& rt, bool force);

// What a control-plane request needs.
struct ControlPlaneSession {
    base::SecureString access_token;
    std::string device_id;
    std::string company_id;
    std::string control_plane_url;
};

enum class NoSession { SignedOut, Unavailable };

// Never forces a renewal and never says which error made the session unavailable.
[[nodiscard]] boost::asio::awaitable<base::Result<ControlPlaneSession, NoSession>> current_native_session(
    NativeAuthRuntime& rt);

// The reply of the two session commands: {"status":"ready",...} or
// {"status":"account_required"}. It carries the access token, hence the wiped buffer.
[[nodiscard]] base::SecureString native_session_reply_json(const std::optional<NativeSessionView>& view);

// The command bodies of "zorva_native_auth_session" and "zorva_native_auth_refresh_session".
[[nodiscard]] boost::asio::awaitable<base::Result<base::SecureString, AuthError>> native_auth_session(
    AuthRuntimeHandle rt);
[[nodiscard]] boost::asio::awaitable<base::Result<base::SecureString, AuthError>> native_auth_refresh_session(
    AuthRuntimeHandle rt);

}  // namespace auth
