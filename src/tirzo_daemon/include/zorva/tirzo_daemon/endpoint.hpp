#pragma once
// A daemon's listen address, read strictly: an IPv4 address with a port, or an IPv6 address
// in brackets with a port. Only loopback addresses with a non-zero port are ones we connect
// to: IPv4 127.x.y.z, IPv6 ::1 exactly (an IPv4-mapped address such as ::ffff:127.0.0.1 is
// not loopback here). Host names are never resolved.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirzo_daemon {

struct LoopbackEndpoint {
    std::string address;  // canonical text, without brackets
    std::uint16_t port = 0;
    bool ipv6 = false;

    // "127.0.0.5:4100", "[::1]:4100"
    [[nodiscard]] std::string text() const;
    // "ws://" + text() + "/ws"
    [[nodiscard]] std::string websocket_url() const;
};

[[nodiscard]] std::optional<LoopbackEndpoint> parse_loopback_listen(std::string_view listen);

// "ws://" HOST-AND-PORT PATH with a loopback HOST-AND-PORT as above; PATH begins with "/"
// and holds no control character, space or "#". Gives the endpoint and the path.
struct LoopbackUrl {
    LoopbackEndpoint endpoint;
    std::string path;
};
[[nodiscard]] std::optional<LoopbackUrl> parse_loopback_ws_url(std::string_view url);

}  // namespace tirzo_daemon
