#pragma once
// URLs as browsers read them: the WHATWG basic URL parser (absolute and relative input),
// its serialisation, and application/x-www-form-urlencoded reading and writing.
//
//   auto url = TRY(base::parse_url("HTTPS://Example.COM:443/a/./b/../c?x#y"));
//   url.href();   // "https://example.com/a/c?x#y"
//
// Deliberate limits:
// - Hosts of special schemes must be ASCII once percent-decoded. There is no IDNA mapping, so a
//   host that would need one (non-ASCII letters, full-width dots) is refused rather than
//   guessed at. ASCII labels are lower-cased; "xn--" labels pass through unchecked.
// - Input must be valid UTF-8; anything else is refused.
// - No validation-error reporting and no state-override (setter) entry points beyond
//   set_query and set_fragment.

#include "zorva/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// The named percent-encode sets. Each set contains the ones listed before it except
// Fragment (which, like Query, extends C0Control only).
enum class EncodeSet {
    C0Control,       // C0 controls and bytes above 0x7E
    Fragment,        // C0Control + space " < > `
    Query,           // C0Control + space " # < >
    SpecialQuery,    // Query + '
    Path,            // Query + ? ^ ` { }
    Userinfo,        // Path + / : ; = @ [ \ ] |
    Component,       // Userinfo + $ % & + ,
    FormUrlencoded,  // Component + ! ' ( ) ~
};

// Percent-encodes every byte of `input` that is in `set` as "%XX" (upper-case hex). With
// `space_as_plus`, a space becomes "+" instead (the form-urlencoded convention).
[[nodiscard]] std::string percent_encode(std::string_view input, EncodeSet set,
                                         bool space_as_plus = false);

// Decodes "%XX" sequences to bytes; a "%" not followed by two hex digits stays as it is.
// The result is bytes, not necessarily UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view input);

class Url {
public:
    // Lower-case scheme without ":", e.g. "https" or "vorlan-zorva".
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& username() const { return username_; }
    [[nodiscard]] const std::string& password() const { return password_; }
    // A URL can have an empty host ("file:///x", "foo:///x") as distinct from none ("mailto:x").
    [[nodiscard]] bool has_host() const { return host_.has_value(); }
    // Serialised host ("example.com", "127.0.0.1", "[::1]"), or "" when there is none.
    [[nodiscard]] std::string_view host() const { return host_ ? std::string_view(*host_) : ""; }
    // The port, or none when absent or equal to the scheme's default.
    [[nodiscard]] std::optional<uint16_t> port() const { return port_; }
    // Serialised path: "/a/b" for hierarchical URLs, the text itself for opaque paths ("mailto:x").
    [[nodiscard]] std::string path() const;
    [[nodiscard]] bool has_opaque_path() const { return opaque_path_.has_value(); }
    // Without the leading "?" / "#"; none when absent, "" when present but empty.
    [[nodiscard]] std::optional<std::string_view> query() const;
    [[nodiscard]] std::optional<std::string_view> fragment() const;
    [[nodiscard]] std::string href() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs of those);
    // "null" for every other URL, whose origin is opaque.
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] bool is_special() const;

    // Replaces the query (given without "?"), percent-encoding it with the query set of this
    // URL's scheme; none removes it. set_fragment likewise.
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<uint16_t> port_;
    std::optional<std::string> opaque_path_;  // set exactly when the path is opaque
    std::vector<std::string> path_;           // segments of a hierarchical path
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses `input` as a URL, relative to `base` when given (null: the input must be absolute).
[[nodiscard]] Result<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Reads application/x-www-form-urlencoded text: pairs split on "&" (empty pieces skipped),
// name and value split at the first "=", "+" read as space, percent-decoded, then decoded as
// UTF-8 with U+FFFD for invalid sequences. Never fails.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view input);

// Writes pairs as application/x-www-form-urlencoded: bytes A-Z a-z 0-9 * - . _ unchanged,
// space as "+", every other byte as "%XX"; "name=value" joined with "&".
[[nodiscard]] std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace base
