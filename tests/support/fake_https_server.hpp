#pragma once
// A loopback HTTPS server standing in for the issuer and the control plane in tests.
//
//   support::FakeHttpsServer server;                 // 127.0.0.1:<free port>, its own CA
//   server.route("GET", "/api/vorlan-auth/jwks", [&](const auto&) { return reply; });
//   client options: ca_file = server.ca_file()
//
// A fresh CA and server certificate (EC P-256, SAN IP:127.0.0.1, ::1 and a few
// "*.localhost" names) are made for every
// server, so nothing secret is checked in. Requests are logged; a route may be scripted
// with a queue of replies; hang mode reads requests and never answers.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;   // without "?"
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // The first header of that (lower-case) name, or "".
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the declared Content-Length in place of the body's size (to test caps).
    long long declared_length = -1;
};

class FakeHttpsServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    // PlainHttp answers plain HTTP on the same loopback port (model providers on
    // localhost, which the app reaches without TLS).
    enum class Transport { Tls, PlainHttp };
    explicit FakeHttpsServer(Transport transport = Transport::Tls);
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    // "https://127.0.0.1:<port>" ("http://…" in plain-HTTP mode)
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] unsigned short port() const;
    // PEM file of the test CA, for the client's trusted roots.
    [[nodiscard]] const std::string& ca_file() const;

    // Answers method + path (query ignored). Unrouted requests get 404.
    void route(std::string method, std::string path, Handler handler);
    // Answers with these replies in turn; the last one is repeated.
    void script(std::string method, std::string path, std::vector<FakeReply> replies);
    // Reads every request and never answers while on.
    void set_hang(bool hang);

    [[nodiscard]] std::vector<FakeRequest> requests() const;
    // Connections accepted, a TLS handshake that failed among them.
    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A 2,048-bit RSA key for signing test tokens.
class TestRsaKey {
public:
    explicit TestRsaKey(int bits = 2048);
    ~TestRsaKey();
    TestRsaKey(const TestRsaKey&) = delete;
    TestRsaKey& operator=(const TestRsaKey&) = delete;

    // Unpadded base64url of the modulus and the public exponent.
    [[nodiscard]] std::string modulus() const;
    [[nodiscard]] std::string exponent() const;
    // RSASSA-PKCS1-v1_5 with SHA-256 over `data`, as raw bytes.
    [[nodiscard]] std::string sign(std::string_view data) const;
    // The public key in DER (SubjectPublicKeyInfo), e.g. as a forged HMAC secret.
    [[nodiscard]] std::string public_der() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Unpadded base64url.
[[nodiscard]] std::string b64url(std::string_view bytes);

// header.payload.signature with the given JSON texts, RS256-signed with `key`.
[[nodiscard]] std::string mint_rs256(const TestRsaKey& key, std::string_view header_json, std::string_view payload_json);
// The same with HS256 and `secret` (a forged token).
[[nodiscard]] std::string mint_hs256(std::string_view secret, std::string_view header_json,
                                     std::string_view payload_json);

}  // namespace support
