#pragma once
// ID tokens: RS256 compact JWTs checked against one key of the issuer's key set.
//
// Only "RS256" is accepted, from the token and from the key alike; the algorithm is never
// taken from the token to choose how to verify. Issuer and audience compare byte for byte.
#include "zorva/auth/error.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::size_t kMaxJwksBytes = 65536;
inline constexpr std::size_t kMaxJwksKeys = 32;

// The key that verified a session's ID token, stored with the session: the "e", "kid" and
// "n" texts of the key-set entry as they were.
struct IdTokenVerificationKey {
    std::string exponent;
    std::string key_id;
    std::string modulus;
    bool operator==(const IdTokenVerificationKey&) const = default;
};

constexpr auto json_record(const IdTokenVerificationKey*) {
    using R = IdTokenVerificationKey;
    namespace json = base::json;
    return json::record<R>("struct IdTokenVerificationKey", json::field("exponent", &R::exponent),
                           json::field("keyId", &R::key_id), json::field("modulus", &R::modulus));
}

void write_verification_key(base::json::Writer& writer, const IdTokenVerificationKey& key);

struct VerifiedIdToken {
    base::SecureString sid;
    base::SecureString sub;
    std::int64_t auth_time = 0;
    std::int64_t exp = 0;
};

struct JwtSegments {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
};

[[nodiscard]] base::Result<JwtSegments, AuthError> split_compact_jwt(std::string_view token);

// The header's "kid" when its "alg" is exactly "RS256" and the kid is not blank.
[[nodiscard]] base::Result<std::string, AuthError> id_token_key_id(std::string_view token);

// The one RS256/RSA signing key with this kid in a key-set body.
[[nodiscard]] base::Result<IdTokenVerificationKey, AuthError> select_jwks_key(std::span<const std::uint8_t> body,
                                                                             std::string_view kid);

// Signature and claims; `now` in seconds since 1970. TokenInvalid or TokenExpired.
[[nodiscard]] base::Result<VerifiedIdToken, AuthError> verify_id_token(std::string_view token,
                                                                       const IdTokenVerificationKey& key,
                                                                       std::string_view issuer,
                                                                       std::optional<std::string_view> expected_nonce,
                                                                       std::int64_t now);

// E-mail readers: never fail, give none instead.
[[nodiscard]] std::optional<std::string> normalize_email_claim(std::string_view text);
[[nodiscard]] std::optional<std::string> id_token_email(std::string_view token);
[[nodiscard]] std::optional<std::string> userinfo_email(std::span<const std::uint8_t> body,
                                                        std::string_view expected_subject);

}  // namespace auth
