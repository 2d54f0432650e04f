#include "zorva/auth/config.hpp"

#include "zorva/base/text.hpp"
#include "zorva/base/url.hpp"

#include <cstdlib>

namespace auth {
namespace {

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::string_view trim_endpoint(std::string_view text) {
    text = base::trim_white_space(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

base::Result<base::Url, AuthError> parse_plain_https(std::string_view text) {
    auto url = base::parse_url(text);
    if (!url) return base::fail(AuthError::ConfigurationInvalid);
    if (!url->username().empty() || !url->password().empty()) return base::fail(AuthError::ConfigurationInvalid);
    if (url->query() || url->fragment()) return base::fail(AuthError::ConfigurationInvalid);
    return std::move(*url);
}

// The text is what every client is given, and clients read URLs differently (a browser
// takes "\\" for "/", libcurl does not; "HTTPS:", "https:host" and "/../" are read by
// some and refused by others). So the one text approved is one that every reader reads
// alike: the parser's own serialisation of it. The only difference allowed is the "/"
// that serialisation gives an empty path.
bool is_its_own_serialisation(std::string_view text, const base::Url& url) {
    std::string href = url.href();
    if (href == text) return true;
    return url.path() == "/" && href.size() == text.size() + 1 && href.starts_with(text) && href.back() == '/';
}

}  // namespace

std::string_view builtin_auth_issuer() { return ZORVA_BUILTIN_AUTH_ISSUER; }
std::string_view builtin_control_plane_url() { return ZORVA_BUILTIN_CONTROL_PLANE_URL; }

std::optional<std::string> env_or_default(std::string_view name, std::optional<std::string_view> first_default,
                                          std::optional<std::string_view> second_default) {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) {
        std::string_view text(value);
        if (base::is_valid_utf8(text) && !is_blank(text)) return std::string(text);
    }
    if (first_default && !is_blank(*first_default)) return std::string(*first_default);
    if (second_default) return std::string(*second_default);
    return std::nullopt;
}

base::Result<std::string, AuthError> validate_auth_issuer(std::string_view text) {
    std::string_view trimmed = trim_endpoint(text);
    base::Url url = TRY(parse_plain_https(trimmed));
    if (url.has_opaque_path() || url.path() != kIssuerPath) return base::fail(AuthError::ConfigurationInvalid);
    if (url.scheme() != "https") return base::fail(AuthError::ConfigurationInvalid);
    if (!is_its_own_serialisation(trimmed, url)) return base::fail(AuthError::ConfigurationInvalid);
    return std::string(trimmed);
}

base::Result<std::string, AuthError> validate_control_plane_url(std::string_view text) {
    std::string_view trimmed = trim_endpoint(text);
    base::Url url = TRY(parse_plain_https(trimmed));
    if (url.has_opaque_path() || url.path() != "/") return base::fail(AuthError::ConfigurationInvalid);
    if (!url.has_host() || url.host().empty()) return base::fail(AuthError::ConfigurationInvalid);
    if (url.scheme() != "https") return base::fail(AuthError::ConfigurationInvalid);
    if (!is_its_own_serialisation(trimmed, url)) return base::fail(AuthError::ConfigurationInvalid);
    return std::string(trimmed);
}

}  // namespace auth
