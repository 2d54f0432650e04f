#include "support/fake_https_server.hpp"
#include "zorva/net/http_client.hpp"

#include <gtest/gtest.h>

using namespace net;

namespace {
std::shared_ptr<HttpClient> client_for(const support::FakeHttpsServer& server) {
    HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.total_timeout = std::chrono::milliseconds(1500);
    return *HttpClient::create(options);
}
HttpRequest get(const support::FakeHttpsServer& server, const std::string& path, std::size_t cap = 65536) {
    HttpRequest request;
    request.url = base::SecureString(server.origin() + path);
    request.max_body_bytes = cap;
    return request;
}
}  // namespace

TEST(HttpClient, BodyCapsDeclaredAndRead) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    server.route("GET", "/exact", [](const auto&) { return support::FakeReply{200, std::string(65536, 'x')}; });
    server.route("GET", "/over", [](const auto&) { return support::FakeReply{200, std::string(65537, 'x')}; });
    server.route("GET", "/lying", [](const auto&) {
        support::FakeReply reply{200, std::string(70000, 'x')};
        reply.declared_length = 10;
        return reply;
    });
    auto exact = client->send(get(server, "/exact"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 65536u);
    EXPECT_EQ(client->send(get(server, "/over")).error().kind, HttpErrorKind::BodyTooLarge);
    auto lying = client->send(get(server, "/lying"));
    ASSERT_TRUE(lying);  // only the declared ten bytes are read
    EXPECT_EQ(lying->body.size(), 10u);
}

TEST(HttpClient, RedirectsAreNotFollowedAndErrorBodiesNotRead) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    server.route("GET", "/moved", [](const auto&) { return support::FakeReply{302, "gone", {{"Location", "/exact"}}}; });
    auto reply = client->send(get(server, "/moved"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    EXPECT_FALSE(reply->body_read);
    EXPECT_EQ(server.count("GET", "/exact"), 0u);
}

TEST(HttpClient, RefusesHeaderInjectionPlainHttpAndUnknownCertificates) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    auto request = get(server, "/x");
    request.headers.push_back({"X-Test", base::SecureString("a\r\nInjected: 1")});
    EXPECT_EQ(client->send(request).error().kind, HttpErrorKind::InvalidRequest);
    auto nul = get(server, "/x");
    nul.headers.push_back({"X-Test", base::SecureString(std::string_view("a\0b", 3))});
    EXPECT_EQ(client->send(nul).error().kind, HttpErrorKind::InvalidRequest);
    HttpRequest plain;
    plain.url = base::SecureString("http://127.0.0.1:1/");
    EXPECT_EQ(client->send(plain).error().kind, HttpErrorKind::InvalidRequest);
    auto untrusted = *HttpClient::create({});  // system roots do not know the test CA
    EXPECT_EQ(untrusted->send(get(server, "/x")).error().kind, HttpErrorKind::Transport);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HangingServerTimesOut) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    server.set_hang(true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->send(get(server, "/x")).error().kind, HttpErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    server.set_hang(false);
}
