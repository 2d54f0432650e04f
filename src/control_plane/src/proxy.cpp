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

constexpr std::array<std::string_view, 6> kForwarded = {
    "accept", "traceparent", "content-type", "authorization", "idempotency-key", "x-vorlan-company-id",
};

// SWAR tests on eight bytes at once: whether any byte is below 0x20 or at or above 0x80, or
// equals '"' or '\\'. Bodies are mostly plain ASCII, so most words pass in one test.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

constexpr bool is_plain_word(std::uint64_t x) {
    std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    return ((x & kHighs) | below_space | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\'))) == 0;
}

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
}

// Appends `s` as a JSON string, exactly as the JSON writer would, while checking that it is
// UTF-8: one pass over a body that may be 16 MiB. False (and `out` partly written) when not.
bool append_checked_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0, i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (is_plain_word(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            base::Utf8Step step = base::decode_scalar(s.substr(i));
            if (!step.valid) return false;
            i += step.length;
        } else if (c < 0x20 || c == '"' || c == '\\') {
            out.append(s.data() + run, i - run);
            append_escape(out, c);
            run = ++i;
        } else {
            ++i;
        }
    }
    out.append(s.data() + run, n - run);
    out += '"';
    return true;
}

}  // namespace

bool is_valid_route(std::string_view route) {
    if (route.empty() || route.front() != '/') return false;
    if (route == "/") return true;
    return !route.starts_with("//") && route.size() <= kRouteLimit;
}

bool is_valid_method(std::string_view method) { return method == "GET" || method == "POST"; }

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
    for (const auto& [name, value] : request.headers)
        if (net::has_header_breaking_byte(name) || net::has_header_breaking_byte(value)) return refused();

    net::HttpRequest out;
    out.method = std::string(request.method);
    out.url = base::SecureString(compose_url(control_plane_url, request.route));
    for (const auto& [name, value] : request.headers) {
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
    out.reserve(body.size() + body.size() / 8 + 40);
    out += R"({"status":)";
    out += std::to_string(status);
    out += R"(,"body":)";
    if (!append_checked_json_string(out, body)) return std::nullopt;
    out += '}';
    return out;
}

base::Result<std::string, auth::AuthError> control_request(const net::HttpClient& client,
                                                           std::string_view control_plane_url,
                                                           const ControlRequest& request) {
    net::HttpRequest built = TRY(build_control_request(control_plane_url, request));
    auto response = client.send(built);
    built.body.reset();  // the request body is no longer needed while the reply is written
    if (!response || !response->body_read) return base::fail(auth::AuthError::ControlPlaneUnavailable);
    std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto reply = control_request_reply(response->status, body);
    if (!reply) return base::fail(auth::AuthError::ControlPlaneUnavailable);  // not UTF-8
    return std::move(*reply);
}

boost::asio::awaitable<base::Result<std::string, auth::AuthError>> control_request(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> client, std::string control_plane_url,
    const ControlRequest& request) {
    auto outcome =
        co_await runtime.run_blocking([&]() { return control_request(*client, control_plane_url, request); });
    if (!outcome) co_return base::fail(auth::AuthError::ControlPlaneUnavailable);
    co_return std::move(*outcome);
}

}  // namespace control_plane
