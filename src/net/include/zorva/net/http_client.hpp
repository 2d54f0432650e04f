#pragma once
// The program's one HTTPS client (libcurl over OpenSSL), shared by the sign-in runtime and
// the control-plane client.
//
//   auto client = TRY(net::HttpClient::create({}));
//   net::HttpRequest request{.method = "GET", .url = issuer + "/jwks", .max_body_bytes = 65536};
//   auto reply = client->send(request);       // blocking: call it from the blocking pool
//
// Fixed behaviour, whatever the caller asks:
// - https only, TLS peer and host verification on (a test may name its own CA file);
// - redirects are never followed: a 3xx reply reaches the caller as it is;
// - every request has a connect time-out and a total time-out;
// - every body read has a cap: a declared length above it, or a body that grows past it,
//   abandons the transfer, and the bytes read so far are wiped;
// - header names and values with CR, LF or NUL are refused before anything is sent;
// - the method, headers and body go out exactly as given: nothing is added (no
//   Content-Type for a body, no Accept, no Expect), a body never changes the method, and
//   a POST without a body declares "Content-Length: 0";
// - an HTTPS proxy is used as a desktop user sets it (https_proxy, else HTTPS_PROXY; hosts
//   in no_proxy, else NO_PROXY, are reached directly, read by NoProxyList below and decided
//   here before each request, never by libcurl), through a CONNECT tunnel: TLS still
//   runs end to end with the server, verified as without a proxy, and the proxy's own
//   reply to CONNECT never reaches the caller;
// - a reply whose status line cannot be read (no status, or one outside 100-599) is a
//   transport failure, never a reply.
// Bodies and header values travel in wiped buffers, since they carry tokens; so do libcurl's
// own buffers (every block it frees is zeroed first) and TLS's decrypted records. Error
// texts never hold a URL, a header or a body.

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct HttpHeader {
    std::string name;
    base::SecureString value;
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST" (any token method is passed on)
    // The full URL. It may carry a token in its query (end-session), so it is kept wiped.
    base::SecureString url;
    std::vector<HttpHeader> headers;
    // Sent as given with any method; none sends no body (and a POST then declares an empty one).
    std::optional<base::SecureString> body;
    // Largest body accepted for a 2xx reply.
    std::size_t max_body_bytes = 65536;
    // Largest body read for any other status; 0 reads none (the transfer stops after the
    // reply head). A body above the cap is reported as absent, not as a failure.
    std::size_t max_error_body_bytes = 0;
    // Only the status matters: the transfer stops after the reply head, whatever the status.
    bool status_only = false;
    // Once this turns true the transfer is given up (within about a second, even while the
    // server is silent) and the request fails as a transport failure.
    std::shared_ptr<const std::atomic<bool>> abandon;
};

struct HttpResponse {
    long status = 0;
    base::SecureBytes body;
    // False when the status was not 2xx and its body was not read or was over its cap.
    bool body_read = true;
};

enum class HttpErrorKind {
    InvalidRequest,  // bad header bytes, empty URL, not https
    Transport,       // DNS, connect, TLS, reset, malformed reply
    TimedOut,        // connect or total time-out
    BodyTooLarge,    // a 2xx body over max_body_bytes (declared or read)
};

struct HttpError {
    HttpErrorKind kind;
    std::string message;  // fixed texts and libcurl's error names only
};

// Where HTTPS requests go through a proxy. Empty fields: no proxy; no exceptions.
struct ProxySettings {
    std::string https_proxy;  // "http://host:port" (CONNECT), "https://..." or "socks5://..."
    std::string no_proxy;     // comma-separated hosts, domains and addresses reached directly; "*" for all
};

// https_proxy (else HTTPS_PROXY) and no_proxy (else NO_PROXY) from our environment.
[[nodiscard]] ProxySettings proxy_from_environment();

// no_proxy as users write it, in the forms curl, wget, Python and Go accept together.
// Entries are separated by commas (spaces around them are ignored), compared without
// regard to case:
//   "*"                    every host
//   "example.com"          that host and every sub-domain of it
//   ".example.com", "*.example.com"   sub-domains only
//   "127.0.0.1", "::1", "[::1]"       that address (the host written as that literal)
//   "10.0.0.0/8", "fd00::/8"          every address literal inside the network
//   any host or address form with ":port" ("localhost:8080", "[::1]:8443"): that port only
// An entry that fits none of these is ignored. A request's port is its URL's, else 443.
class NoProxyList {
public:
    NoProxyList() = default;
    [[nodiscard]] static NoProxyList parse(std::string_view text);
    // True when a request to this URL host ("example.com", "127.0.0.1", "[::1]") and port
    // goes straight to the server.
    [[nodiscard]] bool bypasses(std::string_view host, std::uint16_t port) const;
    [[nodiscard]] bool empty() const { return !all_ && entries_.empty(); }

    struct Entry {
        enum class Kind { Domain, Address, Network } kind = Kind::Domain;
        std::string name;               // Domain: lower case, no leading dot
        bool subdomains_only = false;   // Domain: ".x" and "*.x"
        int family = 0;                 // Address, Network: AF_INET or AF_INET6
        std::uint8_t bytes[16] = {};    // Address, Network
        int prefix = 0;                 // Network: significant bits
        std::optional<std::uint16_t> port;  // Domain, Address
    };

private:
    bool all_ = false;
    std::vector<Entry> entries_;
};

// The host (as written in the URL, lower case, brackets kept) and port (443 when none is
// given) of an https URL, read without touching its query; none when it has no authority.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> url_host_and_port(std::string_view url);

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{60'000};
    // PEM file of trusted roots in place of the system's; for tests with their own CA. It
    // is trusted for an https proxy too.
    std::optional<std::string> ca_file;
    // None: read once from the environment when the client is made (proxy_from_environment).
    std::optional<ProxySettings> proxy;
};

class HttpClient {
public:
    [[nodiscard]] static base::Result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and waits for the reply; safe from several threads at once.
    [[nodiscard]] base::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

    [[nodiscard]] const HttpClientOptions& options() const { return options_; }

private:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpClientOptions options_;
    NoProxyList no_proxy_;
};

// True when the text holds CR, LF or NUL (refused in header names and values).
[[nodiscard]] bool has_header_breaking_byte(std::string_view text);

}  // namespace net
