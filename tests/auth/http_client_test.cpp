/*
 * Exercises the HTTPS client against a loopback server and a CONNECT proxy, both of which log what
 * reaches them. The usual path is that client_for builds a client trusting the server's test CA,
 * get builds a request, and the reply or error kind is then compared with those logs, which show
 * whether a request was sent and by which way. Proxy choice is tested in three steps: reading the
 * environment, matching no_proxy entries by table, and sending real requests. The environment
 * belongs to the whole process, so the test that sets proxy variables also clears them.
 */
#include "support/connect_proxy.hpp"
#include "support/fake_https_server.hpp"
#include "zorva/net/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

using namespace net;

namespace {
// The default is an engaged but empty ProxySettings, which means no proxy whatever the environment
// says. Passing std::nullopt instead makes the client take its proxy from the environment when it
// is created.
std::shared_ptr<HttpClient> client_for(const support::FakeHttpsServer& server,
                                       std::optional<ProxySettings> proxy = ProxySettings{}) {
    HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.total_timeout = std::chrono::milliseconds(1500);
    options.proxy = std::move(proxy);
    return *HttpClient::create(options);
}
// The default cap of 65536 bytes is the limit that the body size test probes from both sides.
HttpRequest get(const support::FakeHttpsServer& server, const std::string& path, std::size_t cap = 65536) {
    HttpRequest request;
    request.url = base::SecureString(server.origin() + path);
    request.max_body_bytes = cap;
    return request;
}
}  // namespace

// The cap is inclusive: a body of 65536 bytes passes and one of 65537 fails as BodyTooLarge, not
// as a shortened reply.
TEST(HttpClient, BodyCapsDeclaredAndRead) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    server.route("GET", "/exact", [](const auto&) { return support::FakeReply{200, std::string(65536, 'x')}; });
    server.route("GET", "/over", [](const auto&) { return support::FakeReply{200, std::string(65537, 'x')}; });
    server.route("GET", "/lying", [](const auto&) {
        support::FakeReply reply{200, std::string(70000, 'x')};
        // The server has 70000 bytes to send, more than the cap, but announces 10. The announced
        // length ends the body, so the cap is not reached and the request succeeds.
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
    // A redirect counts as a successful send: the caller gets the 302 itself, with body_read false
    // to tell an unread body from an empty one.
    auto reply = client->send(get(server, "/moved"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    EXPECT_FALSE(reply->body_read);
    EXPECT_EQ(server.count("GET", "/exact"), 0u);
}

// The error kind shows how far a request got. Bad header values and plain http are InvalidRequest,
// refused by the client itself, while an unknown certificate is Transport, because it comes to
// light in the TLS handshake.
TEST(HttpClient, RefusesHeaderInjectionPlainHttpAndUnknownCertificates) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    auto request = get(server, "/x");
    request.headers.push_back({"X-Test", base::SecureString("a\r\nInjected: 1")});
    EXPECT_EQ(client->send(request).error().kind, HttpErrorKind::InvalidRequest);
    auto nul = get(server, "/x");
    // The explicit length 3 keeps the NUL and the b; built from the bare literal, the view would
    // end after the a.
    nul.headers.push_back({"X-Test", base::SecureString(std::string_view("a\0b", 3))});
    EXPECT_EQ(client->send(nul).error().kind, HttpErrorKind::InvalidRequest);
    HttpRequest plain;
    plain.url = base::SecureString("http://127.0.0.1:1/");
    // A connection attempt that failed would be Transport, so InvalidRequest shows that the scheme
    // was refused first.
    EXPECT_EQ(client->send(plain).error().kind, HttpErrorKind::InvalidRequest);
    auto untrusted = *HttpClient::create({});  // system roots do not know the test CA
    EXPECT_EQ(untrusted->send(get(server, "/x")).error().kind, HttpErrorKind::Transport);
    // Holds for the certificate case too: the handshake fails before an HTTP request is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HangingServerTimesOut) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    server.set_hang(true);
    auto started = std::chrono::steady_clock::now();
    // The limit from client_for is 1500 ms. TimedOut is a kind of its own, so callers can tell a
    // silent server from a broken connection.
    EXPECT_EQ(client->send(get(server, "/x")).error().kind, HttpErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    server.set_hang(false);
}

// Every status outside 100-599 (and a status line that is not one) is a failure, never a
// reply the caller could take for the server's answer.
TEST(HttpClient, UnreadableStatusIsATransportFailure) {
    support::FakeHttpsServer server;
    auto client = client_for(server);
    // 99 and 600 are the nearest values outside the range, and 1000 has four digits where a status
    // line has three.
    for (int status : {0, 7, 99, 600, 999, 1000}) {
        server.script("GET", "/odd", {support::FakeReply{status, "body"}});
        auto reply = client->send(get(server, "/odd"));
        // The streamed text is evaluated when the assertion fails, which is when reply holds a
        // value, so reading reply->status there is valid.
        ASSERT_FALSE(reply) << status << " read as a reply with status " << reply->status;
        EXPECT_EQ(reply.error().kind, HttpErrorKind::Transport) << status;
    }
    // 599 is the upper edge and still a reply, which shows that the refusals above come from the
    // number and not from the route.
    server.script("GET", "/odd", {support::FakeReply{599, "body"}});
    EXPECT_EQ(client->send(get(server, "/odd"))->status, 599);
}

// Two replies arrive on a proxied connection: the proxy's answer to CONNECT and then the server's
// own. The client must report the second one. The server answers 201 because proxies commonly
// accept a tunnel with 200, so a mix-up would show.
TEST(HttpClient, ThroughAConnectProxyTheServersReplyIsTheOneReadAndTlsIsChecked) {
    support::FakeHttpsServer server;
    support::ConnectProxy proxy;
    server.route("GET", "/ok", [](const auto&) { return support::FakeReply{201, "through"}; });
    server.route("POST", "/ok", [](const auto& r) { return support::FakeReply{200, r.body}; });
    auto client = client_for(server, ProxySettings{proxy.url(), ""});
    auto reply = client->send(get(server, "/ok"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()), "through");
    auto post = get(server, "/ok");
    post.method = "POST";
    post.body = base::SecureString("sent");
    auto posted = client->send(post);
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->body.size(), 4u);
    std::string authority = fmt::format("127.0.0.1:{}", server.port());
    // Two entries for two requests: the second send opened its own tunnel. The log holds host and
    // port, the form in which CONNECT names its target.
    EXPECT_EQ(proxy.tunnels(), (std::vector<std::string>{authority, authority}));
    EXPECT_TRUE(proxy.refused().empty());

    // A proxy that sends the tunnel elsewhere (a server with another certificate) is caught
    // by the server's own certificate check.
    support::FakeHttpsServer elsewhere;
    proxy.redirect_tunnels_to(elsewhere.port());
    // The client trusts the CA of the first server, so the handshake with the other one fails and
    // its request log stays empty.
    EXPECT_EQ(client->send(get(server, "/ok")).error().kind, HttpErrorKind::Transport);
    EXPECT_TRUE(elsewhere.requests().empty());
    // Still 1, from the first GET: the redirected request did not slip through over an earlier
    // connection.
    EXPECT_EQ(server.count("GET", "/ok"), 1u);
}

TEST(HttpClient, NoProxyHostsAreReachedDirectly) {
    support::FakeHttpsServer server;
    support::ConnectProxy proxy;
    // An exact address, the wildcard, and a list with a blank after the comma, where the second
    // entry is the one that matches.
    for (std::string exceptions : {"127.0.0.1", "*", "example.org, 127.0.0.1"}) {
        auto client = client_for(server, ProxySettings{proxy.url(), exceptions});
        auto reply = client->send(get(server, "/x"));
        ASSERT_TRUE(reply) << exceptions << ": " << reply.error().message;
        // No route was registered, so 404 is the server's own answer and proves that the request
        // arrived.
        EXPECT_EQ(reply->status, 404);
    }
    EXPECT_TRUE(proxy.tunnels().empty());
}

TEST(HttpClient, ProxySettingsComeFromTheEnvironmentOnce) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        ProxySettings expected;
    };
    const Case cases[] = {
        {{}, {"", ""}},
        {{{"https_proxy", "http://a:1"}}, {"http://a:1", ""}},
        {{{"HTTPS_PROXY", "http://b:2"}}, {"http://b:2", ""}},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, {"http://a:1", ""}},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:2"}}, {"http://b:2", ""}},
        {{{"https_proxy", "http://a:1"}, {"no_proxy", "x.example"}, {"NO_PROXY", "y.example"}}, {"http://a:1", "x.example"}},
        {{{"NO_PROXY", "y.example"}}, {"", "y.example"}},
        {{{"http_proxy", "http://c:3"}, {"all_proxy", "http://d:4"}}, {"", ""}},  // not for https
    };
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "http_proxy", "all_proxy"};
    for (const auto& c : cases) {
        // Clearing the six names first keeps values from the machine or from the previous case out
        // of this one.
        for (const char* name : names) ::unsetenv(name);
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        ProxySettings got = proxy_from_environment();
        EXPECT_EQ(got.https_proxy, c.expected.https_proxy);
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
    }
    // A client made while a proxy is set keeps using it after the variable is gone.
    support::FakeHttpsServer server;
    support::ConnectProxy proxy;
    // The last case leaves http_proxy and all_proxy set, so the names are cleared again before the
    // client tests.
    for (const char* name : names) ::unsetenv(name);
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    // std::nullopt makes creation read the environment. The variable is removed before the request
    // is sent, so a tunnel in the log shows that the client kept what it read.
    auto client = client_for(server, std::nullopt);
    ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(client->send(get(server, "/x")));
    EXPECT_EQ(proxy.tunnels().size(), 1u);
    // And one made without a proxy never reads a later one.
    auto direct = client_for(server, std::nullopt);
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    // The variable now names port 1, where no proxy was started; a client that read it at this
    // point would fail to connect.
    EXPECT_TRUE(direct->send(get(server, "/x")));
    ::unsetenv("https_proxy");
}

// no_proxy as users write it: each form names its hosts and only those.
TEST(NoProxy, EachFormMatchesTheHostsItNames) {
    struct Case {
        const char* no_proxy;
        const char* host;
        std::uint16_t port;
        bool direct;
    };
    const Case cases[] = {
        {"*", "anything.example", 443, true},
        {"example.com", "example.com", 443, true},
        {"example.com", "api.example.com", 443, true},
        {"example.com", "deep.api.example.com", 8443, true},
        {"example.com", "notexample.com", 443, false},
        {"example.com", "example.com.evil", 443, false},
        {".example.com", "example.com", 443, false},
        {".example.com", "api.example.com", 443, true},
        {"*.example.com", "example.com", 443, false},
        {"*.example.com", "deep.api.example.com", 443, true},
        {"*.example.com", "notexample.com", 443, false},
        {" EXAMPLE.com. , other.org", "Api.Example.COM", 443, true},
        {"localhost:8080", "localhost", 8080, true},
        {"localhost:8080", "localhost", 443, false},
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"127.0.0.1:8080", "127.0.0.1", 8081, false},
        {"127.0.0.1", "127.0.0.1", 1, true},
        {"127.0.0.1", "127.0.0.2", 443, false},
        {"127.0.0.1", "localhost", 443, false},  // a name is not an address
        {"[::1]", "[::1]", 443, true},
        {"[::1]", "[::2]", 443, false},
        {"::1", "[::1]", 443, true},
        {"[::1]:8443", "[::1]", 8443, true},
        {"[::1]:8443", "[::1]", 443, false},
        {"::1/128", "[::1]", 443, true},
        {"::1/128", "[::2]", 443, false},
        {"fd00::/8", "[fd12:3456::1]", 443, true},
        {"fd00::/8", "[fe80::1]", 443, false},
        {"10.0.0.0/8", "10.200.3.4", 443, true},
        {"10.0.0.0/8", "11.0.0.1", 443, false},
        {"192.168.1.0/24", "192.168.1.77", 443, true},
        {"192.168.1.0/24", "192.168.2.1", 443, false},
        {"0.0.0.0/0", "203.0.113.9", 443, true},
        {"0.0.0.0/0", "[::1]", 443, false},
        {"", "example.com", 443, false},
        {" , ,", "example.com", 443, false},
        {"example.com:http", "example.com", 443, false},  // not a port: ignored
        {"10.0.0.0/33", "10.0.0.1", 443, false},          // not a network: ignored
        {"*example.com", "example.com", 443, false},      // not a form we read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoProxyList::parse(c.no_proxy).bypasses(c.host, c.port), c.direct)
            << '"' << c.no_proxy << "\" for " << c.host << ':' << c.port;
    }

    using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;
    // The host ends at the first slash, so the colon and the @ in the query are not taken for a
    // port or a user name. The host comes back in lower case, with 443 filled in.
    EXPECT_EQ(url_host_and_port("https://Example.COM/x?token=a:b@c"), HostPort({"example.com", 443}));
    EXPECT_EQ(url_host_and_port("https://user:pw@host:8443/"), HostPort({"host", 8443}));
    // Colons inside the brackets belong to the address; the port follows the closing bracket. The
    // brackets stay in the result, as in the hosts of the table above.
    EXPECT_EQ(url_host_and_port("https://[::1]:8443/x"), HostPort({"[::1]", 8443}));
    EXPECT_EQ(url_host_and_port("https://[::1]"), HostPort({"[::1]", 443}));
    // Port 0 cannot be connected to, so the whole URL yields nothing instead of falling back to
    // 443.
    EXPECT_EQ(url_host_and_port("https://host:0/"), std::nullopt);
}

// The same forms through a real CONNECT proxy: a request goes straight to the server exactly
// when its host (and port) is named, and through the tunnel otherwise. The proxy hands every
// tunnel to the server, so both ways reach it and only the proxy's log tells them apart.
TEST(HttpClient, NoProxyFormsDecideWhichRequestsTunnel) {
    support::FakeHttpsServer server;
    support::ConnectProxy proxy;
    proxy.redirect_tunnels_to(server.port());
    server.route("GET", "/x", [](const auto&) { return support::FakeReply{200, "ok"}; });
    const std::string port = std::to_string(server.port());
    // A valid port that differs from the server's: 40000 gives 40001, and 65535 gives 1 because
    // 65536 would not fit.
    const std::string other_port = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
    struct Case {
        std::string no_proxy;
        std::string host;
        bool direct;
    };
    // Names under localhost are reserved for loopback, so the cases need no public DNS records.
    const Case cases[] = {
        {"localhost:" + port, "localhost", true},
        {"localhost:" + other_port, "localhost", false},
        {"127.0.0.1:" + port, "127.0.0.1", true},
        {"127.0.0.1:" + other_port, "127.0.0.1", false},
        {"example.localhost", "example.localhost", true},
        {"example.localhost", "api.example.localhost", true},
        {"example.localhost", "notexample.localhost", false},
        {".example.localhost", "deep.api.example.localhost", true},
        {".example.localhost", "example.localhost", false},
        {"*.example.localhost", "api.example.localhost", true},
        {"*.example.localhost", "example.localhost", false},
        {"*.example.localhost", "other.localhost", false},
        {"[::1]", "[::1]", true},
        {"[::1]", "127.0.0.1", false},
        {"::1/128", "[::1]", true},
        {"::1/128", "localhost", false},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "[::1]", false},
        {"*", "other.localhost", true},
    };
    for (const auto& c : cases) {
        // The exceptions are fixed when a client is created, so each case builds its own.
        HttpClientOptions options;
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::seconds(5);
        options.total_timeout = std::chrono::seconds(10);
        options.proxy = ProxySettings{proxy.url(), c.no_proxy};
        auto client = *HttpClient::create(options);
        // The proxy and its log are shared by the cases, so a tunnel is recognised by the log
        // growing during this request.
        std::size_t tunnels_before = proxy.tunnels().size();
        HttpRequest request;
        request.url = base::SecureString(fmt::format("https://{}:{}/x", c.host, port));
        auto reply = client->send(request);
        bool tunnelled = proxy.tunnels().size() > tunnels_before;
        EXPECT_EQ(!tunnelled, c.direct) << '"' << c.no_proxy << "\" for " << c.host;
        if (tunnelled) {
            // CONNECT carries the host as the URL wrote it, although the proxy then connects to
            // the server's own port on its side.
            EXPECT_EQ(proxy.tunnels().back(), fmt::format("{}:{}", c.host, port));
        }
        // The server listens on 127.0.0.1 only: a direct request to [::1] finds nobody.
        if (c.host != "[::1]" || tunnelled) {
            // For a direct [::1] request the missing tunnel is the whole proof; its reply is left
            // unchecked.
            ASSERT_TRUE(reply) << '"' << c.no_proxy << "\" for " << c.host << ": " << reply.error().message;
            EXPECT_EQ(reply->status, 200);
        }
    }
    EXPECT_TRUE(proxy.refused().empty());
}

// A request whose operation is given up ends at once, even while the server is silent.
TEST(HttpClient, AbandonedRequestEndsWhileTheServerIsSilent) {
    support::FakeHttpsServer server;
    HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.total_timeout = std::chrono::seconds(60);
    auto client = *HttpClient::create(options);
    server.set_hang(true);
    // The flag is shared between the request and the thread below, which sets it while send is
    // still running; it is atomic because two threads use it at once.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    auto request = get(server, "/slow");
    request.abandon = abandon;
    auto started = std::chrono::steady_clock::now();
    // Waits until the server has logged the request, so the flag is raised while send is waiting
    // for an answer and not before it has started.
    std::thread giving_up([&] {
        while (server.count("GET", "/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        abandon->store(true);
    });
    auto reply = client->send(request);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    giving_up.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Transport);
    // Transport covers other failures too, so the message is what tells an abandoned request from
    // a broken connection.
    EXPECT_EQ(reply.error().message, "the request was abandoned");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // the time-out is 60 s
    server.set_hang(false);
}
