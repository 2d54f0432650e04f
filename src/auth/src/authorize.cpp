/*
 * Builds the browser sign-in request and reads the callback that answers it.
 * build_authorize_request makes a fresh verifier, state and nonce and puts them, the verifier only
 * as its hash, into the authorize URL. On the way back the callback is split into a head, which
 * must match one fixed address, and a query whose values are decoded into wiped buffers.
 * parse_oauth_callback then checks the state before it looks at an error or the code.
 */
#include "zorva/auth/authorize.hpp"

#include "zorva/auth/config.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"

#include <vector>

namespace auth {

// Takes a count of random bytes, not of characters: 32 bytes give 43 characters and 24 give 32.
// The unpadded base64url alphabet is the one has_non_token_char accepts, so a state made here
// passes the callback's check. The plain encoded string is wiped once copied.
base::Result<base::SecureString, AuthError> random_url_token(std::size_t n) {
    auto raw = base::SecureBytes::zeroed(n);
    if (!base::random_bytes(raw.mutable_view())) return base::fail(AuthError::RandomnessUnavailable);
    std::string encoded = base::base64url_encode_unpadded(raw.view());
    base::SecureString out(encoded);
    base::wipe(encoded);
    return out;
}

// Hashes the verifier's text as sent, not the random bytes behind it. The 32-byte digest becomes
// 43 characters.
std::string pkce_challenge(std::string_view code_verifier) {
    auto digest = base::sha256(code_verifier);
    return base::base64url_encode_unpadded(digest);
}

// Empty text gives false, so a caller has to rule out an empty value separately.
bool has_non_token_char(std::string_view text) {
    for (char c : text) {
        bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!token) return true;
    }
    return false;
}

// The issuer is validated first, which also strips trailing slashes, so appending the path cannot
// double one. The verifier stays in the returned request, and only its challenge goes into the
// URL.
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
    // The nonce must stay the last pair: the wipe further down finds it through pairs.back().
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

namespace {

// The callback URL carries the authorization code in its query, so the query never goes
// through the general URL parser (whose strings and growing buffers are not wiped): the
// parser sees the part before it, and the query is read here into wiped buffers, with
// the same result the parser and the form reader would give.
struct CallbackParts {
    base::Url head;                         // scheme, host and path; no query, no fragment
    // Points into the text given to parse_callback_url, so that text must outlive the parts. It is
    // absent without a "?" but present and empty when the URL ends in one.
    std::optional<std::string_view> query;  // without "?"
};

// Leading and trailing C0 controls and spaces, as the URL parser strips them.
std::string_view trim_c0_and_space(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // The casts above matter where char is signed: a UTF-8 byte such as 0xC3 would be negative and
    // get stripped as if it were a control.
    return text;
}

// The size limit counts the text before trimming. Only the first "?" splits it, so later ones
// belong to the query. Scheme, host and path must match exactly, and a port, user name, password
// or fragment is refused.
base::Result<CallbackParts, AuthError> parse_callback_url(std::string_view text) {
    if (text.size() > kMaxCallbackUrlBytes) return base::fail(AuthError::CallbackInvalid);
    if (!base::is_valid_utf8(text)) return base::fail(AuthError::CallbackInvalid);  // as the URL parser refuses it
    text = trim_c0_and_space(text);
    auto mark = text.find('?');
    std::string_view head = text.substr(0, mark);
    std::optional<std::string_view> query;
    if (mark != std::string_view::npos) query = text.substr(mark + 1);
    if (head.find('#') != std::string_view::npos || (query && query->find('#') != std::string_view::npos))
        return base::fail(AuthError::CallbackInvalid);  // a fragment
    auto url = base::parse_url(head);
    if (!url) return base::fail(AuthError::CallbackInvalid);
    if (url->scheme() != "vorlan-zorva") return base::fail(AuthError::CallbackInvalid);
    if (!url->has_host() || url->host() != "oauth") return base::fail(AuthError::CallbackInvalid);
    if (url->has_opaque_path() || url->path() != "/callback") return base::fail(AuthError::CallbackInvalid);
    if (url->port() || url->fragment() || url->query()) return base::fail(AuthError::CallbackInvalid);
    if (!url->username().empty() || !url->password().empty()) return base::fail(AuthError::CallbackInvalid);
    return CallbackParts{std::move(*url), query};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One name or value of the query: tab and newline bytes dropped (the URL parser drops
// them anywhere), "+" read as space, "%XX" decoded, then read as UTF-8 with U+FFFD for
// invalid sequences.
base::SecureString decode_component(std::string_view raw) {
    // Dropped in a pass of its own, before decoding, so that an escape broken by a newline still
    // decodes: "%4", newline, "1" becomes "%41" and then "A".
    base::SecureString kept;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') kept.append(std::string_view(&c, 1));
    std::string_view text = kept.view();
    base::SecureString out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.append(" ");
            continue;
        }
        // Both digits must lie inside the text. A cut-off "%4" or a bad "%zz" is kept as written.
        // Decoded bytes are not decoded again: "%2541" gives "%41".
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                const char byte = static_cast<char>(high * 16 + low);
                out.append(std::string_view(&byte, 1));
                i += 2;
                continue;
            }
        }
        out.append(std::string_view(&c, 1));
    }
    // Checked after decoding, since escapes can form invalid sequences from plain ASCII input.
    if (base::is_valid_utf8(out.view())) return out;
    std::string lossy = base::utf8_lossy(out.view());
    base::SecureString replaced(lossy);
    base::wipe(lossy);
    return replaced;
}

// None when absent; the value when present exactly once and not empty; CallbackInvalid
// when repeated or empty.
base::Result<std::optional<base::SecureString>, AuthError> callback_query_value(std::optional<std::string_view> query,
                                                                                std::string_view name) {
    if (!query) return std::optional<base::SecureString>{};
    std::optional<base::SecureString> found;
    bool repeated = false;
    std::string_view rest = *query;
    while (true) {
        auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            // The name is decoded before it is compared, so "st%61te=x" counts as "state" and
            // cannot hide a repeat. The first "=" splits the piece: "code=a=b" has the value
            // "a=b", and a bare "code" has an empty one.
            if (decode_component(piece.substr(0, eq)).equals(name)) {
                if (found) repeated = true;
                found = decode_component(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (repeated || (found && found->empty())) return base::fail(AuthError::CallbackInvalid);
    return found;
}

}  // namespace

// Reads the state without comparing it to an expected one, so a caller can use it for a lookup. It
// must be present once, be no longer than kMaxStateBytes and hold token characters only.
base::Result<std::string, AuthError> callback_state(std::string_view text) {
    CallbackParts parts = TRY(parse_callback_url(text));
    auto state = TRY(callback_query_value(parts.query, "state"));
    if (!state) return base::fail(AuthError::CallbackInvalid);
    if (state->size() > kMaxStateBytes || has_non_token_char(state->view())) return base::fail(AuthError::CallbackInvalid);
    return std::string(state->view());
}

// The state comes first, so a callback for another sign-in gives CallbackStateMismatch whatever
// else it carries. A single non-empty "error" then wins over a "code" beside it; an empty or
// repeated one gives CallbackInvalid.
base::Result<base::SecureString, AuthError> parse_oauth_callback(std::string_view text, std::string_view expected_state) {
    std::string state = TRY(callback_state(text));
    if (state != expected_state) return base::fail(AuthError::CallbackStateMismatch);
    CallbackParts parts = TRY(parse_callback_url(text));
    auto error = TRY(callback_query_value(parts.query, "error"));
    if (error) return base::fail(AuthError::CallbackRejected);
    auto code = TRY(callback_query_value(parts.query, "code"));
    if (!code) return base::fail(AuthError::CallbackInvalid);
    return std::move(*code);
}

}  // namespace auth
