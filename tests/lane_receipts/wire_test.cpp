// The daemon messages of a followed lane: exact bytes out, and the readers' tables.
#include <gtest/gtest.h>

#include <regex>

#include "zorva/lane_receipts/wire.hpp"

namespace {
using namespace lane_receipts;

// A text that does not parse is recorded as a failure, yet a default Value is returned so that the
// calling test runs on.
Value parse(std::string_view text) {
    auto v = parse_evidence_json(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value();
}

TEST(Wire, ExactBytesOut) {
    // The password holds a quote, a backslash and a newline, which must each be escaped. Members
    // come in byte order, so "clientId" stands before "clientType" and "type" is last.
    EXPECT_EQ(hello_frame("c-1", "p\"w\\\n"),
              R"({"auth":{"kind":"password","password":"p\"w\\\n"},"clientId":"c-1","clientType":"cli","protocolVersion":1,"type":"hello"})");
    EXPECT_EQ(fetch_agent_request("a1", "r1"),
              R"({"message":{"agentId":"a1","requestId":"r1","type":"fetch_agent_request"},"type":"session"})");
    // The single agent id goes out as a list of one under "agentIds", unlike the plain "agentId"
    // string of the fetch request.
    EXPECT_EQ(set_subscription_request("a1", "r1"),
              R"({"message":{"agentIds":["a1"],"requestId":"r1","type":"agent.timeline.set_subscription.request"},"type":"session"})");
    // What we write is already canonical.
    for (const std::string& text : {hello_frame("c", "p"), fetch_agent_request("-a", "r"), set_subscription_request("a", "r")})
        EXPECT_EQ(canonical_json(parse(text)), text);
}

TEST(Wire, FreshIds) {
    auto a = new_rx_id(), b = new_rx_id();
    // Making an id can fail, so both results are checked before they are dereferenced.
    ASSERT_TRUE(a && b);
    // regex_match must cover the whole string: the prefix and exactly 24 lowercase hexadecimal
    // digits, 27 characters in all.
    EXPECT_TRUE(std::regex_match(*a, std::regex("rx_[0-9a-f]{24}")));
    EXPECT_NE(*a, *b);
    auto client = new_client_id();
    ASSERT_TRUE(client);
    // The client id is a fixed prefix followed by a complete id of the rx_ form.
    EXPECT_TRUE(std::regex_match(*client, std::regex("vorlan-desktop-receipts-rx_[0-9a-f]{24}")));
}

// Accepted needs both the outer type "session" and the status "server_info" in message.payload.
// Refused needs the type "hello.rejected" alone and wins even when the payload says "server_info".
// Everything else is NoAnswer: a missing member, a status that is a number, another letter case, a
// trailing space, or a frame that is no object. Extra members and member order do not matter.
TEST(Wire, HelloStatusTable) {
    struct Case {
        std::string_view frame;
        HelloStatus status;
    } cases[] = {
        {R"({"type":"session","message":{"payload":{"status":"server_info"}}})", HelloStatus::Accepted},
        {R"({"message":{"payload":{"status":"server_info","x":1}},"type":"session"})", HelloStatus::Accepted},
        {R"({"type":"hello.rejected"})", HelloStatus::Refused},
        {R"({"type":"hello.rejected","message":{"payload":{"status":"server_info"}}})", HelloStatus::Refused},
        {R"({"type":"session","message":{"payload":{"status":"server_info "}}})", HelloStatus::NoAnswer},
        {R"({"type":"session","message":{"payload":{}}})", HelloStatus::NoAnswer},
        {R"({"type":"session","message":{"payload":{"status":1}}})", HelloStatus::NoAnswer},
        {R"({"type":"Session","message":{"payload":{"status":"server_info"}}})", HelloStatus::NoAnswer},
        {R"({"type":"session "})", HelloStatus::NoAnswer},
        {R"({"message":{"payload":{"status":"server_info"}}})", HelloStatus::NoAnswer},
        {R"(["hello.rejected"])", HelloStatus::NoAnswer},
        {"null", HelloStatus::NoAnswer},
    };
    for (const Case& c : cases) EXPECT_EQ(daemon_hello_status(parse(c.frame)), c.status) << c.frame;
}

TEST(Wire, ReplyMatching) {
    // The match returns a pointer that is read after the call, so the reply is kept in a variable
    // and not passed as a temporary.
    Value reply = parse(R"({"type":"session","message":{"type":"fetch_agent_response","payload":{"requestId":"r1","agent":null}}})");
    const Value* payload = match_session_response(reply, kFetchAgentResponse, "r1");
    ASSERT_NE(payload, nullptr);
    // An agent that is null still matches: the member is found and holds null, which the response
    // reader below takes as no agent.
    EXPECT_TRUE(payload->find("agent")->is_null());
    // From here one argument at a time differs from the matching call, first the request id, then
    // the response type, so each is shown to count by itself.
    EXPECT_EQ(match_session_response(reply, kFetchAgentResponse, "r2"), nullptr);
    EXPECT_EQ(match_session_response(reply, kSetSubscriptionResponse, "r1"), nullptr);
    // In turn: a request id that is a number, a wrong outer type, no payload, and an id with a
    // trailing space. None is an error; each is simply not the awaited reply.
    for (std::string_view other :
         {R"({"type":"session","message":{"type":"fetch_agent_response","payload":{"requestId":1}}})",
          R"({"type":"x","message":{"type":"fetch_agent_response","payload":{"requestId":"r1"}}})",
          R"({"type":"session","message":{"type":"fetch_agent_response"}})",
          R"({"type":"session","message":{"type":"fetch_agent_response","payload":{"requestId":"r1 "}}})"})
        EXPECT_EQ(match_session_response(parse(other), kFetchAgentResponse, "r1"), nullptr) << other;
}

TEST(Wire, AgentResponseTable) {
    using R = base::Result<std::optional<DaemonAgent>, std::string>;
    // Builds the expected agent with cwd "/w" and provider "p", so that a row states only its two
    // flags.
    auto agent = [](bool archived, bool closed) {
        return R(std::optional<DaemonAgent>(DaemonAgent{"/w", "p", archived, closed}));
    };
    // An "error" that is present and not null refuses the reply, even when it is false and a
    // complete agent stands beside it. "cwd" must be a string but may be empty.
    struct Case {
        std::string_view payload;
        // The result has three outcomes: an agent, success without one when "agent" is null or
        // absent, and a failure with its text.
        R expected;
    } cases[] = {
        {R"({"agent":null})", R(std::nullopt)},
        {R"({})", R(std::nullopt)},
        {R"({"error":null,"agent":null})", R(std::nullopt)},
        {R"({"error":false,"agent":{"cwd":"/w","provider":"p"}})", R(base::fail(std::string(kAgentReadRefused)))},
        {R"({"error":"no","agent":null})", R(base::fail(std::string(kAgentReadRefused)))},
        {R"({"error":null,"agent":{"cwd":"/w","provider":"p"}})", agent(false, false)},
        {R"({"agent":{"cwd":"/w","provider":"p","archivedAt":null}})", agent(false, false)},
        {R"({"agent":{"cwd":"/w","provider":"p","archivedAt":""}})", agent(false, false)},
        {R"({"agent":{"cwd":"/w","provider":"p","archivedAt":"2026-01-01T00:00:00Z"}})", agent(true, false)},
        {R"({"agent":{"cwd":"/w","provider":"p","archivedAt":0}})", R(base::fail(std::string(kArchivedAtMalformed)))},
        {R"({"agent":{"cwd":"/w","provider":"p","archivedAt":false}})", R(base::fail(std::string(kArchivedAtMalformed)))},
        {R"({"agent":{"cwd":"/w","provider":"p","archivedAt":{}}})", R(base::fail(std::string(kArchivedAtMalformed)))},
        {R"({"agent":{"provider":"p"}})", R(base::fail(std::string(kAgentWithoutCwd)))},
        {R"({"agent":{"cwd":1,"provider":"p"}})", R(base::fail(std::string(kAgentWithoutCwd)))},
        {R"({"agent":{"cwd":"","provider":"p"}})", R(std::optional<DaemonAgent>(DaemonAgent{"", "p", false, false}))},
        {R"({"agent":{"cwd":"/w"}})", R(base::fail(std::string(kAgentWithoutProvider)))},
        {R"({"agent":{"cwd":"/w","provider":"p","status":"closed"}})", agent(false, true)},
        {R"({"agent":{"cwd":"/w","provider":"p","status":"Closed"}})", agent(false, false)},
        {R"({"agent":{"cwd":"/w","provider":"p","status":7}})", agent(false, false)},
    };
    // Whole results are compared, so a row that fails for the wrong reason is caught as well.
    // "archivedAt" counts as archived only as a non-empty string; null, "" and absence mean not
    // archived, while 0, false and {} are malformed. "status" is more lenient: only the exact
    // "closed" closes the agent, and a 7 is ignored.
    for (const Case& c : cases) EXPECT_EQ(parse_fetch_agent_response(parse(c.payload)), c.expected) << c.payload;
}

TEST(Wire, SubscriptionHolds) {
    // The id is looked for in the whole list, not just in first place.
    EXPECT_TRUE(subscription_holds(parse(R"({"agentIds":["x","a1"]})"), "a1"));
    EXPECT_FALSE(subscription_holds(parse(R"({"agentIds":[]})"), "a1"));
    // A bare string equal to the id is not a list, so it does not count as a subscription; a
    // missing member below gives false too.
    EXPECT_FALSE(subscription_holds(parse(R"({"agentIds":"a1"})"), "a1"));
    EXPECT_FALSE(subscription_holds(parse(R"({})"), "a1"));
}

}  // namespace
