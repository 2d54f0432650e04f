/*
 * One background thread runs an accept loop on a free loopback port and a coroutine for each
 * connection, which reads one HTTP/1.1 request, looks up its handler by method and path, writes
 * the reply and ends the stream. With TLS the server presents a certificate signed by a CA made at
 * start-up, whose PEM file clients are meant to trust. Tests call in from other threads, so routes
 * and the request log are shared under a mutex. The second half makes RSA keys and signs compact
 * tokens with RS256 or HS256, on its own and without the server.
 */
#include "support/fake_https_server.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace support {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first element of a tuple rather than
// throw, so a peer that goes away just ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* make_ec_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key generation");
    return key;
}

// The context carries both certificates because some values are computed from them: "hash" from
// the subject's key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a copy,
// so the extension made here is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null ISSUER makes a self-signed certificate: its own name is used as issuer and, with a null
// ISSUER_KEY, its own key signs. The caller owns the returned certificate and keeps ownership of
// the keys.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Offsets in seconds from now: valid since an hour ago, for one more day.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        // Loopback names too, for requests that must name a host (curl takes every
        // "*.localhost" name for the loopback address without asking DNS).
        add_ext(cert, signer, NID_subject_alt_name,
                "IP:127.0.0.1,IP:0:0:0:0:0:0:0:1,DNS:localhost,DNS:example.localhost,DNS:*.example.localhost,"
                "DNS:deep.api.example.localhost,DNS:other.localhost,DNS:notexample.localhost");
        // Copied from the CA's subject key identifier, so the CA must have been built with that
        // extension before any server certificate is made from it.
        add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the BIO
// is freed.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(size));
    BIO_free(bio);
    return out;
}

std::string lower(std::string text) {
    // Taking unsigned char matters: tolower is undefined for negative values, which a plain char
    // may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// Names are compared exactly, and serve() stores them in lower case, so ask for "content-type",
// not "Content-Type". The first of repeated headers wins. An absent header and an empty one both
// give an empty string; has_header() tells them apart.
std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

bool FakeRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

struct FakeHttpsServer::Impl {
    TempDir dir{"zorva-fake-https"};
    std::string ca_path;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    unsigned short port = 0;

    // Guards routes, log and the two lists of open connections, which the server thread and the
    // test's threads both reach. hang and accepted are atomic and read without it.
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<FakeRequest> log;
    std::atomic<bool> hang{false};
    std::atomic<std::size_t> accepted{0};
    // Weak pointers, so that listing a connection doesn't keep it alive: its coroutine owns it,
    // and the socket closes when that ends.
    std::list<std::weak_ptr<asio::ssl::stream<tcp::socket>>> open_streams;
    bool plain = false;
    std::list<std::weak_ptr<tcp::socket>> open_sockets;

    // The CA comes first because it signs the server's certificate. Only the CA's certificate is
    // written to disk. The TLS context takes its own references to the server certificate and key,
    // so everything made here can be freed at the end.
    void make_certificates() {
        EVP_PKEY* ca_key = make_ec_key();
        X509* ca = make_cert(ca_key, "Zorva Test CA", nullptr, nullptr, true, 1);
        EVP_PKEY* server_key = make_ec_key();
        X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, false, 2);
        ca_path = dir.write("ca.pem", pem_of(ca)).string();
        SSL_CTX* ctx = tls.native_handle();
        check(SSL_CTX_use_certificate(ctx, server) == 1, "server certificate");
        check(SSL_CTX_use_PrivateKey(ctx, server_key) == 1, "server key");
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(server_key);
        EVP_PKEY_free(ca_key);
    }

    // The request is logged before the lookup, so requests answered with 404 are logged too. The
    // handler is copied and called after the lock is released, so it may itself call route() or
    // requests() without deadlock. It runs on the server's only thread: while it blocks, no other
    // connection advances.
    FakeReply answer(const FakeRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
            auto found = routes.find({request.method, request.path});
            if (found != routes.end()) handler = found->second;
        }
        if (!handler) return FakeReply{404, "not found"};
        return handler(request);
    }

    // STREAM is the TLS stream, or the bare socket in plain-HTTP mode.
    template <class Stream>
    asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
        constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
        if constexpr (kTls) {
            auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
            if (hec) co_return;
        }
        asio::streambuf buffer;
        // The read may go past the blank line. N counts only up to and including it, so after
        // consume(n) the buffer holds whatever part of the body has already come.
        auto [ec, n] = co_await asio::async_read_until(*stream, buffer, "\r\n\r\n", kTuple);
        if (ec) co_return;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(n));
        buffer.consume(n);
        FakeRequest request;
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4, "/a?x=1"; it splits into path "/a" and query "x=1".
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        request.method = line.substr(0, sp1);
        request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        size_t pos = line_end + 2;
        size_t content_length = 0;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            // A line end right at POS is the blank line that closes the head.
            if (end == pos || end == std::string::npos) break;
            std::string header = head.substr(pos, end - pos);
            size_t colon = header.find(':');
            std::string name = lower(header.substr(0, colon));
            std::string value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") content_length = std::stoul(value);
            request.headers.emplace_back(name, value);
            pos = end + 2;
        }
        // Reads only what is still needed: a body that came along with the head skips the loop,
        // and without a Content-Length the body is taken as empty.
        while (buffer.size() < content_length) {
            auto [rec, rn] = co_await asio::async_read(*stream, buffer, asio::transfer_at_least(1), kTuple);
            if (rec) co_return;
        }
        request.body.assign(asio::buffers_begin(buffer.data()),
                            asio::buffers_begin(buffer.data()) + static_cast<long>(content_length));

        if (hang.load()) {
            std::lock_guard lock(mutex);
            log.push_back(request);
        }
        // The flag can't wake a coroutine, so it is polled every 20 ms. Waiting on a timer rather
        // than sleeping leaves the thread free to accept and read other connections meanwhile.
        while (hang.load()) {
            asio::steady_timer timer(io, std::chrono::milliseconds(20));
            (void)co_await timer.async_wait(kTuple);
            if (!stream->lowest_layer().is_open()) co_return;
        }
        if (!stream->lowest_layer().is_open()) co_return;

        FakeReply reply = answer(request);
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
        // A declared length of zero or more replaces the real one. Declaring 10 for the body "abc"
        // makes the client wait for 7 more bytes and then see the stream end, a truncated reply.
        long long length = reply.declared_length >= 0 ? reply.declared_length : static_cast<long long>(reply.body.size());
        out += fmt::format("Content-Length: {}\r\nConnection: close\r\n", length);
        for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
        out += "\r\n";
        out += reply.body;
        auto [wec, wn] = co_await asio::async_write(*stream, asio::buffer(out), kTuple);
        if constexpr (kTls) {
            // Sends the TLS close_notify, by which a client can tell a finished stream from a cut
            // one. After a failed write there is nobody to tell.
            if (!wec) (void)co_await stream->async_shutdown(kTuple);
        } else {
            boost::system::error_code ignored;
            // Ends only the sending side, so the client reads the whole reply and then end of
            // stream.
            stream->shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    // Each connection gets its own detached coroutine, so a slow client doesn't hold up the next
    // accept. The loop ends at the first accept error, closing the acceptor included.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            // Counted before any TLS handshake, so a client that rejects the certificate still
            // counts as a connection.
            ++accepted;
            if (plain) {
                auto bare = std::make_shared<tcp::socket>(std::move(socket));
                {
                    std::lock_guard lock(mutex);
                    open_sockets.push_back(bare);
                }
                asio::co_spawn(io, serve(bare), asio::detached);
                continue;
            }
            auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
            {
                std::lock_guard lock(mutex);
                open_streams.push_back(stream);
            }
            asio::co_spawn(io, serve(stream), asio::detached);
        }
    }
};

// Port 0 lets the system choose a free port, which is read back after binding. The socket is
// listening and the port stored before the thread starts, so clients may connect as soon as the
// constructor returns. Certificates are made for plain HTTP too, so ca_file() names a real file in
// both modes.
FakeHttpsServer::FakeHttpsServer(Transport transport) : impl_(std::make_unique<Impl>()) {
    impl_->plain = transport == Transport::PlainHttp;
    impl_->make_certificates();
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when it has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
    impl_->hang = false;
    asio::post(impl_->io, [this] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        std::lock_guard lock(impl_->mutex);
        for (auto& weak : impl_->open_streams)
            if (auto stream = weak.lock()) stream->lowest_layer().close(ignored);
        for (auto& weak : impl_->open_sockets)
            if (auto socket = weak.lock()) socket->close(ignored);
    });
    impl_->io.stop();
    // The thread works on members of impl_, so it must have finished before they are destroyed.
    impl_->thread.join();
}

// Uses the numeric address, which the server certificate lists among its alternative names.
std::string FakeHttpsServer::origin() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->plain ? "http" : "https", impl_->port);
}
unsigned short FakeHttpsServer::port() const { return impl_->port; }
const std::string& FakeHttpsServer::ca_file() const { return impl_->ca_path; }

// Replaces an earlier handler for the same method and path. The query is no part of the key, so
// "/a?x=1" and "/a?x=2" reach the same handler.
void FakeHttpsServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

// Installs a handler that gives the replies in order and then repeats the last one. answer()
// copies the handler for each request, so the list, the position and their lock are held by shared
// pointers and all copies advance the same position.
void FakeHttpsServer::script(std::string method, std::string path, std::vector<FakeReply> replies) {
    auto queue = std::make_shared<std::vector<FakeReply>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    route(std::move(method), std::move(path), [queue, next, mutex](const FakeRequest&) {
        std::lock_guard lock(*mutex);
        if (queue->empty()) return FakeReply{500, "no scripted reply"};
        // With two replies the index runs 0, 1, 1, 1 as NEXT goes on counting. The empty list was
        // dealt with above, as size() - 1 would wrap around.
        size_t i = std::min(*next, queue->size() - 1);
        ++*next;
        return (*queue)[i];
    });
}

// Requests already being held notice the change at their next poll, within about 20 ms.
void FakeHttpsServer::set_hang(bool hang) { impl_->hang = hang; }

std::size_t FakeHttpsServer::connections() const { return impl_->accepted.load(); }

// Returns a copy taken under the lock, so the caller can go through it while requests keep
// arriving.
std::vector<FakeRequest> FakeHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Compares the path without its query, and the method exactly as the client sent it.
std::size_t FakeHttpsServer::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) {
        return r.method == method && r.path == path;
    }));
}

// ---- Test tokens ---------------------------------------------------------------------------------

struct TestRsaKey::Impl {
    EVP_PKEY* key = nullptr;
};

// BITS is the size of the modulus. A size OpenSSL refuses to generate ends in the exception from
// check().
TestRsaKey::TestRsaKey(int bits) : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    check(impl_->key != nullptr, "RSA key generation");
}

TestRsaKey::~TestRsaKey() { EVP_PKEY_free(impl_->key); }

namespace {
// Gives the number as big-endian bytes without leading zeros in base64url, the form a JSON Web Key
// uses for "n" and "e". The common exponent 65537 is the bytes 01 00 01 and comes out as "AQAB".
std::string bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "RSA parameter");
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return b64url(bytes);
}
}  // namespace

std::string TestRsaKey::modulus() const { return bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_N); }
std::string TestRsaKey::exponent() const { return bn_param(impl_->key, OSSL_PKEY_PARAM_RSA_E); }

// SHA-256 with OpenSSL's default RSA padding, PKCS #1 v1.5, which is what RS256 means. The result
// is the raw signature, not yet encoded.
std::string TestRsaKey::sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    check(EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, impl_->key, nullptr) == 1, "sign init");
    // With no output buffer the call only reports the largest size the signature can have; the
    // second call signs and sets the true length, to which the string is then cut.
    check(EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
          "sign length");
    std::string out(length, '\0');
    check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
          "sign");
    out.resize(length);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string TestRsaKey::public_der() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it must be released with
    // OPENSSL_free. The bytes are a SubjectPublicKeyInfo structure.
    int length = i2d_PUBKEY(impl_->key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Base64 with "-" and "_" and no "=" padding, as tokens need. Three bytes become four characters;
// one left over becomes two and two become three. The single byte "M" (0x4D) is shifted to
// 0x4D0000, whose top two groups of six bits are 19 and 16: "TQ".
std::string b64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Goes through unsigned char so that bytes from 0x80 up don't spread their sign bit over the
    // neighbouring ones.
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = byte(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// The signature covers the two encoded parts with the dot between them, not the JSON itself.
// Neither JSON text is parsed, so a test can mint a token whose header names another algorithm or
// whose payload is malformed.
std::string mint_rs256(const TestRsaKey& key, std::string_view header_json, std::string_view payload_json) {
    std::string signed_part = b64url(header_json) + "." + b64url(payload_json);
    return signed_part + "." + b64url(key.sign(signed_part));
}

// Built like mint_rs256, with an HMAC keyed by SECRET in place of the RSA signature. The buffer
// fits OpenSSL's largest digest, so only the first LENGTH bytes, 32 for SHA-256, are encoded.
std::string mint_hs256(std::string_view secret, std::string_view header_json, std::string_view payload_json) {
    std::string signed_part = b64url(header_json) + "." + b64url(payload_json);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &length);
    return signed_part + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), length));
}

}  // namespace support
