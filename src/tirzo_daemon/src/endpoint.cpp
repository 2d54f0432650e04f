/*
 * Turns text that names a loopback address and port into a checked value, and such a value back
 * into text. parse_loopback_ws_url cuts off the scheme and passes what stands before the first
 * slash to parse_loopback_listen, so both accept the same hosts and ports. Names are not resolved:
 * "localhost:80" is refused, and a refusal carries no reason.
 */
#include "zorva/tirzo_daemon/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace tirzo_daemon {
namespace {

// 1 to 5 decimal digits, nothing else.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Five digits give at most 99999, so the sum can't overflow and the range test can wait
        // until after the loop.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string LoopbackEndpoint::text() const {
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string LoopbackEndpoint::websocket_url() const { return "ws://" + text() + "/ws"; }

std::optional<LoopbackEndpoint> parse_loopback_listen(std::string_view listen) {
    std::string host;
    std::string_view port_text;
    bool ipv6 = false;
    if (!listen.empty() && listen.front() == '[') {
        std::size_t close = listen.find(']');
        // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index
        // 1 and the port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return std::nullopt;
        host = std::string(listen.substr(1, close - 1));
        port_text = listen.substr(close + 2);
        ipv6 = true;
    } else {
        // An IPv6 address without brackets fails here: "::1:80" splits at its first colon, and
        // read_port refuses ":1:80".
        std::size_t colon = listen.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(listen.substr(0, colon));
        port_text = listen.substr(colon + 1);
    }
    // The text must be the address alone: inet_pton stops at no NUL we did not put there.
    if (host.find('\0') != std::string::npos) return std::nullopt;
    auto port = read_port(port_text);
    if (!port || *port == 0) return std::nullopt;

    LoopbackEndpoint endpoint{.port = *port, .ipv6 = ipv6};
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    if (ipv6) {
        in6_addr address{};
        if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
        if (std::memcmp(&address, &in6addr_loopback, sizeof address) != 0) return std::nullopt;
        if (!inet_ntop(AF_INET6, &address, canonical.data(), canonical.size())) return std::nullopt;
    } else {
        // Exactly four decimal parts, none with a leading zero ("01").
        for (std::size_t i = 0; i + 1 < host.size(); ++i)
            if (host[i] == '0' && (i == 0 || host[i - 1] == '.') && host[i + 1] != '.') return std::nullopt;
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
        // s_addr is in network byte order, so its first byte in memory is the first decimal part
        // on any host; all of 127.x.x.x passes.
        if (reinterpret_cast<const unsigned char*>(&address.s_addr)[0] != 127) return std::nullopt;
        if (!inet_ntop(AF_INET, &address, canonical.data(), canonical.size())) return std::nullopt;
    }
    // Stores the address as inet_ntop spells it, so "[0:0:0:0:0:0:0:1]:80" and "[::1]:80" give
    // equal endpoints.
    endpoint.address = canonical.data();
    return endpoint;
}

std::optional<LoopbackUrl> parse_loopback_ws_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto endpoint = parse_loopback_listen(url.substr(0, slash));
    if (!endpoint) return std::nullopt;
    std::string_view path = url.substr(slash);
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // refused as control characters.
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return std::nullopt;
    return LoopbackUrl{.endpoint = std::move(*endpoint), .path = std::string(path)};
}

}  // namespace tirzo_daemon
