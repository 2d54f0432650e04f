#pragma once
// The issuer and control-plane endpoints: built-in deployment values, environment
// overrides, and the checks every configured endpoint passes.
#include "zorva/auth/error.hpp"
#include "zorva/base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::string_view kIssuerPath = "/api/vorlan-auth";
inline constexpr std::string_view kIssuerVariable = "VORLAN_ZORVA_AUTH_ISSUER";
inline constexpr std::string_view kControlPlaneVariable = "VORLAN_ZORVA_CONTROL_PLANE_URL";

// The endpoints this build was configured with.
[[nodiscard]] std::string_view builtin_auth_issuer();
[[nodiscard]] std::string_view builtin_control_plane_url();

// The variable's value (untrimmed) when set, valid UTF-8 and not blank; else the first
// default when not blank; else the second default; else none.
[[nodiscard]] std::optional<std::string> env_or_default(std::string_view name,
                                                        std::optional<std::string_view> first_default,
                                                        std::optional<std::string_view> second_default);

// The trimmed text (white space at both ends and every trailing "/" removed) when it is an
// https URL without user, password, query or fragment whose path is exactly
// "/api/vorlan-auth", and that reads back as itself (its URL serialisation is the text,
// so a backslash, an upper-case scheme or host, missing slashes, dot segments, a default
// port or an empty user are refused); else ConfigurationInvalid.
[[nodiscard]] base::Result<std::string, AuthError> validate_auth_issuer(std::string_view text);
// The same trimming and checks, for an https origin with a host and nothing after it (its
// serialisation adds only the "/" of the empty path).
[[nodiscard]] base::Result<std::string, AuthError> validate_control_plane_url(std::string_view text);

}  // namespace auth
