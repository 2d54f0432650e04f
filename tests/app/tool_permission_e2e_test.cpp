// The project tool-permission commands through the real binary: the binding step refuses
// before a session, a setup context or a mapped repository exists; once a repository is
// picked under the signed-in device, the control plane confirms the binding on every call,
// the default policy reads, a change is stored, and it is still there after a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_control_plane.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "zorva/broker/project_policy.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using support::HeadlessApp;
using support::line_text;
using namespace std::chrono_literals;

constexpr const char* kPolicyAccessToken = "policy-access-token-73e1d0";
constexpr const char* kPolicyRefreshToken = "policy-refresh-token-b95a02";
constexpr const char* kProject = "proj-1";

std::string permission_value_text(const std::optional<Value>& line) {
    const Value* ok = line ? line->find("ok") : nullptr;
    if (!ok || !ok->as_bool()) return "<not ok> " + line_text(line);
    return base::json::write(*line->find("value"));
}

std::string rejection_text(const std::optional<Value>& line) {
    const Value* ok = line ? line->find("ok") : nullptr;
    if (!ok || ok->as_bool()) return "<not rejected> " + line_text(line);
    return base::json::write(*line->find("error"));
}

std::string reason(std::string_view identifier) { return fmt::format(R"({{"reason":"{}"}})", identifier); }

struct Driver {
    HeadlessApp& app;
    int next = 100;

    std::optional<Value> call(std::string_view cmd, std::string_view args = "{}") { return app.call(next++, cmd, args); }

    std::optional<Value> get(std::string_view project, std::string_view handle) {
        return call("zorva_project_tool_permission_get",
                    fmt::format(R"({{"project_ref":"{}","repository_handle_id":"{}"}})", project, handle));
    }
    std::optional<Value> set(std::string_view project, std::string_view handle, std::string_view mode) {
        return call("zorva_project_tool_permission_set",
                    fmt::format(R"({{"project_ref":"{}","repository_handle_id":"{}","mode":"{}"}})", project, handle,
                                mode));
    }
    std::optional<Value> bind_setup(std::string_view device) {
        return call("zorva_local_repository_setup_bind",
                    fmt::format(R"({{"request":{{"accountRef":"acct-1","deviceRef":"{}"}}}})", device));
    }
    // The pick, its folder dialog answered with `folder`; the new handle, or "".
    std::string pick(const fs::path& folder) {
        int id = next++;
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return {};
        std::string quoted;
        base::json::write_string(quoted, folder.native());
        app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                             quoted));
        auto reply = app.reply(id);
        const Value* value = reply ? reply->find("value") : nullptr;
        const Value* handle = value ? value->find("repositoryHandleId") : nullptr;
        return handle && handle->is_string() ? handle->as_string() : std::string();
    }
};

class ToolPermissionEndToEnd : public ::testing::Test, protected support::SignInRig {
protected:
    ToolPermissionEndToEnd() : plane(server) {
        plane.companies(200, support::companies_json({"co-1"}));
        plane.checkout_bindings();
    }

    size_t resolve_requests() const { return server.count("POST", support::kCheckoutResolveRoute); }

    support::FakeControlPlane plane;
    support::GitSandbox git;
};

TEST_F(ToolPermissionEndToEnd, RefusedWithoutContextThenDefaultSetAndKeptOverARestart) {
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "README.md", "widget\n");
    const std::string unmapped = "repo_" + std::string(32, 'a');
    std::string device, handle, revision;
    {
        HeadlessApp app(options);
        Driver d{app};
        // The shape is checked before anything else, signed in or not.
        EXPECT_EQ(rejection_text(d.get("proj-1 ", unmapped)), reason("project_tool_permission_binding_invalid"));
        EXPECT_EQ(rejection_text(d.get(kProject, "")), reason("project_tool_permission_binding_invalid"));
        // Signed out: no session, even for a mode nobody knows.
        EXPECT_EQ(rejection_text(d.get(kProject, unmapped)), reason("project_tool_permission_binding_unavailable"));
        EXPECT_EQ(rejection_text(d.set(kProject, unmapped, "Read_Only")),
                  reason("project_tool_permission_binding_unavailable"));
        // The state argument is named as the commands name it; an argument of the wrong type
        // is the shell's argument error.
        auto bad = d.call("zorva_project_tool_permission_get", R"({"project_ref":1,"repository_handle_id":"x"})");
        EXPECT_NE(line_text(bad).find("invalid args `project_ref`"), std::string::npos) << line_text(bad);

        ASSERT_EQ(line_text(sign_in(app, 1, {kPolicyAccessToken, kPolicyRefreshToken, "policy-code-1"})),
                  R"({"id":1,"ok":true,"value":null})");
        EXPECT_EQ(permission_value_text(d.call("zorva_native_companies_resolve")),
                  R"({"status":"ready","activeCompanyId":"co-1","companies":[)" + support::company_json("co-1") + "]}");
        auto session = d.call("zorva_native_auth_session");
        const Value* value = session ? session->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("deviceId")) << line_text(session);
        device = value->find("deviceId")->as_string();

        // Signed in, but no repository-setup context yet.
        EXPECT_EQ(rejection_text(d.get(kProject, unmapped)), reason("project_tool_permission_context_unestablished"));
        EXPECT_EQ(permission_value_text(d.bind_setup(device)), R"({"status":"bound"})");
        handle = d.pick(repo);
        ASSERT_EQ(handle.size(), 37u);
        EXPECT_EQ(rejection_text(d.get(kProject, unmapped)), reason("project_tool_permission_context_mismatch"));
        EXPECT_EQ(rejection_text(d.get("proj\\t1", handle)), reason("project_tool_permission_project_ref_invalid"));
        EXPECT_EQ(resolve_requests(), 0u);  // every refusal so far came before the control plane

        const std::string fallback =
            broker::tool_permission_policy_revision("acct-1", device, kProject, handle, "ask_every_time", "default");
        EXPECT_EQ(permission_value_text(d.get(kProject, handle)),
                  fmt::format(R"({{"contractVersion":"zorva-local.tool-permission.v1","projectRef":"{}","mode":)"
                              R"("ask_every_time","policyRevision":"{}","failClosed":false}})",
                              kProject, fallback));
        EXPECT_EQ(rejection_text(d.set(kProject, handle, "Read_Only")), reason("project_tool_permission_mode_invalid"));

        auto changed = d.set(kProject, handle, "full_access");
        const Value* set_value = changed ? changed->find("value") : nullptr;
        ASSERT_TRUE(set_value && set_value->find("policyRevision")) << line_text(changed);
        revision = set_value->find("policyRevision")->as_string();
        EXPECT_NE(revision, fallback);
        EXPECT_EQ(permission_value_text(changed),
                  fmt::format(R"({{"contractVersion":"zorva-local.tool-permission.v1","projectRef":"{}","mode":)"
                              R"("full_access","policyRevision":"{}","changed":true,"revokedGrantCount":0}})",
                              kProject, revision));
        EXPECT_EQ(permission_value_text(d.get(kProject, handle)),
                  fmt::format(R"({{"contractVersion":"zorva-local.tool-permission.v1","projectRef":"{}","mode":)"
                              R"("full_access","policyRevision":"{}","failClosed":false}})",
                              kProject, revision));

        // The control plane saying no ends the read, whatever is stored.
        plane.checkout_bindings(false);
        EXPECT_EQ(rejection_text(d.get(kProject, handle)), reason("project_tool_permission_binding_unavailable"));
        plane.checkout_bindings();

        // A repository mapped under another device's setup context is refused before any
        // request leaves (the first handle has no mapping there at all).
        size_t sent = resolve_requests();
        EXPECT_EQ(permission_value_text(d.bind_setup("device_other")), R"({"status":"bound"})");
        EXPECT_EQ(rejection_text(d.get(kProject, handle)), reason("project_tool_permission_context_mismatch"));
        std::string elsewhere = d.pick(repo);
        ASSERT_EQ(elsewhere.size(), 37u);
        EXPECT_EQ(rejection_text(d.get(kProject, elsewhere)), reason("project_tool_permission_binding_mismatch"));
        EXPECT_EQ(resolve_requests(), sent);
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }

    // Every resolve carried the session's token and company and asked about this checkout.
    const std::string asked =
        fmt::format(R"({{"deviceId":"{}","projectId":"{}","repositoryHandleId":"{}"}})", device, kProject, handle);
    size_t resolves = 0;
    for (const auto& request : server.requests()) {
        if (request.path != support::kCheckoutResolveRoute) continue;
        ++resolves;
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kPolicyAccessToken);
        EXPECT_EQ(request.header("x-vorlan-company-id"), "co-1");
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_TRUE(request.has_header("traceparent"));
        EXPECT_EQ(request.body, asked);
    }
    // The default read, the set of an unknown mode (judged only after the binding), the
    // change, the read back and the refused read.
    EXPECT_EQ(resolves, 5u);

    {
        HeadlessApp app(options);
        Driver d{app};
        // The setup context lives only as long as the process; the policy is in the store.
        EXPECT_EQ(permission_value_text(d.bind_setup(device)), R"({"status":"bound"})");
        EXPECT_EQ(permission_value_text(d.get(kProject, handle)),
                  fmt::format(R"({{"contractVersion":"zorva-local.tool-permission.v1","projectRef":"{}","mode":)"
                              R"("full_access","policyRevision":"{}","failClosed":false}})",
                              kProject, revision));
        // Asking for the stored mode again changes nothing.
        EXPECT_EQ(permission_value_text(d.set(kProject, handle, "full_access")),
                  fmt::format(R"({{"contractVersion":"zorva-local.tool-permission.v1","projectRef":"{}","mode":)"
                              R"("full_access","policyRevision":"{}","changed":false,"revokedGrantCount":0}})",
                              kProject, revision));
        app.close_input();
        EXPECT_EQ(app.wait_exit(10s), 0);
        keep_stderr(app);
    }
    EXPECT_EQ(logs.find(kPolicyAccessToken), std::string::npos) << logs;
    EXPECT_EQ(logs.find(kPolicyRefreshToken), std::string::npos) << logs;
}

}  // namespace
