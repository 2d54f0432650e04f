// no_proxy read the way desktop users write it. libcurl alone would take "localhost:8080",
// "*.example.com", "[::1]" and "::1/128" for host names that match nothing and send those
// requests through the proxy; here every entry is read once and matched before each request.
#include "zorva/net/http_client.hpp"

#include "zorva/base/text.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace net {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The whole text must be decimal digits giving 1 to 65535, so "80a", "+80", "0" and "65536" all
// yield none, and the cast below never truncates.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// An address literal, without brackets; family 0 when it is none.
struct Address {
    int family = 0;
    std::uint8_t bytes[16] = {};
};

Address parse_address(std::string_view text) {
    Address out;
    // inet_pton needs a terminated string, which a view doesn't promise. The limit of 63 leaves
    // room in the buffer for the final zero byte.
    if (text.empty() || text.size() > 63) return out;
    char buffer[64];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // IPv4 fills only the first four bytes, so comparisons must check the family before the bytes.
    if (::inet_pton(AF_INET, buffer, out.bytes) == 1) {
        out.family = AF_INET;
    } else if (::inet_pton(AF_INET6, buffer, out.bytes) == 1) {
        out.family = AF_INET6;
    }
    return out;
}

std::string_view unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string_view without_final_dot(std::string_view name) {
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

// Compares the leading bits only, so host bits set in the entry are harmless. The caller ensures
// equal families and a prefix within the address length.
bool prefix_matches(const std::uint8_t* network, const std::uint8_t* address, int bits) {
    int whole = bits / 8;
    if (std::memcmp(network, address, static_cast<std::size_t>(whole)) != 0) return false;
    int rest = bits % 8;
    // Besides saving work, this return keeps a /128 prefix from reading network[16], one past the
    // end.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (network[whole] & mask) == (address[whole] & mask);
}

// Needs non-empty text, since front() is read below; parse skips empty pieces. The forms are tried
// in order: network, bracketed address, bare address, then domain. None means the entry is
// malformed.
std::optional<NoProxyList::Entry> parse_entry(std::string_view text) {
    using Entry = NoProxyList::Entry;
    Entry entry;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        Address network = parse_address(unbracket(text.substr(0, slash)));
        auto bits = parse_port(text.substr(slash + 1));  // the same digits rule; 0 is refused below
        int limit = network.family == AF_INET ? 32 : 128;
        if (text.substr(slash + 1) == "0") bits = 0;
        if (network.family == 0 || !bits || *bits > limit) return std::nullopt;
        entry.kind = Entry::Kind::Network;
        entry.family = network.family;
        std::memcpy(entry.bytes, network.bytes, sizeof entry.bytes);
        entry.prefix = *bits;
        return entry;
    }

    std::string_view host = text;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            entry.port = parse_port(rest.substr(1));
            if (!entry.port) return std::nullopt;
        }
        Address address = parse_address(host);
        if (address.family != AF_INET6) return std::nullopt;
        entry.kind = Entry::Kind::Address;
        entry.family = address.family;
        std::memcpy(entry.bytes, address.bytes, sizeof entry.bytes);
        return entry;
    }

    // A single colon separates a port, as in "localhost:8080". With more, the text stays whole,
    // because splitting "::1" would damage the address.
    auto colons = std::count(text.begin(), text.end(), ':');
    if (colons == 1) {
        auto colon = text.find(':');
        host = text.substr(0, colon);
        entry.port = parse_port(text.substr(colon + 1));
        if (!entry.port) return std::nullopt;
    }
    // Two or more colons: an IPv6 literal written without brackets (and so without a port).
    Address address = parse_address(host);
    if (address.family != 0) {
        entry.kind = Entry::Kind::Address;
        entry.family = address.family;
        std::memcpy(entry.bytes, address.bytes, sizeof entry.bytes);
        return entry;
    }
    // Must follow the address test, which has already accepted real IPv6 literals; what remains,
    // such as "a:b:c", is neither an address nor a name with a port.
    if (colons > 1) return std::nullopt;

    // Only the star goes, so "*.example.com" becomes ".example.com" and the next test marks it as
    // subdomains only.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.starts_with('.')) {
        entry.subdomains_only = true;
        host.remove_prefix(1);
    }
    host = without_final_dot(host);
    // A lone "." or "*." has become empty by now. A star elsewhere, as in "api*.example.com", is
    // refused because no pattern matching is done.
    if (host.empty() || host.find_first_of("*/[]@ ") != std::string_view::npos) return std::nullopt;
    entry.kind = Entry::Kind::Domain;
    entry.name = base::ascii_lowercase(host);
    return entry;
}

}  // namespace

NoProxyList NoProxyList::parse(std::string_view text) {
    NoProxyList list;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view piece = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (piece.empty()) continue;
        if (piece == "*") {
            list.all_ = true;
            continue;
        }
        // A malformed entry is dropped on its own and the rest of the list still counts.
        if (auto entry = parse_entry(piece)) list.entries_.push_back(std::move(*entry));
    }
    return list;
}

// The first matching entry decides. An entry without a port applies to every port, and a host in
// brackets is accepted as url_host_and_port returns it.
bool NoProxyList::bypasses(std::string_view host_text, std::uint16_t port) const {
    if (all_) return true;
    if (entries_.empty() || host_text.empty()) return false;
    // Entry names were lowercased and lost their final dot in parse_entry, so the host gets the
    // same treatment before comparison.
    std::string host = base::ascii_lowercase(without_final_dot(host_text));
    Address address = parse_address(unbracket(host));
    for (const Entry& entry : entries_) {
        if (entry.port && *entry.port != port) continue;
        switch (entry.kind) {
        case Entry::Kind::Domain:
            if (address.family != 0) break;
            if (!entry.subdomains_only && host == entry.name) return true;
            // The character before the suffix must be a dot, so "example.com" covers
            // "api.example.com" but not "notexample.com". The size test keeps that index in range.
            if (host.size() > entry.name.size() && host.ends_with(entry.name) &&
                host[host.size() - entry.name.size() - 1] == '.')
                return true;
            break;
        case Entry::Kind::Address:
            // Stored entries never have family 0, so a host that is a name fails here and in the
            // network case.
            if (address.family == entry.family &&
                std::memcmp(address.bytes, entry.bytes, entry.family == AF_INET ? 4 : 16) == 0)
                return true;
            break;
        case Entry::Kind::Network:
            if (address.family == entry.family && prefix_matches(entry.bytes, address.bytes, entry.prefix))
                return true;
            break;
        }
    }
    return false;
}

// Returns the lowercased host and the port, or none when "://" is missing, a bracket is unclosed,
// the host is empty or the port is invalid.
std::optional<std::pair<std::string, std::uint16_t>> url_host_and_port(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information goes first, or the colon in "user:pass@host" would be taken for the port
    // separator. The last '@' is used, so an earlier one stays in the dropped part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay on the host; bypasses removes them before reading the address.
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) port_text = after.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    std::uint16_t port = 443;
    // An empty port, as in "example.com:", is treated like an absent one and keeps the default.
    if (!port_text.empty()) {
        auto parsed = parse_port(port_text);
        if (!parsed) return std::nullopt;
        port = *parsed;
    }
    return std::pair<std::string, std::uint16_t>(base::ascii_lowercase(host), port);
}

}  // namespace net
