// The broker commands through the real binary's headless shell.
#include <string>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "zorva/base/json.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/grant_commands.hpp"

namespace {

using support::HeadlessApp;

// A missing line becomes "<no line>", so a command that gave no reply shows up as a text mismatch
// instead of dereferencing an empty optional.
std::string text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

// error_json is spliced in unquoted, so the caller passes complete JSON: an object for the
// broker's refusals, a quoted string for the shell's. For id 1 and {"reason":"x"} the result is
// {"id":1,"ok":false,"error":{"reason":"x"}}.
std::string rejected(int id, std::string_view error_json) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + std::string(error_json) + "}";
}

// The arguments are complete and expire in 2999, so a refusal cannot be mistaken for an argument
// error or a lapsed grant.
const char* kIssueArgs =
    R"({"input":{"action":"repository_read","resourceScope":{"kind":"repository","value":"repo-1"},)"
    R"("persistence":"session","issuedAt":"2025-01-01T00:00:00.000Z","expiresAt":"2999-01-01T00:00:00.000Z"}})";

class BrokerHeadless : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the tests do not share an app and may reuse the
    // same ids.
    HeadlessApp app;
};

// Issue and both revokes answer with an error, while resolve_decision answers with a value whose
// receipt carries the reason, so the two kinds are checked differently.
TEST_F(BrokerHeadless, WithoutAContextEveryGrantCommandIsRefusedAndNothingChanges) {
    const std::string unestablished = R"({"reason":"broker_context_unestablished"})";
    EXPECT_EQ(text(app.call(1, "zorva_local_broker_issue_grant", kIssueArgs)), rejected(1, unestablished));
    EXPECT_EQ(text(app.call(2, "zorva_local_broker_revoke_all", R"({"reason":"user"})")), rejected(2, unestablished));
    EXPECT_EQ(text(app.call(3, "zorva_local_broker_revoke_grant", R"({"grant_id":"lgr_x","reason":"user"})")),
              rejected(3, unestablished));
    auto decision = app.call(4, "zorva_local_broker_resolve_decision",
                             R"({"input":{"sessionId":"s","turnId":"t","toolCallId":"c","outcome":"allowed",)"
                             R"("requestedAt":"2025-01-01T00:00:00Z","action":"process_spawn"}})");
    ASSERT_TRUE(decision);
    // Both lookups can come back null, so each is tested before use, and the assertion prints the
    // whole reply when the receipt is absent.
    const base::json::Value* receipt = decision->find("value") ? decision->find("value")->find("receipt") : nullptr;
    ASSERT_TRUE(receipt) << text(decision);
    EXPECT_EQ(receipt->find("reason")->as_string(), "broker_context_unestablished");
    EXPECT_EQ(receipt->find("sessionId")->as_string(), "s");
    // The input names no fingerprint, yet the receipt still carries the field, filled with 64 zero
    // digits.
    EXPECT_EQ(receipt->find("requestFingerprintHash")->as_string(), "sha256:" + std::string(64, '0'));
    // The input claims the outcome "allowed", but without a context the reply must hold no granted
    // member.
    EXPECT_FALSE(decision->find("value")->find("granted"));
    // A denial on stderr is written only for decisions the ledger made, not for fallbacks.
    EXPECT_EQ(app.stderr_text().find("vorlan_zorva_grant_decision_denied"), std::string::npos);
}

// No context exists here, so a body that ran would answer broker_context_unestablished. Getting
// the shell's text instead shows that the arguments were checked first.
TEST_F(BrokerHeadless, ArgumentErrorsAreTheShellsPlainTextAndTheBodyDoesNotRun) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* error;
    };
    // The last case passes the input as an array: that form is read by position, so five elements
    // fail on length rather than on type.
    const Case cases[] = {
        {"zorva_local_broker_revoke_all", "{}", R"("command zorva_local_broker_revoke_all missing required key reason")"},
        {"zorva_local_broker_revoke_grant", R"({"grant_id":"lgr_x"})",
         R"("command zorva_local_broker_revoke_grant missing required key reason")"},
        {"zorva_local_broker_revoke_grant", R"({"grant_id":7,"reason":"r"})",
         R"("invalid args `grant_id` for command `zorva_local_broker_revoke_grant`: invalid type: integer `7`, expected a string")"},
        {"zorva_local_broker_issue_grant",
         R"({"input":{"action":"repository_read","resourceScope":{"kind":"repository","value":"r"},"persistence":"once",)"
         R"("issuedAt":"a","expiresAt":"b","extra":1}})",
         R"("invalid args `input` for command `zorva_local_broker_issue_grant`: unknown field `extra`, expected one of `action`, `resourceScope`, `pathSubscope`, `networkDestination`, `parentGrantId`, `issuedBy`, `boundSessionId`, `requestFingerprintHash`, `persistence`, `issuedAt`, `expiresAt`")"},
        {"zorva_local_broker_resolve_decision", R"({"input":["s","t","c","allowed","x"]})",
         R"("invalid args `input` for command `zorva_local_broker_resolve_decision`: invalid length 5, expected struct ResolveDecisionScopeInput with 6 elements")"},
    };
    int id = 10;
    for (const Case& c : cases) {
        // The id moves before each call, so the first case runs as 11 and each reply must echo its
        // own number.
        ++id;
        EXPECT_EQ(text(app.call(id, c.cmd, c.args)), rejected(id, c.error)) << c.cmd << " " << c.args;
    }
}

TEST_F(BrokerHeadless, ReadinessOnAFreshMachine) {
    // The build writes its sidecar host beside the binary, so the host is ready.
    // Whether a browser counts depends on what this machine has installed.
    const bool browser_installed = broker::find_installed_browser(broker::managed_browser_candidates()).has_value();
    // The reason code appears only in the not-installed form, and the trailing comma joins the
    // fragment to the agentHost member after it.
    const std::string browser = browser_installed
                                    ? R"("browser":{"status":"ready"},)"
                                    : R"("browser":{"status":"setup_required","reasonCode":"browser_discovery_failed"},)";
    // The whole line is compared, member order included. The overall status is "unavailable" in
    // both browser cases, since custody is unavailable either way.
    EXPECT_EQ(text(app.call(1, "zorva_local_readiness")),
              R"({"id":1,"ok":true,"value":{"contractVersion":"zorva-local.readiness.v1","overall":"unavailable",)"
              R"("broker":{"status":"ready"},"custody":{"status":"unavailable"},)" +
                  browser +
                  R"("agentHost":{"status":"ready"}}})");
}

}  // namespace
