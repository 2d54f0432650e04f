/*
 * Checks the proxy that carries a page's request to the control plane and returns the status and
 * body as one JSON text. The rule tests call the validators, the request builder and the reply
 * writer without a network. The server tests send real requests to a fake HTTPS server, then
 * compare what its log recorded with what was given. Input that breaks a rule ends in
 * ConfigurationInvalid before anything is sent, while a failed exchange or an unusable body ends
 * in ControlPlaneUnavailable. The memory test runs the proxy in a child process.
 */
#include "support/fake_control_plane.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/text.hpp"
#include "zorva/control_plane/proxy.hpp"

#include <gtest/gtest.h>

using namespace control_plane;
using auth::AuthError;

namespace {

// This is 16777216 bytes, the largest body accepted in either direction; tests add one byte to
// step over it.
constexpr std::size_t k16MiB = std::size_t{16} << 20;

// The client is pointed at the fake server's own CA file so that it can verify the server's
// certificate. The result is dereferenced unchecked, so creation has to succeed.
std::shared_ptr<net::HttpClient> proxy_client_for(const support::FakeHttpsServer& server) {
    net::HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.proxy = net::ProxySettings{};
    return *net::HttpClient::create(options);
}

}  // namespace

TEST(ProxyRules, RoutesAndMethods) {
    struct Case {
        std::string route;
        bool ok;
    };
    // A route starts with exactly one slash, because a second one would make the next part read as
    // a host. The length limit counts that slash: 1 + 2047 = 2048 characters pass, and 2049 do
    // not.
    const Case routes[] = {
        {"/", true},
        {"", false},
        {"api/x", false},
        {"//evil.example/x", false},
        {"/api/plans?x=1", true},
        {"/" + std::string(2047, 'a'), true},
        {"/" + std::string(2048, 'a'), false},
    };
    for (const Case& c : routes) EXPECT_EQ(is_valid_route(c.route), c.ok) << c.route.size() << " " << c.route.substr(0, 20);
    for (std::string_view method : {"GET", "POST"}) EXPECT_TRUE(is_valid_method(method));
    // Methods are compared exactly, so lowercase letters or a trailing space are enough for a
    // refusal.
    for (std::string_view method : {"get", "Post", "PUT", "DELETE", "GET ", ""}) EXPECT_FALSE(is_valid_method(method));
}

TEST(ProxyRules, HeaderForwardingTable) {
    // Lookup ignores case and yields the lowercase name to send. No value means that the header is
    // dropped.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"Accept", "accept"},
        {"TRACEPARENT", "traceparent"},
        {"Content-Type", "content-type"},
        {"Authorization", "authorization"},
        {"Idempotency-Key", "idempotency-key"},
        {"X-Vorlan-Company-Id", "x-vorlan-company-id"},
        {"cookie", std::nullopt},
        {"Origin", std::nullopt},
        {"X-Forwarded-For", std::nullopt},
        {"host", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(forwarded_header_name(name), expected) << name;

    // The cookie and the nameless pair are dropped without failing the request, and the slashes
    // that end the base collapse into the one that starts the route.
    ControlRequest request{"POST", "/x", {{"Authorization", "Bearer t"}, {"Cookie", "a=b"}, {"", "v"}}, "{}"};
    auto built = build_control_request("https://cp.example///", request);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->url.view(), "https://cp.example/x");
    ASSERT_EQ(built->headers.size(), 1u);
    EXPECT_EQ(built->headers[0].name, "authorization");
    EXPECT_EQ(built->headers[0].value.view(), "Bearer t");
}

TEST(ProxyRules, RefusedBeforeSending) {
    // Only ConfigurationInvalid counts as refused, so a build that failed for some other reason
    // would not pass as one.
    auto refused = [](ControlRequest request) {
        auto built = build_control_request("https://cp.example", request);
        return !built && built.error() == AuthError::ConfigurationInvalid;
    };
    EXPECT_TRUE(refused({"PUT", "/x", {}, std::nullopt}));
    EXPECT_TRUE(refused({"GET", "x", {}, std::nullopt}));
    // Header bytes that would end a header line, in forwarded and dropped pairs alike.
    EXPECT_TRUE(refused({"GET", "/x", {{"authorization", "Bearer t\r\nX-Injected: 1"}}, std::nullopt}));
    // The explicit length keeps the NUL inside the view; built from the bare literal, the view
    // would stop after the first letter.
    EXPECT_TRUE(refused({"GET", "/x", {{"accept", std::string_view("a\0b", 3)}}, std::nullopt}));
    EXPECT_TRUE(refused({"GET", "/x", {{"cookie\n", "v"}}, std::nullopt}));
    std::string at_limit(k16MiB, 'b');
    std::string over_limit(k16MiB + 1, 'b');
    EXPECT_FALSE(refused({"POST", "/x", {}, at_limit}));
    EXPECT_TRUE(refused({"POST", "/x", {}, over_limit}));
}

TEST(ProxyRules, ReplyTextMatchesTheJsonWriterAndRefusesBrokenUtf8) {
    // Bodies that cross the eight-byte steps at every offset, with escapes and multi-byte text.
    std::string mixed = "plain ascii \"quoted\" back\\slash \x01\x1f\t\n caf\u00e9 \U0001F600 \x7f end";
    // The cut is a byte position, and cut % 9 inserts zero to eight letters there. At cut 10 one x
    // goes in, moving the rest of the text by one byte against the eight-byte steps.
    for (std::size_t cut = 0; cut <= mixed.size(); ++cut) {
        std::string body = mixed.substr(0, cut) + std::string(cut % 9, 'x') + mixed.substr(cut);
        // A cut inside a multi-byte character splits it once letters are inserted. Such bodies are
        // skipped, since they have no valid JSON form to compare with.
        if (!base::is_valid_utf8(body)) continue;
        // The expected text comes from the general JSON writer, so the reply must match it byte
        // for byte, including member order and the choice of escapes.
        std::string expected = base::json::write(base::json::object({{"status", 404}, {"body", body}}));
        EXPECT_EQ(control_request_reply(404, body), expected) << cut;
    }
    // The bad byte follows eight good ones, so it is met only after a full step of plain ASCII.
    // The next case ends in the middle of a two-byte character.
    EXPECT_FALSE(control_request_reply(200, "12345678\xff"));
    EXPECT_FALSE(control_request_reply(200, "caf\xc3"));
    // The literal is split because a hex escape takes in all the hex digits that follow, and the
    // letters a to f would otherwise join it.
    EXPECT_FALSE(control_request_reply(200, std::string_view("\xed\xa0\x80" "abcdefgh")));  // a surrogate
}

class ProxyOnServer : public ::testing::Test {
protected:
    // An empty base stands for the fake server's origin.
    base::Result<std::string, AuthError> send(ControlRequest request, std::string base = "") {
        return control_request(*client, base.empty() ? server.origin() : base, request);
    }
    // The server must be declared first: members are built in order, and both the fake control
    // plane and the client's CA file depend on it.
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    std::shared_ptr<net::HttpClient> client = proxy_client_for(server);
};

TEST_F(ProxyOnServer, ForwardsOnlyTheListedHeadersUnderLowercaseNames) {
    auto reply = send({"POST",
                       "/echo?page=2",
                       {{"Authorization", "Bearer tok"},
                        {"X-VORLAN-COMPANY-ID", "acme"},
                        {"Content-Type", "application/json"},
                        {"Cookie", "session=1"},
                        {"Origin", "https://evil.example"}},
                       R"({"a":1})"},
                      server.origin() + "/");
    ASSERT_TRUE(reply) << auth::identifier(reply.error());
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/echo?page=2");
    EXPECT_EQ(log[0].body, R"({"a":1})");
    EXPECT_EQ(log[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(log[0].header("x-vorlan-company-id"), "acme");
    EXPECT_FALSE(log[0].has_header("cookie"));
    EXPECT_FALSE(log[0].has_header("origin"));
    EXPECT_FALSE(log[0].has_header("traceparent"));  // nothing of the proxy's own
    auto parsed = base::json::parse(*reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("status")->as_u64(), 200u);
    EXPECT_TRUE(parsed->find("body")->is_string());
}

TEST_F(ProxyOnServer, HeaderWithLineBreakNeverReachesTheServer) {
    // The error kind and the empty log together show that the request was stopped before sending;
    // a failed exchange would give ControlPlaneUnavailable.
    auto reply = send({"GET", "/echo", {{"authorization", "Bearer t\r\nX-Injected: yes"}}, std::nullopt});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AuthError::ConfigurationInvalid);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyOnServer, StatusesComeBackAsRepliesAndBadBodiesAreUnavailable) {
    // A 404 is a successful result here. Its JSON body is carried as a string, hence the escaped
    // quotes in the expected reply.
    server.script("GET", "/missing", {support::FakeReply{404, R"({"ok":false,"code":"not_found"})"}});
    EXPECT_EQ(*send({"GET", "/missing", {}, std::nullopt}),
              R"({"status":404,"body":"{\"ok\":false,\"code\":\"not_found\"}"})");
    server.script("GET", "/binary", {support::FakeReply{200, "\xff\xfe"}});
    EXPECT_EQ(send({"GET", "/binary", {}, std::nullopt}).error(), AuthError::ControlPlaneUnavailable);
    // A body one byte over the limit fails even with status 500, so the status is not passed on
    // without its body.
    cp.sized_body(k16MiB + 1, 500);
    EXPECT_EQ(send({"GET", "/sized", {}, std::nullopt}).error(), AuthError::ControlPlaneUnavailable);
    cp.sized_body(k16MiB + 1);
    EXPECT_EQ(send({"GET", "/sized", {}, std::nullopt}).error(), AuthError::ControlPlaneUnavailable);
    EXPECT_EQ(send({"GET", "/x", {}, std::nullopt}, "https://127.0.0.1:1").error(), AuthError::ControlPlaneUnavailable);
}

TEST_F(ProxyOnServer, RequestBodyOfSixteenMiBIsSent) {
    std::string body(k16MiB, 'b');
    auto reply = send({"POST", "/echo", {}, body});
    ASSERT_TRUE(reply);
    // The echoed JSON is itself a string inside the reply, so the quotes around bodyBytes appear
    // with backslashes.
    EXPECT_NE(reply->find(R"(\"bodyBytes\":16777216)"), std::string::npos);
}

TEST_F(ProxyOnServer, SixteenMiBResponsePeakMemoryStaysBelowThreeTimesTheBody) {
    cp.sized_body(k16MiB);
    base::ProcessSpec spec;
    spec.program = ZORVA_PROXY_MEMORY_CHILD;
    spec.args = {server.origin(), server.ca_file(), "/sized"};
    // Freed blocks go straight back under the address sanitizer too, so that the figure is the
    // proxy's own working set and not the sanitizer's quarantine.
    spec.env_set = {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}};
    spec.timeout = std::chrono::seconds(60);
    auto run = base::run_process(spec);
    // The exit status is checked before the output is parsed. The child returns 2 for a wrong
    // argument count and 3 when it cannot create a client, and prints no report in either case.
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->success()) << run->err;
    auto report = base::json::parse(run->out);
    ASSERT_TRUE(report) << run->out;
    ASSERT_TRUE(report->find("ok")->as_bool()) << run->out;
    // The empty wrapper is 24 bytes, so the reply is 16777216 + 24 = 16777240 bytes. This holds
    // only while the sized body contains nothing that JSON must escape.
    EXPECT_EQ(*report->find("replyBytes")->as_u64(), k16MiB + std::string_view(R"({"status":200,"body":""})").size());
    // The child takes its baseline after a warm-up request, so the difference leaves out one-time
    // TLS setup. The bound is 3 * 16 MiB, or 49152 KiB of growth.
    auto grown_kib = *report->find("peakKiB")->as_i64() - *report->find("baselineKiB")->as_i64();
    EXPECT_LT(grown_kib * 1024, static_cast<std::int64_t>(3 * k16MiB)) << run->out;
    std::printf("proxy 16 MiB reply: peak grew by %lld KiB (%.2f x body)\n", static_cast<long long>(grown_kib),
                static_cast<double>(grown_kib * 1024) / static_cast<double>(k16MiB));
}

// What arrives is what the page gave: the method whatever the body, no content type of the
// client's own, and a POST without a body declaring an empty one.
TEST_F(ProxyOnServer, MethodHeadersAndBodyArriveAsGiven) {
    for (std::string method : {"GET", "POST"})
        server.route(method, "/log", [](const support::FakeRequest&) { return support::FakeReply{200, "{}"}; });
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        std::optional<std::string> content_length;  // none: no such header
        std::optional<std::string> content_type;
    };
    // An absent body and an empty one differ for GET: the first sends no content-length, the
    // second sends 0. For POST both send 0.
    const Case cases[] = {
        {"GET", std::nullopt, {}, std::nullopt, std::nullopt},
        {"GET", "", {}, "0", std::nullopt},
        {"GET", "x=1", {}, "3", std::nullopt},
        {"GET", "x=1", {{"Content-Type", "text/plain"}}, "3", "text/plain"},
        {"POST", std::nullopt, {}, "0", std::nullopt},
        {"POST", "", {}, "0", std::nullopt},
        {"POST", "a=1&b=2", {}, "7", std::nullopt},
        {"POST", R"({"a":1})", {{"content-type", "application/json"}}, "7", "application/json"},
        {"POST", std::string(70000, 'z'), {}, "70000", std::nullopt},  // no Expect round trip either
    };
    for (const auto& c : cases) {
        std::string label = c.method + " " + (c.body ? std::to_string(c.body->size()) : "null");
        // The server's log grows across the cases, so each one checks that exactly one entry was
        // added and then reads the last.
        auto before = server.requests().size();
        ControlRequest request{c.method, "/log", c.headers, std::nullopt};
        // The body is set only when the case has one, which keeps the absent and the empty body
        // distinct.
        if (c.body) request.body = *c.body;
        auto reply = send(request);
        ASSERT_TRUE(reply) << label;
        auto log = server.requests();
        ASSERT_EQ(log.size(), before + 1) << label;
        const auto& got = log.back();
        EXPECT_EQ(got.method, c.method) << label;
        EXPECT_EQ(got.body, c.body.value_or("")) << label;
        EXPECT_EQ(got.has_header("content-length"), c.content_length.has_value()) << label;
        if (c.content_length) {
            EXPECT_EQ(got.header("content-length"), *c.content_length) << label;
        }
        EXPECT_EQ(got.has_header("content-type"), c.content_type.has_value()) << label;
        if (c.content_type) {
            EXPECT_EQ(got.header("content-type"), *c.content_type) << label;
        }
        EXPECT_FALSE(got.has_header("expect")) << label;
        EXPECT_FALSE(got.has_header("transfer-encoding")) << label;
        // Host and content-length belong to the transport and are left out of the count. The rest
        // must equal the number given, so an added accept or user-agent header would make it one
        // too many.
        std::size_t named = 0;
        for (const auto& [name, value] : got.headers)
            if (name != "host" && name != "content-length") ++named;
        EXPECT_EQ(named, c.headers.size()) << label << ": a header of the client's own was added";
    }
}
