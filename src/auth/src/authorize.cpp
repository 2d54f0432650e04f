#include "zorva/auth/authorize.hpp"

#include "zorva/auth/config.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"

#include <vector>

namespace auth {

base::Result<base::SecureString, AuthError> random_url_token(std::size_t n) {
    auto raw = base::SecureBytes::zeroed(n);
    if (!base::random_bytes(raw.mutable_view())) return base::fail(AuthError::RandomnessUnavailable);
    std::string encoded = base::base64url_encode_unpadded(raw.view());
    base::SecureString out(encoded);
    base::wipe(encoded);
    return out;
}

std::string pkce_challenge(std::string_view code_verifier) {
    auto digest = base::sha256(code_verifier);
    return base::base64url_encode_unpadded(digest);
}

bool has_non_token_char(std::string_view text) {
    for (char c : text) {
        bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!token) return true;
    }
    return false;
}

base::Result<AuthorizationRequest, AuthError> build_authorize_request(std::string_view issuer_text) {
    std::string issuer = TRY(validate_auth_issuer(issuer_text));
    AuthorizationRequest request;
    request.code_verifier = TRY(random_url_token(32));
    std::string challenge = pkce_challenge(request.code_verifier.view());
    base::SecureString state = TRY(random_url_token(24));
    request.state = std::string(state.view());
    request.nonce = TRY(random_url_token(24));

    auto url = base::parse_url(issuer + "/oauth2/authorize");
    if (!url) return base::fail(AuthError::ConfigurationInvalid);
    base::FormPairs pairs{
        {"max_age", "3600"},
        {"client_id", std::string(kNativeClientId)},
        {"redirect_uri", std::string(kRedirectUri)},
        {"response_type", "code"},
        {"scope", "openid profile email offline_access"},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"state", request.state},
        {"nonce", std::string(request.nonce.view())},
    };
    std::string query = base::serialize_form_urlencoded(pairs);
    url->set_query(query);
    request.authorize_url = url->href();
    base::wipe(pairs.back().second);
    base::wipe(query);
    return request;
}

base::Result<std::optional<std::string>, AuthError> single_query_value(const base::Url& url, std::string_view name) {
    auto query = url.query();
    if (!query) return std::optional<std::string>{};
    base::FormPairs pairs = base::parse_form_urlencoded(*query);
    std::optional<std::string> found;
    bool repeated = false;
    for (auto& [key, value] : pairs) {
        if (key != name) continue;
        if (found) repeated = true;
        found = std::move(value);
    }
    for (auto& [key, value] : pairs) base::wipe(value);
    if (repeated || (found && found->empty())) {
        if (found) base::wipe(*found);
        return base::fail(AuthError::CallbackInvalid);
    }
    return found;
}

namespace {

base::Result<base::Url, AuthError> parse_callback_url(std::string_view text) {
    if (text.size() > kMaxCallbackUrlBytes) return base::fail(AuthError::CallbackInvalid);
    auto url = base::parse_url(text);
    if (!url) return base::fail(AuthError::CallbackInvalid);
    if (url->scheme() != "vorlan-zorva") return base::fail(AuthError::CallbackInvalid);
    if (!url->has_host() || url->host() != "oauth") return base::fail(AuthError::CallbackInvalid);
    if (url->has_opaque_path() || url->path() != "/callback") return base::fail(AuthError::CallbackInvalid);
    if (url->port() || url->fragment()) return base::fail(AuthError::CallbackInvalid);
    if (!url->username().empty() || !url->password().empty()) return base::fail(AuthError::CallbackInvalid);
    return std::move(*url);
}

}  // namespace

base::Result<std::string, AuthError> callback_state(std::string_view text) {
    base::Url url = TRY(parse_callback_url(text));
    auto state = TRY(single_query_value(url, "state"));
    if (!state) return base::fail(AuthError::CallbackInvalid);
    if (state->size() > kMaxStateBytes || has_non_token_char(*state)) return base::fail(AuthError::CallbackInvalid);
    return std::move(*state);
}

base::Result<base::SecureString, AuthError> parse_oauth_callback(std::string_view text, std::string_view expected_state) {
    std::string state = TRY(callback_state(text));
    if (state != expected_state) return base::fail(AuthError::CallbackStateMismatch);
    base::Url url = TRY(parse_callback_url(text));
    auto error = TRY(single_query_value(url, "error"));
    if (error) return base::fail(AuthError::CallbackRejected);
    auto code = TRY(single_query_value(url, "code"));
    if (!code) return base::fail(AuthError::CallbackInvalid);
    base::SecureString out(*code);
    base::wipe(*code);
    return out;
}

}  // namespace auth
