#pragma once
// Requests to the issuer: the key set, the token endpoint's reply, revocation.
#include "zorva/auth/error.hpp"
#include "zorva/auth/id_token.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/url.hpp"
#include "zorva/net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace auth {

class NativeAuthRuntime;

// Largest token-endpoint reply read; tokens are small, and an endless body must not be.
inline constexpr std::size_t kMaxTokenReplyBytes = 262144;

// Sends one request with the runtime's client on the blocking pool.
[[nodiscard]] boost::asio::awaitable<base::Result<net::HttpResponse, net::HttpError>> send_to_issuer(
    NativeAuthRuntime& rt, net::HttpRequest request);

// Raised when the operation a request belongs to is given up (a cancelled sign-in): the
// request then ends at once instead of waiting for the issuer.
using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;

// One name and value of a form body; both are borrowed.
using FormField = std::pair<std::string_view, std::string_view>;

// Appends the form encoding of the fields ("name=value" joined with "&"; bytes A-Z a-z 0-9
// * - . _ as they are, space as "+", every other byte as "%XX") straight into a wiped
// buffer, so that no plain string ever holds a token on its way into a request.
void append_form_encoded(base::SecureString& out, std::initializer_list<FormField> fields);

// A POST request whose body is the form encoding of the fields.
[[nodiscard]] net::HttpRequest form_post(std::string url, std::initializer_list<FormField> fields,
                                         std::size_t max_body_bytes);

// The key of the key set that signed `id_token`; fetched afresh each time.
[[nodiscard]] boost::asio::awaitable<base::Result<IdTokenVerificationKey, AuthError>> fetch_jwks_key(
    NativeAuthRuntime& rt, std::string_view id_token, AbandonFlag abandon = nullptr);

struct TokenEndpointResponse {
    std::optional<base::SecureString> access_token;
    std::optional<std::int64_t> expires_in;
    std::optional<base::SecureString> id_token;
    std::optional<base::SecureString> refresh_token;
    std::string token_type;
};

constexpr auto json_record(const TokenEndpointResponse*) {
    using R = TokenEndpointResponse;
    namespace json = base::json;
    return json::record<R>("struct TokenEndpointResponse", json::field("access_token", &R::access_token),
                           json::field("expires_in", &R::expires_in), json::field("id_token", &R::id_token),
                           json::field("refresh_token", &R::refresh_token), json::field("token_type", &R::token_type))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

// The reader of a 2xx token reply; it tests no values. nullopt: unreadable.
[[nodiscard]] std::optional<TokenEndpointResponse> read_token_endpoint_response(std::span<const std::uint8_t> body);

// Exactly six bytes equal to "bearer" once ASCII letters are lowered.
[[nodiscard]] bool token_type_is_bearer(std::string_view token_type);

// now + expires_in when expires_in > 0 (saturating), else the fallback.
[[nodiscard]] std::int64_t access_token_expiry(std::int64_t now, std::optional<std::int64_t> expires_in,
                                               std::int64_t fallback);

// POST issuer/oauth2/revoke for one token; RevokeFailed on any non-2xx or transport failure.
[[nodiscard]] boost::asio::awaitable<base::Result<void, AuthError>> revoke_token(NativeAuthRuntime& rt,
                                                                                 std::string_view token,
                                                                                 std::string_view hint);

// GET issuer/oauth2/end-session?id_token_hint=...&client_id=...
[[nodiscard]] boost::asio::awaitable<base::Result<void, AuthError>> end_issuer_session(NativeAuthRuntime& rt,
                                                                                       std::string_view id_token);

}  // namespace auth
