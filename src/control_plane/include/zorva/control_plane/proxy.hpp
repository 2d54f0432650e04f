#pragma once
// The front end's way to the control plane: "zorva_control_request" forwards its method,
// route, a fixed set of its headers and its body to the control-plane base URL, and hands
// back the raw status and body text. It adds nothing of its own (no token, no company, no
// trace context: those travel as the caller's headers) and interprets no status.
#include "zorva/auth/error.hpp"
#include "zorva/base/result.hpp"
#include "zorva/net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {
class Runtime;
}

namespace control_plane {

inline constexpr std::size_t kRouteLimit = 2048;
inline constexpr std::size_t kProxyBodyLimit = std::size_t{16} << 20;

struct ControlRequest {
    std::string_view method;
    std::string_view route;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::optional<std::string_view> body;  // viewed, not copied: it may be 16 MiB
};

// "/" alone, or a route that starts with "/" but not "//" and has at most 2,048 bytes.
[[nodiscard]] bool is_valid_route(std::string_view route);
// "GET" or "POST", exactly.
[[nodiscard]] bool is_valid_method(std::string_view method);
// The lowercased name when it is one of the six forwarded headers; none otherwise.
[[nodiscard]] std::optional<std::string> forwarded_header_name(std::string_view name);

// The HTTP request the proxy would send, or ConfigurationInvalid when it is refused before
// sending: a bad route or method, a body over 16 MiB, or any header name or value that
// holds CR, LF or NUL (forwarded or not: such a pair is never passed along silently).
[[nodiscard]] base::Result<net::HttpRequest, auth::AuthError> build_control_request(
    std::string_view control_plane_url, const ControlRequest& request);

// The reply text {"status":N,"body":"..."}; none when the body is not valid UTF-8.
[[nodiscard]] std::optional<std::string> control_request_reply(long status, std::string_view body);

// Blocking: builds, sends and reads. ConfigurationInvalid (refused before sending) or
// ControlPlaneUnavailable (sending or reading failed, a body over 16 MiB or not UTF-8).
[[nodiscard]] base::Result<std::string, auth::AuthError> control_request(const net::HttpClient& client,
                                                                          std::string_view control_plane_url,
                                                                          const ControlRequest& request);

[[nodiscard]] boost::asio::awaitable<base::Result<std::string, auth::AuthError>> control_request(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, std::string control_plane_url,
    const ControlRequest& request);

}  // namespace control_plane
