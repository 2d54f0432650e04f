/*
 * Talks to the identity issuer over HTTP to fetch a signing key, revoke a token or end a session.
 * The coroutines build a request, form-encoding its fields where it has some, and pass it to
 * send_to_issuer, which runs the client's send as a network job and awaits the outcome. A status
 * outside 200 to 299 counts as a failure, just as a transport error does. Two helpers judge the
 * token type and expiry of a token endpoint's reply, which read_token_endpoint_response decodes.
 */
#include "zorva/auth/issuer.hpp"

#include "zorva/auth/authorize.hpp"
#include "zorva/base/json_wipe.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"

#include <limits>

namespace auth {
namespace json = base::json;

boost::asio::awaitable<base::Result<net::HttpResponse, net::HttpError>> send_to_issuer(NativeAuthRuntime& rt,
                                                                                      net::HttpRequest request) {
    auto client = rt.http;
    // GCC 12 destroys temporaries of a co_await expression twice: awaited calls with
    // by-value arguments are made into locals first.
    auto job = [client, &request] { return client->send(request); };
    auto pending = rt.async->run_waiting(base::Waits::network, std::move(job));
    auto outcome = co_await std::move(pending);
    // A job that did not finish becomes a Transport error, so callers have one kind of failure to
    // handle.
    if (!outcome) co_return base::fail(net::HttpError{net::HttpErrorKind::Transport, "the request did not finish"});
    co_return std::move(*outcome);
}

namespace {

void append_form_component(base::SecureString& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // Without the unsigned type, bytes from 0x80 up could be negative and the shift below
        // would give a negative index.
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                     byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (plain) {
            out.append(std::string_view(&c, 1));
        } else if (byte == ' ') {
            out.append("+");
        } else {
            // '/' is 0x2F and becomes %2F; a multi-byte UTF-8 character is escaped byte by byte.
            const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xf]};
            out.append(std::string_view(escaped, 3));
        }
    }
}

}  // namespace

// Joins name=value pairs with '&' and writes no leading separator, so the result fits both a
// request body and a URL that already ends in '?'. It is appended to what out holds.
void append_form_encoded(base::SecureString& out, std::initializer_list<FormField> fields) {
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out.append("&");
        first = false;
        append_form_component(out, name);
        out.append("=");
        append_form_component(out, value);
    }
}

net::HttpRequest form_post(std::string url, std::initializer_list<FormField> fields, std::size_t max_body_bytes) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = base::SecureString(url);
    base::SecureString body;
    append_form_encoded(body, fields);
    request.body = std::move(body);
    request.headers.push_back(
        net::HttpHeader{"content-type", base::SecureString("application/x-www-form-urlencoded")});
    request.max_body_bytes = max_body_bytes;
    return request;
}

// A token without a usable key id ends in TokenInvalid before a request is sent. A failed request
// gives JwksUnavailable, whereas a reply without a fitting key gives TokenInvalid. id_token is not
// read after the first suspension, as the key id is a copy.
boost::asio::awaitable<base::Result<IdTokenVerificationKey, AuthError>> fetch_jwks_key(NativeAuthRuntime& rt,
                                                                                      std::string_view id_token,
                                                                                      AbandonFlag abandon) {
    auto kid = id_token_key_id(id_token);
    if (!kid) co_return base::fail(AuthError::TokenInvalid);
    net::HttpRequest request;
    request.url = base::SecureString(rt.issuer + "/jwks");
    request.max_body_bytes = kMaxJwksBytes;
    request.abandon = std::move(abandon);
    auto sending = send_to_issuer(rt, std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply || reply->status < 200 || reply->status > 299) co_return base::fail(AuthError::JwksUnavailable);
    auto key = select_jwks_key(reply->body.view(), *kid);
    if (!key) co_return base::fail(AuthError::TokenInvalid);
    co_return std::move(*key);
}

std::optional<TokenEndpointResponse> read_token_endpoint_response(std::span<const std::uint8_t> body) {
    auto value = json::parse(base::as_text(body));
    if (!value) return std::nullopt;
    TokenEndpointResponse out;
    auto status = json::read_record(*value, out);
    // Wiped before the status is looked at, so that the parsed tree is cleared on success and
    // failure alike.
    json::wipe_document(*value);
    if (!status) return std::nullopt;
    return out;
}

bool token_type_is_bearer(std::string_view token_type) {
    // Case is ignored, so "Bearer" and "BEARER" both match; the length test spares longer texts
    // the conversion.
    return token_type.size() == 6 && base::ascii_lowercase(token_type) == "bearer";
}

// With now = 1000 and expires_in = 3600 the result is 4600. A missing, zero or negative lifetime
// gives the fallback, and a sum past the largest value is held at that value instead of wrapping.
std::int64_t access_token_expiry(std::int64_t now, std::optional<std::int64_t> expires_in, std::int64_t fallback) {
    if (!expires_in || *expires_in <= 0) return fallback;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(now, *expires_in, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

boost::asio::awaitable<base::Result<void, AuthError>> revoke_token(NativeAuthRuntime& rt, std::string_view token,
                                                                   std::string_view hint) {
    // token and hint are copied into the body before the first suspension, so the caller's text is
    // not needed while the request runs. The status alone decides the result, hence the body limit
    // of 0.
    auto request =
        form_post(rt.issuer + "/oauth2/revoke", {{"client_id", kNativeClientId}, {"token", token}, {"token_type_hint", hint}}, 0);
    request.status_only = true;
    auto sending = send_to_issuer(rt, std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply || reply->status < 200 || reply->status > 299) co_return base::fail(AuthError::RevokeFailed);
    co_return base::Result<void, AuthError>{};
}

boost::asio::awaitable<base::Result<void, AuthError>> end_issuer_session(NativeAuthRuntime& rt,
                                                                         std::string_view id_token) {
    net::HttpRequest request;
    request.url = base::SecureString(rt.issuer + "/oauth2/end-session?");
    // The token is encoded straight into the secure URL string, with no plain copy made here.
    append_form_encoded(request.url, {{"id_token_hint", id_token}, {"client_id", kNativeClientId}});
    request.status_only = true;
    auto sending = send_to_issuer(rt, std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply || reply->status < 200 || reply->status > 299) co_return base::fail(AuthError::RevokeFailed);
    co_return base::Result<void, AuthError>{};
}

}  // namespace auth
