#pragma once
// The closed set of sign-in failures. An AuthError carries no payload: it never holds a
// token, a code or a URL, so it can go into any log line or rejection as it is.
#include <cstdint>
#include <string_view>

namespace auth {

enum class AuthError : std::uint8_t {
    ConfigurationInvalid,
    RandomnessUnavailable,
    CallbackInvalid,
    CallbackStateMismatch,
    CallbackRejected,
    TokenInvalid,
    TokenExpired,
    JwksUnavailable,
    SessionIdentityChanged,
    SessionUnavailable,
    InProgress,
    Cancelled,
    CallbackReplayed,
    BrowserUnavailable,
    ExchangeFailed,
    RefreshFailed,
    RevokeFailed,
    CustodyUnavailable,
    CompanyUnavailable,
    ControlPlaneUnavailable,
};

inline constexpr int kAuthErrorCount = 20;

// The identifier: the rejection reason the front end sees ("auth_token_invalid").
[[nodiscard]] std::string_view identifier(AuthError error);
// The variant name, for debugging ("TokenInvalid").
[[nodiscard]] std::string_view variant_name(AuthError error);

}  // namespace auth
