// The session commands of the broker through the real binary's headless shell.
#include <gtest/gtest.h>

#include "support/live_processes.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/headless_app.hpp"
#include "zorva/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using support::HeadlessApp;

// A missing reply becomes a fixed text, so a comparison against it fails with a readable message
// instead of dereferencing an empty optional.
std::string session_reply_text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

bool browser_installed() {
    for (const char* p : {"/usr/lib/chromium/chromium", "/opt/google/chrome/chrome"})
        if (fs::is_regular_file(p)) return true;
    return false;
}

// The three references make up the bound context. The lifecycle test sends the same request twice
// to show that even an unchanged context is bound anew.
constexpr const char* kBind = R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})";
// The resource value is the planWorkspaceRef of kBind, so the grant fits the context bound before
// it. The binary runs on real time, hence an expiry far enough away that the grant is live
// whenever the test runs.
constexpr const char* kBrowserGrant =
    R"({"input":{"action":"browser_control","resourceScope":{"kind":"browser_origin","value":"plan-1"},)"
    R"("persistence":"session","issuedAt":"2025-01-01T00:00:00.000Z","expiresAt":"2999-01-01T00:00:00.000Z"}})";

TEST(SessionCommandsHeadless, LifecycleBindAndArguments) {
    HeadlessApp app;
    // The event is sent as workspace_closed and answered as workspace-close. The near spelling
    // workspace_close is refused below, so the reply's name cannot simply be sent back as an
    // event.
    EXPECT_EQ(session_reply_text(app.call(1, "zorva_local_shell_lifecycle", R"({"event":"workspace_closed"})")),
              R"({"id":1,"ok":true,"value":{"event":"workspace-close","revokedGrants":0,"supervision":)"
              R"({"terminatedPids":[],"survivedPids":[]},"erasedNamespaceKeys":[],"sweptOrphanPids":[],)"
              R"("browserSessionsClosed":0,"browserCleanupFailures":[]}})");
    EXPECT_EQ(session_reply_text(app.call(2, "zorva_local_shell_lifecycle", R"({"event":"workspace_close"})")),
              R"({"id":2,"ok":false,"error":{"reason":"lifecycle_event_unknown"}})");
    EXPECT_EQ(session_reply_text(app.call(3, "zorva_local_shell_session_bind", kBind)),
              R"({"id":3,"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
    ASSERT_TRUE(app.call(4, "zorva_local_broker_issue_grant", kBrowserGrant));
    // Binding drops the grants issued under the previous binding. The first bind found none and
    // counted 0; one grant was issued in between, so this one counts 1.
    EXPECT_EQ(session_reply_text(app.call(5, "zorva_local_shell_session_bind", kBind)),
              R"({"id":5,"ok":true,"value":{"revokedGrants":1,"browserSessionsClosed":0}})");

    // Refused by the argument reading: the error is the shell's text, not a rejection object.
    for (const char* args : {R"({"pids":[-1]})", R"({"pids":[1.5]})", R"({"pids":[4294967296]})", R"({"pids":[1.0]})",
                             R"({"pids":3})"}) {
        // A pid has to be written as a plain integer in range: 4294967296 is 2^32, one more than
        // 32 unsigned bits hold, and 1.0 is refused for its fraction although its value is whole.
        // The last case fails because pids is no array.
        auto reply = app.call(6, "zorva_local_report_agent_roster", args);
        ASSERT_TRUE(reply) << args;
        ASSERT_TRUE(reply->find("error")) << session_reply_text(reply);
        EXPECT_TRUE(reply->find("error")->is_string()) << args << " " << session_reply_text(reply);
    }
    // The three known references are present and well formed here, so the refusal can only come
    // from the extra member x.
    auto fourth = app.call(7, "zorva_local_shell_session_bind",
                           R"({"request":{"accountRef":"a","deviceRef":"d","planWorkspaceRef":"p","x":"y"}})");
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->find("error") && fourth->find("error")->is_string()) << session_reply_text(fourth);
    EXPECT_EQ(session_reply_text(app.call(8, "zorva_local_browser_close_session", R"({"session_id":"sess_x"})")),
              R"({"id":8,"ok":false,"error":{"reason":"browser_session_unknown"}})");
}

TEST(SessionCommandsHeadless, ManagedBrowserEndsWithItsCloseAndWithTheApplication) {
    if (!browser_installed()) GTEST_SKIP() << "no Chromium-family browser installed";
    HeadlessApp app;
    ASSERT_TRUE(app.call(1, "zorva_local_shell_session_bind", kBind));
    // A bound context alone does not permit a launch. This call has to come before the grant is
    // issued, or it would start a browser.
    EXPECT_EQ(session_reply_text(app.call(2, "zorva_local_browser_launch_session")),
              R"({"id":2,"ok":false,"error":{"reason":"no_live_grant_matches_dispatch_scope"}})");
    ASSERT_TRUE(app.call(3, "zorva_local_broker_issue_grant", kBrowserGrant));

    // Starting a browser can be slow, so the call gets 30 seconds. EXPECT only records a failure
    // and the reply is returned regardless, which is why callers assert on it before reading its
    // value.
    auto launch = [&](int id) {
        auto reply = app.call(id, "zorva_local_browser_launch_session", "{}", "main", std::chrono::seconds(30));
        EXPECT_TRUE(reply && reply->find("ok")->as_bool()) << session_reply_text(reply);
        return reply;
    };
    auto first = launch(4);
    ASSERT_TRUE(first && first->find("value"));
    // This refers into the reply held by first, which has to stay alive and unchanged while v is
    // read.
    const base::json::Value& v = *first->find("value");
    const std::string session = v.find("sessionId")->as_string();
    const std::string profile = v.find("identity")->find("profileDirName")->as_string();
    // The profile folder's name appears in the browser's command line, which lets the test find
    // the processes of this session and no other browser on the machine.
    EXPECT_GT(support::live_processes_naming(profile), 0u);

    EXPECT_EQ(session_reply_text(app.call(5, "zorva_local_browser_close_session", R"({"session_id":")" + session + R"("})")),
              R"({"id":5,"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
    // The processes may still be winding down when the reply arrives. The loop polls 200 times at
    // 25 ms, about 5 seconds, and the check after it decides.
    for (int i = 0; i < 200 && support::live_processes_naming(profile) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(support::live_processes_naming(profile), 0u);

    // A session left open when the application ends does not outlive it.
    auto second = launch(6);
    ASSERT_TRUE(second && second->find("value"));
    const std::string left_open = second->find("value")->find("identity")->find("profileDirName")->as_string();
    EXPECT_GT(support::live_processes_naming(left_open), 0u);
    // Closing the input is the only signal to end; no close command is sent for this session, so
    // the browser has to go as part of the application's own shutdown.
    app.close_input();
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20)));
    for (int i = 0; i < 200 && support::live_processes_naming(left_open) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(support::live_processes_naming(left_open), 0u);
}

}  // namespace
