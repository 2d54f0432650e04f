// The local-execution commands through the real binary's headless shell, signed out and
// without a sidecar host beside it: the shell's argument errors, and the rejections.
#include <gtest/gtest.h>

#include <string>

#include "support/headless_app.hpp"
#include "zorva/base/json.hpp"

namespace {

std::string text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

// True when the call was refused by the shell's argument reading (a text, not an object).
bool argument_error(const std::optional<base::json::Value>& line) {
    const base::json::Value* error = line ? line->find("error") : nullptr;
    return error && error->is_string();
}

TEST(LocalExecutionHeadless, CommandsAnswerThroughTheShell) {
    support::HeadlessApp app;
    EXPECT_EQ(text(app.call(1, "zorva_local_sidecar_spawn", R"({"request":["lae_bundled_sidecar_host"]})")),
              R"({"id":1,"ok":false,"error":{"reason":"broker_context_unestablished"}})");
    for (const char* args : {R"({"request":[]})", R"({"request":{"entryId":"lae_x","cwd":"/"}})",
                             R"({"request":["lae_x",[],1]})", R"({"request":"lae_x"})", R"({})"})
        EXPECT_TRUE(argument_error(app.call(2, "zorva_local_sidecar_spawn", args))) << args;
    ASSERT_TRUE(app.call(3, "zorva_local_shell_session_bind",
                         R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"plan-1"}})"));
    // The build's sidecar host sits beside the binary and is registered; no grant covers
    // a launch of it.
    EXPECT_EQ(text(app.call(4, "zorva_local_sidecar_spawn", R"({"request":{"entryId":"lae_bundled_sidecar_host"}})")),
              R"({"id":4,"ok":false,"error":{"reason":"no_live_grant_matches_dispatch_scope"}})");

    EXPECT_EQ(text(app.call(5, "zorva_local_execution_rotate_device")),
              R"({"id":5,"ok":false,"error":{"reason":"local_execution_admission_unavailable"}})");

    EXPECT_EQ(text(app.call(6, "zorva_local_execution_prepare", R"({"planId":""})")),
              R"({"id":6,"ok":false,"error":{"reason":"local_execution_binding_invalid"}})");
    EXPECT_EQ(text(app.call(7, "zorva_local_execution_prepare", R"({"planId":"plan/1"})")),
              R"({"id":7,"ok":false,"error":{"reason":"local_execution_admission_unavailable"}})");
    EXPECT_TRUE(argument_error(app.call(8, "zorva_local_execution_prepare", R"({"planId":7})")));
}

}  // namespace
