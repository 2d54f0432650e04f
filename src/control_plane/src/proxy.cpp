/*
 * Carries a caller's request to the control plane and returns the answer as one JSON text with
 * status and body. build_control_request checks the input and copies it into an HTTP request, the
 * blocking control_request sends it and formats the answer, and the coroutine overload runs that
 * blocking one as a waiting task. Input that is refused gives ConfigurationInvalid; failures after
 * that give ControlPlaneUnavailable. The HTTP status is not judged here but passed on for the
 * caller to read.
 */
#include "zorva/control_plane/proxy.hpp"

#include "zorva/base/json.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/text.hpp"
#include "zorva/control_plane/client.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace control_plane {
namespace {

// Only these headers are forwarded. Entries must be lower case, because they are compared with a
// lowercased name.
constexpr std::array<std::string_view, 6> kForwarded = {
    "accept", "traceparent", "content-type", "authorization", "idempotency-key", "x-vorlan-company-id",
};

}  // namespace

// The route has to be a path: "/" and "/client/me" pass, while "client/me" and "//host" do not.
// Two leading slashes are refused because URL syntax reads what follows them as a host.
bool is_valid_route(std::string_view route) {
    if (route.empty() || route.front() != '/') return false;
    if (route == "/") return true;
    return !route.starts_with("//") && route.size() <= kRouteLimit;
}

// The comparison is exact, so "get" is refused.
bool is_valid_method(std::string_view method) { return method == "GET" || method == "POST"; }

// Returns the lowercase spelling to send: "Content-Type" gives "content-type", and a name outside
// kForwarded gives nullopt.
std::optional<std::string> forwarded_header_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::string lower = base::ascii_lowercase(name);
    for (std::string_view known : kForwarded)
        if (lower == known) return lower;
    return std::nullopt;
}

base::Result<net::HttpRequest, auth::AuthError> build_control_request(std::string_view control_plane_url,
                                                                     const ControlRequest& request) {
    auto refused = [] { return base::fail(auth::AuthError::ConfigurationInvalid); };
    if (!is_valid_route(request.route) || !is_valid_method(request.method)) return refused();
    if (request.body && request.body->size() > kProxyBodyLimit) return refused();
    // Covers headers that will be dropped later as well, so a breaking byte in an unlisted header
    // still refuses the whole request.
    for (const auto& [name, value] : request.headers)
        if (net::has_header_breaking_byte(name) || net::has_header_breaking_byte(value)) return refused();

    net::HttpRequest out;
    out.method = std::string(request.method);
    out.url = base::SecureString(compose_url(control_plane_url, request.route));
    for (const auto& [name, value] : request.headers) {
        // Unlisted headers are left out without an error; a listed one given twice is added twice,
        // in the caller's order.
        if (auto lower = forwarded_header_name(name))
            out.headers.push_back(net::HttpHeader{std::move(*lower), base::SecureString(value)});
    }
    if (request.body) out.body = base::SecureString(*request.body);
    out.max_body_bytes = kProxyBodyLimit;
    out.max_error_body_bytes = kProxyBodyLimit;
    return out;
}

std::optional<std::string> control_request_reply(long status, std::string_view body) {
    std::string out;
    // Room for some escapes and the wrapper: a body of 800 bytes reserves 800 + 100 + 40 = 940. It
    // is only an estimate, and the string grows if escaping needs more.
    out.reserve(body.size() + body.size() / 8 + 40);
    out += R"({"status":)";
    out += std::to_string(status);
    out += R"(,"body":)";
    // The body becomes a JSON string even when it holds JSON itself, so the caller parses it a
    // second time. On failure the half-written text is dropped.
    if (!base::json::write_string_checked(out, body)) return std::nullopt;
    out += '}';
    return out;
}

base::Result<std::string, auth::AuthError> control_request(const net::HttpClient& client,
                                                           std::string_view control_plane_url,
                                                           const ControlRequest& request) {
    net::HttpRequest built = TRY(build_control_request(control_plane_url, request));
    auto response = client.send(built);
    built.body.reset();  // the request body is no longer needed while the reply is written
    // A response whose body was not read completely counts as no response, so a cut-off body is
    // not passed on.
    if (!response || !response->body_read) return base::fail(auth::AuthError::ControlPlaneUnavailable);
    std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto reply = control_request_reply(response->status, body);
    if (!reply) return base::fail(auth::AuthError::ControlPlaneUnavailable);  // not UTF-8
    return std::move(*reply);
}

boost::asio::awaitable<base::Result<std::string, auth::AuthError>> control_request(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, std::string control_plane_url,
    const ControlRequest& request) {
    // The lambda borrows everything. client and the address are by-value parameters in this frame,
    // but request is a reference, so the caller must keep it alive until this coroutine finishes.
    auto outcome =
        co_await runtime.run_waiting(base::Waits::network, [&]() { return control_request(*client, control_plane_url, request); });
    // Covers a task that could not be run; an error from control_request itself is inside the
    // outcome and returned below unchanged.
    if (!outcome) co_return base::fail(auth::AuthError::ControlPlaneUnavailable);
    co_return std::move(*outcome);
}

}  // namespace control_plane
