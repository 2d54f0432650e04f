// Local execution through the real binary: the shell-session bind closes out a lane left
// open in the record store and reports its receipts in the pass that follows; a control
// plane that refuses to answer leaves them pending without failing the bind; references the
// record keys cannot hold are refused by the first store that cannot hold them.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "support/app_store.hpp"
#include "support/fake_control_plane.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "zorva/app/local_state.hpp"
#include "zorva/app_context/config.hpp"
#include "zorva/local_execution/lifecycle.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using support::HeadlessApp;
using support::line_text;
using namespace local_execution;

std::string lane_id(char c) { return "lln_" + std::string(32, c); }
std::string receipt_id(char c) { return "lrx_" + std::string(32, c); }

class LocalExecutionEndToEnd : public ::testing::Test, protected support::SignInRig {
protected:
    LocalExecutionEndToEnd() : plane(server) { plane.companies(200, support::companies_json({"co-1"})); }

    // The app's own record store, opened while no app runs.
    template <class F>
    void with_store(F body) {
        ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
        auto store = support::open_app_store(home.path());
        ASSERT_TRUE(store);
        LocalStoreRecords records(*store);
        body(records);
    }

    ExecutionReceipt started_for(const std::string& device, char c) {
        ExecutionReceipt r;
        r.receiptId = receipt_id(c);
        r.laneId = lane_id(c);
        r.binding = {1,        "co-1",   device,   "plan-1", "rev-1", "pws-1", "conn-1", "repo-1", "conv-1",
                     "rel-1", "sha256:" + std::string(64, 'b')};
        r.occurredAt = 1'700'000'000'000;
        r.evidenceDigest = std::string(kEmptyEvidenceDigest);
        return r;
    }

    std::string bind_args(const std::string& account, const std::string& device) {
        return fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"{}","planWorkspaceRef":"pws-1"}}}})",
                           account, device);
    }

    support::FakeControlPlane plane;
};

TEST_F(LocalExecutionEndToEnd, BindClosesOutAndReportsAndSurvivesAnUnansweringControlPlane) {
    std::string device;
    {
        HeadlessApp app(options);
        ASSERT_EQ(line_text(sign_in(app, 1, {"le-access-1", "le-refresh-1", "le-code-1"})),
                  R"({"id":1,"ok":true,"value":null})");
        ASSERT_TRUE(app.call(2, "zorva_native_companies_resolve"));
        auto session = app.call(3, "zorva_native_auth_session");
        const Value* value = session ? session->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("deviceId")) << line_text(session);
        device = value->find("deviceId")->as_string();
        // References longer than a receipt key part (128 bytes) reach the legacy
        // classification when its marker's key can hold them; the conversation store, whose
        // acceptance bindings it lists, holds none that long and refuses the listing, and
        // its identifier is the bind's answer.
        auto long_bind = app.call(4, "zorva_local_shell_session_bind", bind_args(std::string(150, 'a'), device));
        EXPECT_EQ(line_text(long_bind), R"({"id":4,"ok":false,"error":{"reason":"product_conversation_invalid"}})");
        auto overlong = app.call(5, "zorva_local_shell_session_bind", bind_args(std::string(250, 'a'), device));
        EXPECT_EQ(line_text(overlong), R"({"id":5,"ok":false,"error":{"reason":"plan_worktree_invalid"}})");
    }

    // A lane left open: its started receipt is the active-lane record, nothing pending.
    ExecutionReceipt left_open = started_for(device, 'a');
    with_store([&](LocalStoreRecords& records) {
        ASSERT_TRUE(save_workspace_lifecycle(records, "co-1", device, left_open.binding, left_open,
                                             "2026-01-01T00:00:00.000Z"));
        ASSERT_TRUE(store_execution_receipt(records, "co-1", device, left_open));
    });

    // The control plane answers no report: the bind still succeeds, the receipts wait.
    plane.report_verdicts({}, support::FakeControlPlane::Verdict::Fail);
    {
        HeadlessApp app(options);
        auto bound = app.call(1, "zorva_local_shell_session_bind", bind_args("co-1", device));
        EXPECT_EQ(line_text(bound), R"({"id":1,"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
    }
    EXPECT_EQ(server.count("POST", support::kReportRoute), 1u);
    std::string cancelled_id;
    with_store([&](LocalStoreRecords& records) {
        auto pending = load_pending_receipts(records, "co-1", device);
        ASSERT_TRUE(pending.has_value());
        ASSERT_EQ(pending->size(), 2u);
        EXPECT_EQ((*pending)[0], left_open);
        EXPECT_EQ((*pending)[1].kind, LocalExecutionKind::Cancelled);
        cancelled_id = (*pending)[1].receiptId;
        EXPECT_FALSE(load_active_lane_receipt(records, "co-1", device)->has_value());
    });

    // Answering again: the next bind's pass reports both, the cancelled one last.
    plane.report_verdicts({});
    {
        HeadlessApp app(options);
        auto bound = app.call(1, "zorva_local_shell_session_bind", bind_args("co-1", device));
        EXPECT_EQ(line_text(bound), R"({"id":1,"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
    }
    std::vector<std::string> reported;
    for (const auto& request : server.requests()) {
        if (request.path != support::kReportRoute) continue;
        EXPECT_EQ(request.header("authorization"), "Bearer le-access-1");
        EXPECT_EQ(request.header("x-vorlan-company-id"), "co-1");
        auto body = base::json::parse(request.body);
        ASSERT_TRUE(body.has_value());
        reported.push_back(body->find("receipt")->find("receiptId")->as_string() + " " +
                           body->find("receipt")->find("kind")->as_string());
    }
    const std::vector<std::string> expected = {left_open.receiptId + " started", left_open.receiptId + " started",
                                               cancelled_id + " cancelled"};
    EXPECT_EQ(reported, expected);
    with_store([&](LocalStoreRecords& records) { EXPECT_TRUE(load_pending_receipts(records, "co-1", device)->empty()); });
}

}  // namespace
