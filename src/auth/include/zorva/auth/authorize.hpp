#pragma once
// The authorization request (code flow with PKCE S256 and an OpenID nonce) and the reading
// of the redirect that comes back to "vorlan-zorva://oauth/callback".
#include "zorva/auth/error.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/url.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::string_view kNativeClientId = "vorlan-zorva-native";
inline constexpr std::string_view kRedirectUri = "vorlan-zorva://oauth/callback";
inline constexpr std::size_t kMaxCallbackUrlBytes = 16384;
inline constexpr std::size_t kMaxStateBytes = 128;

struct AuthorizationRequest {
    std::string authorize_url;       // the issuer's authorization endpoint with its nine parameters
    base::SecureString code_verifier;  // 43 base64url characters (32 random bytes)
    base::SecureString nonce;          // 32 base64url characters (24 random bytes)
    std::string state;                 // 32 base64url characters (24 random bytes)
};

[[nodiscard]] base::Result<AuthorizationRequest, AuthError> build_authorize_request(std::string_view issuer);

// n random bytes as unpadded base64url; the raw bytes are wiped.
[[nodiscard]] base::Result<base::SecureString, AuthError> random_url_token(std::size_t n);

// The S256 challenge of a verifier: base64url(SHA-256(verifier)).
[[nodiscard]] std::string pkce_challenge(std::string_view code_verifier);

// True when the text holds a character outside A-Z a-z 0-9 "-" "_".
[[nodiscard]] bool has_non_token_char(std::string_view text);


// The callback's state, or CallbackInvalid.
[[nodiscard]] base::Result<std::string, AuthError> callback_state(std::string_view url);

// The authorization code, or CallbackInvalid / CallbackStateMismatch / CallbackRejected.
[[nodiscard]] base::Result<base::SecureString, AuthError> parse_oauth_callback(std::string_view url,
                                                                               std::string_view expected_state);

}  // namespace auth
