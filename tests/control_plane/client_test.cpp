/*
 * Checks how control plane requests are built and how replies become results or typed errors. The
 * first tests feed statuses and bodies straight into the refusal classifier and its message table,
 * and check address, trace header and identifier rules without a network. The fixture tests then
 * send real HTTPS requests to a local fake server whose replies are scripted per route, and
 * afterwards read its request log to see what was sent. Scripted replies are used up in order, so
 * the order of calls within a test decides which reply each one gets.
 */
#include "support/fake_control_plane.hpp"
#include "zorva/control_plane/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

using namespace control_plane;
using Kind = ControlPlaneError::Kind;

namespace {

// The span only borrows the text, which must outlive its use.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keeps an absent body apart from an empty one: nullopt means that no body could be had at all.
ControlPlaneError classify(std::uint16_t status, std::optional<std::string_view> body, RefusalMessageTable& table) {
    if (!body) return github_refusal_message(status, std::nullopt, table);
    return github_refusal_message(status, bytes(*body), table);
}

// The client gets the fake server's CA file, without which its certificate could not be verified.
// The time limits are generous so that a slow machine does not fail tests that are not about
// timing.
std::shared_ptr<net::HttpClient> client_for(const support::FakeHttpsServer& server) {
    net::HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(20);
    return *net::HttpClient::create(options);
}

}  // namespace

TEST(Refusals, StatusCodeAndMessageClassification) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string_view> body;
        Kind kind;
        std::string_view message;
    };
    // The status and code decide together. A 401 is a refusal only for "github_relogin"; a 403
    // also needs a known access code or, for "plan_limit", a message, while "forbidden" stays
    // unauthorized despite its text. Other statuses need "ok" to be the boolean false, a
    // lower-case code and a usable message, or they count as unavailable. Unknown extra keys are
    // tolerated, but a repeated key spoils the whole body.
    const Case cases[] = {
        {401, R"({"ok":false,"code":"github_relogin"})", Kind::Refused, kGithubReloginText},
        {401, R"({"ok":false,"code":"github_relogin","message":"  Log in to GitHub again.  "})", Kind::Refused,
         "Log in to GitHub again."},
        {401, R"({"ok":false,"code":"token_expired","message":"Expired."})", Kind::Unauthorized, ""},
        {401, std::nullopt, Kind::Unauthorized, ""},
        {403, std::nullopt, Kind::Unauthorized, ""},
        {403, R"({"ok":false,"code":"forbidden","message":"No entry."})", Kind::Unauthorized, ""},
        {403, R"({"ok":false,"code":"repository_access_denied","message":""})", Kind::Refused,
         kGithubRepositoryAccessText},
        {403, R"({"ok":false,"code":"installation_access_denied"})", Kind::Refused, kGithubRepositoryAccessText},
        {403, R"({"ok":false,"code":"plan_limit","message":"Upgrade your plan."})", Kind::Refused,
         "Upgrade your plan."},
        {403, R"({"ok":false,"code":"plan_limit"})", Kind::Unauthorized, ""},
        {500, R"({"ok":false,"code":"maintenance","message":"Back soon."})", Kind::Refused, "Back soon."},
        {500, R"({"ok":true,"code":"maintenance","message":"Back soon."})", Kind::Unavailable, ""},
        {500, R"({"ok":false,"code":"Maintenance","message":"Back soon."})", Kind::Unavailable, ""},
        {500, R"({"ok":false,"code":"maintenance"})", Kind::Unavailable, ""},
        {500, R"({"ok":false,"code":"maintenance","message":null})", Kind::Unavailable, ""},
        {500, R"({"ok":false,"code":"maintenance","message":"x","message":"y"})", Kind::Unavailable, ""},
        {500, R"({"ok":"false","code":"maintenance","message":"x"})", Kind::Unavailable, ""},
        {500, R"({"ok":false,"code":"","message":"x"})", Kind::Unavailable, ""},
        {502, "<html>bad gateway</html>", Kind::Unavailable, ""},
        {404, R"({"ok":false,"code":"not_found","message":"Gone.","extra":[1]})", Kind::Refused, "Gone."},
    };
    // One table serves the whole list, so texts accepted by earlier cases are still stored when
    // later ones run.
    RefusalMessageTable table;
    for (const Case& c : cases) {
        ControlPlaneError got = classify(c.status, c.body, table);
        EXPECT_EQ(got.kind, c.kind) << c.status << " " << c.body.value_or("(none)");
        EXPECT_EQ(got.message, c.message) << c.status << " " << c.body.value_or("(none)");
    }
}

TEST(Refusals, CodeOfSixtyFourCharactersCountsSixtyFiveDoesNot) {
    RefusalMessageTable table;
    // Doubled braces are literal braces to fmt; only the single pair takes the code.
    std::string ok = fmt::format(R"({{"ok":false,"code":"{}","message":"m"}})", std::string(64, 'a'));
    std::string long_code = fmt::format(R"({{"ok":false,"code":"{}","message":"m"}})", std::string(65, 'a'));
    EXPECT_EQ(classify(500, ok, table).kind, Kind::Refused);
    EXPECT_EQ(classify(500, long_code, table).kind, Kind::Unavailable);
}

TEST(Refusals, MessageAcceptanceRules) {
    RefusalMessageTable table;
    // Control characters inside the text reject it, and U+0085 counts as one. The third text
    // consists only of Unicode spaces, so nothing is left after trimming.
    EXPECT_FALSE(table.accept("has\ta tab"));
    EXPECT_FALSE(table.accept("next line \u0085 inside"));
    EXPECT_FALSE(table.accept(" \u3000 \u00a0"));
    // Characters above U+FFFF count two UTF-16 units.
    std::string at_limit, over_limit;
    // Each emoji takes two UTF-16 units, so 2048 of them reach exactly 4096, the same limit that
    // 4096 ASCII letters reach below. Their UTF-8 form is 8192 bytes long, so a byte count would
    // wrongly refuse them.
    for (int i = 0; i < 2048; ++i) at_limit += "\U0001F600";
    over_limit = at_limit + "a";
    EXPECT_TRUE(table.accept(at_limit));
    EXPECT_FALSE(table.accept(over_limit));
    EXPECT_TRUE(table.accept(std::string(4096, 'a')));
    EXPECT_FALSE(table.accept(std::string(4097, 'a')));
    // The same text is stored once and comes back as the very same storage.
    auto first = table.accept("  Same text ");
    auto second = table.accept("Same text");
    ASSERT_TRUE(first && second);
    // Comparing the pointers, not the text, proves that the trimmed form was looked up and the
    // stored copy reused.
    EXPECT_EQ(first->data(), second->data());
}

TEST(Refusals, TableHoldsSixtyFourTextsAndKeepsThem) {
    RefusalMessageTable table;
    // Numbers 0 to 63 fill the 64 places. A new text is then turned away, while one already stored
    // is still accepted because it needs no new place.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(table.accept(fmt::format("Message {}.", i))) << i;
    EXPECT_FALSE(table.accept("Message 64."));
    EXPECT_TRUE(table.accept("Message 7."));
    EXPECT_EQ(table.size(), 64u);
    // A refusal whose message does not fit keeps its classification without the text.
    EXPECT_EQ(classify(403, R"({"ok":false,"code":"repository_access_denied","message":"New."})", table).message,
              kGithubRepositoryAccessText);
    // This code has no fixed text to fall back on, so losing the message turns the refusal into
    // unavailable.
    EXPECT_EQ(classify(500, R"({"ok":false,"code":"x","message":"New."})", table).kind, Kind::Unavailable);
}

TEST(Refusals, FailedTableDropsMessagesWithoutFailing) {
    RefusalMessageTable table;
    // A failed table refuses new texts, but the classification goes on: the relogin refusal keeps
    // its kind and uses the built-in text.
    table.poison_for_test();
    EXPECT_FALSE(table.accept("Anything."));
    EXPECT_EQ(classify(401, R"({"ok":false,"code":"github_relogin","message":"Custom."})", table).message,
              kGithubReloginText);
}

TEST(Requests, UrlCompositionTraceContextAndIdentifiers) {
    EXPECT_EQ(compose_url("https://id.example/api/vorlan-auth", "/zorva/companies"),
              "https://id.example/api/vorlan-auth/zorva/companies");
    // Every trailing slash of the base is dropped, not just one, so the joined path never has a
    // doubled slash.
    EXPECT_EQ(compose_url("https://id.example/api/vorlan-auth///", "/zorva/companies"),
              "https://id.example/api/vorlan-auth/zorva/companies");

    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        net::HttpRequest request;
        add_traceparent_header(request);
        ASSERT_EQ(request.headers.size(), 1u);
        EXPECT_EQ(request.headers[0].name, "traceparent");
        std::string value(request.headers[0].value.view());
        // The length is 2 for the version, 32 for the trace id, 16 for the parent id, 2 for the
        // flags and 3 dashes, which makes 55. The second dash therefore sits at index 3 + 32 = 35.
        EXPECT_EQ(value.size(), 55u);
        EXPECT_TRUE(value.starts_with("00-") && value.ends_with("-01") && value[35] == '-') << value;
        EXPECT_EQ(value.find_first_not_of("0123456789abcdef-"), std::string::npos) << value;
        seen.insert(value);
    }
    // A set drops duplicates, so 20 entries show that each request got a fresh value.
    EXPECT_EQ(seen.size(), 20u);
    // An all-zero trace id or parent id is invalid in the trace context format, so either one
    // yields no header value.
    std::array<std::uint8_t, 16> zero_trace{};
    std::array<std::uint8_t, 8> parent{1};
    EXPECT_FALSE(format_traceparent(zero_trace, parent));
    // Only the first byte is given and the rest become zero, so the expected text starts with "ab"
    // followed by 30 zeros. The parent id likewise becomes "01" and 14 zeros.
    std::array<std::uint8_t, 16> trace{0xab};
    std::array<std::uint8_t, 8> zero_parent{};
    EXPECT_FALSE(format_traceparent(trace, zero_parent));
    EXPECT_EQ(*format_traceparent(trace, parent), "00-ab000000000000000000000000000000-0100000000000000-01");

    // Letters, digits, dash and underscore are allowed, from 1 to 64 characters. The dot is what
    // rules out the last example.
    EXPECT_TRUE(is_valid_identifier("Acme-01_x"));
    EXPECT_TRUE(is_valid_identifier(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_identifier(std::string(65, 'a')));
    EXPECT_FALSE(is_valid_identifier(""));
    EXPECT_FALSE(is_valid_identifier("acme.io"));
}

// ---- Against the fake control plane -------------------------------------------------------------

class ClientOnServer : public ::testing::Test {
protected:
    // Members are built in declaration order, and the two below use the server in their
    // initializers, so it must come first.
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    std::shared_ptr<net::HttpClient> client = client_for(server);

    // The slash added to the origin exercises the slash handling, and the space in the token shows
    // that it is sent unchanged. The limit is the largest success body the caller will take.
    base::Result<base::SecureBytes, ControlPlaneError> get(std::size_t limit,
                                                           std::optional<std::string_view> company = std::nullopt) {
        return send_control_plane_request(
            *client, build_control_plane_get(server.origin() + "/", "/sized", "tok en", company), limit);
    }
};

TEST_F(ClientOnServer, GetSendsBearerCompanyAndTraceContext) {
    ASSERT_TRUE(get(100, "acme"));
    ASSERT_TRUE(get(100));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/sized");
    EXPECT_EQ(log[0].header("authorization"), "Bearer tok en");
    EXPECT_EQ(log[0].header("x-vorlan-company-id"), "acme");
    // Without a company the header is left out entirely, not sent empty.
    EXPECT_FALSE(log[1].has_header("x-vorlan-company-id"));
    EXPECT_EQ(log[0].header("traceparent").size(), 55u);
    EXPECT_NE(log[0].header("traceparent"), log[1].header("traceparent"));
}

TEST_F(ClientOnServer, SuccessBodyLimitExactToTheByte) {
    // The limit is inclusive: a body of 65536 bytes passes with a limit of 65536 and fails with
    // 65535.
    cp.sized_body(65536);
    auto at_limit = get(65536);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 65536u);
    EXPECT_EQ(get(65535).error(), ControlPlaneError::unavailable());
    // A declared length over the limit is refused before the body is read.
    server.script("GET", "/sized", {support::FakeReply{200, "short", {}, 70000}});
    EXPECT_EQ(get(65536).error(), ControlPlaneError::unavailable());
}

TEST_F(ClientOnServer, ErrorBodyOfEightKibIsReadOneByteMoreIsAbsent) {
    std::string refusal = R"({"ok":false,"code":"maintenance","message":"Back soon."})";
    // Trailing spaces are legal JSON whitespace, so the padded body still parses at exactly the
    // limit. One more space makes it too long; it is then treated as absent, and a 503 without a
    // body is unavailable.
    std::string fits = refusal + std::string(kRefusalBodyLimit - refusal.size(), ' ');
    server.script("GET", "/sized", {support::FakeReply{503, fits}, support::FakeReply{503, fits + " "}});
    auto first = get(100);
    EXPECT_EQ(first.error().kind, Kind::Refused);
    EXPECT_EQ(first.error().message, "Back soon.");
    EXPECT_EQ(get(100).error(), ControlPlaneError::unavailable());
}

TEST_F(ClientOnServer, TransportFailureAndTimeOutAreUnavailable) {
    // Nothing is expected to listen on port 1, so the connection itself fails.
    auto refused_port = send_control_plane_request(
        *client, build_control_plane_get("https://127.0.0.1:1", "/x", "t", std::nullopt), 100);
    EXPECT_EQ(refused_port.error(), ControlPlaneError::unavailable());
    // The 300 ms total limit makes the client give up on the hanging server quickly; the fixture's
    // client would wait 20 seconds.
    net::HttpClientOptions quick;
    quick.ca_file = server.ca_file();
    quick.total_timeout = std::chrono::milliseconds(300);
    auto impatient = *net::HttpClient::create(quick);
    server.set_hang(true);
    auto hung = send_control_plane_request(
        *impatient, build_control_plane_get(server.origin(), "/sized", "t", std::nullopt), 100);
    server.set_hang(false);
    EXPECT_EQ(hung.error(), ControlPlaneError::unavailable());
}

TEST_F(ClientOnServer, DefectPostChecksBeforeAnyRequestAndClassifiesRefusals) {
    std::string origin = server.origin();
    PostCredentials session{origin, "token", "acme"};
    using PK = ControlPlanePostError::Kind;
    // These checks run before anything is sent: the body must be a JSON object, the company at
    // most 64 characters long and the token not blank. The empty request log below confirms it.
    EXPECT_EQ(post_control_plane_json(*client, session, base::json::array({1}), DefectRoute::List).error().kind,
              PK::BodyNotObject);
    std::string long_company(65, 'a');
    EXPECT_EQ(post_control_plane_json(*client, {origin, "token", long_company}, base::json::object({}),
                                      DefectRoute::List)
                  .error()
                  .kind,
              PK::SessionRejected);
    EXPECT_EQ(post_control_plane_json(*client, {origin, "  ", "acme"}, base::json::object({}), DefectRoute::List)
                  .error()
                  .kind,
              PK::SessionRejected);
    EXPECT_TRUE(server.requests().empty());

    server.script("POST", "/defects/get",
                  {support::FakeReply{200, R"({"ok":true})"},
                   support::FakeReply{409, R"({"ok":false,"code":"defect_closed","message":" Closed already. "})"},
                   support::FakeReply{401, R"({"ok":false,"code":"github_relogin"})"},
                   support::FakeReply{401, R"({"ok":false,"code":"token_expired","message":"x"})"},
                   support::FakeReply{500, R"({"ok":false,"code":"defect_closed","message":"   "})"}});
    // From here each call takes the next of the five scripted replies, so the calls cannot be
    // reordered.
    auto ok = post_control_plane_json(*client, session, base::json::object({{"defectId", "d1"}}), DefectRoute::Get);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ok->data()), ok->size()), R"({"ok":true})");
    auto refused = post_control_plane_json(*client, session, base::json::object({}), DefectRoute::Get);
    // Unlike the refusal table, this path returns the server's code and hands the message back
    // with its outer spaces intact.
    EXPECT_EQ(refused.error(), (ControlPlanePostError{PK::Refused, "defect_closed", " Closed already. "}));
    auto relogin = post_control_plane_json(*client, session, base::json::object({}), DefectRoute::Get);
    // The reply had no message, so the built-in text takes its place.
    EXPECT_EQ(relogin.error(), (ControlPlanePostError{PK::Refused, "github_relogin", std::string(kGithubReloginText)}));
    // The same status with another code means the session is no longer good, whatever message
    // comes with it.
    EXPECT_EQ(post_control_plane_json(*client, session, base::json::object({}), DefectRoute::Get).error().kind,
              PK::SessionRejected);
    // A message of spaces only counts as missing, and this code has no built-in text.
    EXPECT_EQ(post_control_plane_json(*client, session, base::json::object({}), DefectRoute::Get).error().kind,
              PK::Unavailable);

    auto log = server.requests();
    // Five entries, one for each scripted reply; the calls rejected up front left no trace.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].body, R"({"defectId":"d1"})");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].header("x-vorlan-company-id"), "acme");
    EXPECT_EQ(log[0].header("authorization"), "Bearer token");
    EXPECT_EQ(log[0].header("traceparent").size(), 55u);
}

TEST_F(ClientOnServer, FakeDefectRoutesAnswerEachScriptedKindAndRunTheHookFirst) {
    std::string origin = server.origin();
    PostCredentials session{origin, "token", "acme"};
    using PK = ControlPlanePostError::Kind;
    using support::DefectAnswer;
    // The first answer uses status 201 to show that success is not limited to 200.
    cp.defect_answers(support::kDefectsResultRoute,
                      {DefectAnswer::ok(R"({"recorded":true})", 201), DefectAnswer::refuse("defect_closed", "Closed."),
                       DefectAnswer::transport_failure(), DefectAnswer::not_json(),
                       DefectAnswer::oversized(kDefectBodyLimit)});
    // The hook writes to this local by reference, so requests to the route must stay within this
    // test.
    std::vector<std::string> seen_by_hook;
    cp.on_request("POST", support::kDefectsResultRoute,
                  [&](const support::FakeRequest& request) { seen_by_hook.push_back(request.body); });
    auto post = [&] { return post_control_plane_json(*client, session, base::json::object({{"n", 1}}), DefectRoute::Result); };
    auto text = [](const base::SecureBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };

    auto ok = post();
    ASSERT_TRUE(ok);
    EXPECT_EQ(text(*ok), R"({"recorded":true})");
    EXPECT_EQ(post().error(), (ControlPlanePostError{PK::Refused, "defect_closed", "Closed."}));
    EXPECT_EQ(post().error().kind, PK::Unavailable);
    auto garbled = post();
    // A success body is returned as raw bytes without being parsed, so text that is not JSON
    // arrives as a success and the caller has to detect it.
    ASSERT_TRUE(garbled);
    EXPECT_FALSE(base::json::parse(text(*garbled)));
    EXPECT_EQ(post().error().kind, PK::Unavailable);
    EXPECT_EQ(post().error().kind, PK::Unavailable);  // the last answer repeats
    // Six calls, six bodies: the hook also ran for the request that ended in a transport failure.
    EXPECT_EQ(seen_by_hook, std::vector<std::string>(6, R"({"n":1})"));
    EXPECT_EQ(cp.bodies("POST", support::kDefectsResultRoute).size(), 6u);

    // The other routes answer {"ok":true} until scripted.
    for (DefectRoute route : {DefectRoute::List, DefectRoute::Get, DefectRoute::Dismiss}) {
        auto answered = post_control_plane_json(*client, session, base::json::object({}), route);
        ASSERT_TRUE(answered);
        EXPECT_EQ(text(*answered), R"({"ok":true})");
    }
}
