#pragma once
// A loopback HTTP proxy that only tunnels (CONNECT), as a corporate proxy in front of the
// issuer and the control plane does.
//
//   support::ConnectProxy proxy;                       // 127.0.0.1:<free port>
//   options.proxy = net::ProxySettings{proxy.url(), ""};
//   ... proxy.tunnels()                                 // "127.0.0.1:443" per CONNECT
//
// Its manners are a real proxy's worst: its reply to CONNECT carries headers of its own and
// arrives in pieces (status line, then the rest), anything but CONNECT is refused with 405,
// and a tunnel can be sent somewhere else than asked (a server with another certificate),
// which the client must refuse on its own.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();  // closes every tunnel and waits for its threads
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string url() const;
    [[nodiscard]] unsigned short port() const;

    // The authority of every CONNECT received, in order ("host:port").
    [[nodiscard]] std::vector<std::string> tunnels() const;
    // Every request line received that was not a CONNECT.
    [[nodiscard]] std::vector<std::string> refused() const;

    // From now on every tunnel goes to 127.0.0.1:<port>, whatever was asked.
    void redirect_tunnels_to(std::optional<unsigned short> port);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
