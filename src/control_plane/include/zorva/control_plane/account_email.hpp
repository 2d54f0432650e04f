#pragma once
// The signed-in account's e-mail address: from the ID token's claim, else the runtime's
// one-entry cache of the last userinfo answer for this subject, else the userinfo endpoint.
// Only a session that cannot be obtained is an error; a missing address is null.
#include "zorva/auth/error.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace control_plane {

inline constexpr std::string_view kUserinfoPath = "/oauth2/userinfo";
inline constexpr std::size_t kUserinfoBodyLimit = 65536;

// The command body of "zorva_native_auth_account_email": a JSON string or null.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, auth::AuthError>> native_auth_account_email(
    auth::AuthRuntimeHandle rt);

}  // namespace control_plane
