// An agent lane through the real binary, against the fake daemon and the fake control
// plane: prepare, resolve, record, a streamed turn, archive, settle. The final receipt's
// digest is computed again here from git's own output, and the control plane sees the
// started and the final receipt once each, chained.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/app_store.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_daemon_lanes.hpp"
#include "support/fake_tirzo_cli.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "zorva/app/local_state.hpp"
#include "zorva/app_context/config.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/lane_receipts/canonical.hpp"
#include "zorva/lane_receipts/digest.hpp"
#include "zorva/local_execution/records.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using support::HeadlessApp;
using support::line_text;
namespace lane = support::lane_daemon;
namespace pw = zorva::plan_worktrees;

using support::reply_text;
// Takes an agent lane from sign-in to its final receipt through the headless app, with a scripted
// daemon, command-line tool and control plane around a git checkout made for the test. The fixture
// keeps what must outlive one app process: the home, the checkout, the device and handle ids and
// the request counter. A first app run yields the two ids, the store is then edited directly, and
// a second run prepares, resolves, records and settles the lane. The expected digest is built
// separately from git's output and the streamed items. The other test checks in which order bad
// requests are refused.
constexpr auto lanes_jq = support::json_quoted;

class LanesEndToEnd : public ::testing::Test, protected support::SignInRig {
protected:
    // The rig is a base class, so its server exists before the control plane, a member, is built
    // on it.
    LanesEndToEnd() : plane(server) {
        plane.companies(200, support::companies_json({"co-1"}));
        plane.report_verdicts({});
        // Passed bare on a command line, such a name would be read as an option, so the whole run
        // also exercises how the path is handed on.
        checkout = git.init_repo("-checkout");  // a name beginning with "-"
        git.commit_file(checkout, "tracked.txt", "one\n");
        // The length is given because the first byte is NUL; without it the string would come out
        // empty.
        git.commit_file(checkout, "bin.dat", std::string("\x00\xff\x01", 3));
    }

    // Opens the app's own store from the test process, with the file store selected through the
    // environment. The assertion leaves only this helper: if opening fails, the body is skipped
    // and the calling test goes on, marked as failed.
    template <class F>
    void with_store(F body) {
        ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
        auto store = support::open_app_store(home.path());
        ASSERT_TRUE(store);
        body(*store);
    }

    // The request is pasted in as raw JSON, so callers must quote their strings first. The result
    // is text starting with "ok: " or "error: ", which lets a test compare a whole reply at once.
    std::string call(HeadlessApp& app, std::string_view cmd, const std::string& request, std::string_view window = "main") {
        return reply_text(app.call(next++, cmd, R"({"request":)" + request + "}", window, 30s));
    }

    std::string pick(HeadlessApp& app) {
        int id = next++;
        // Sent without waiting, because the reply comes only after the file dialog is answered; a
        // blocking call here would never get to answer it. The id is kept to fetch that reply
        // later.
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return "";
        // The answer must carry the number from the dialog event, which ties it to this dialog.
        auto n = dialog->find("payload")->find("dialog")->as_u64();
        app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *n, lanes_jq(checkout.native())));
        auto reply = app.reply(id);
        // A missing or failed reply gives an empty string, like a missing dialog, and the caller
        // asserts on that.
        if (!reply || !reply->find("ok")->as_bool()) return "";
        return reply->find("value")->find("repositoryHandleId")->as_string();
    }

    // Needs the device id to be known. It is run once in each of the two app processes of the long
    // test.
    void bind(HeadlessApp& app) {
        EXPECT_EQ(reply_text(app.call(next++, "zorva_local_repository_setup_bind",
                                      fmt::format(R"({{"request":{{"accountRef":"co-1","deviceRef":"{}"}}}})", device))),
                  R"(ok: {"status":"bound"})");
        EXPECT_TRUE(reply_text(app.call(next++, "zorva_local_shell_session_bind",
                                        fmt::format(R"({{"request":{{"accountRef":"co-1","deviceRef":"{}","planWorkspaceRef":"pws-1"}}}})",
                                                    device)))
                        .starts_with("ok: "));
    }

    local_execution::ExecutionBinding binding() const {
        // The fields are positional, so their order matters. Account, device, handle, workspace
        // and revision repeat the values stored in the plan's classification; device and handle
        // must be filled in before this is called.
        return {1, "co-1", device, "plan-1", "rev-1", "pws-1", "conn-1", handle, "conv-1", "rel-1",
                "sha256:" + std::string(64, 'b')};
    }

    support::FakeControlPlane plane;
    support::GitSandbox git;
    support::FakeTirzoCli tool;
    support::TempDir runtime_dir{"zorva-lanes-daemon"};
    support::FakeDaemon daemon;
    fs::path checkout;
    std::string device, handle;
    // The counter runs on across app processes. The sign-in has to take the first number, since
    // its expected reply names id 1.
    int next = 1;
};

TEST_F(LanesEndToEnd, PrepareResolveRecordStreamArchiveSettle) {
    // Session one: sign in, learn the device, pick the checkout.
    {
        // The block ends this app before the store is opened directly on the same home.
        HeadlessApp app(options);
        ASSERT_EQ(line_text(sign_in(app, next++, {"ln-access-1", "ln-refresh-1", "ln-code-1"})),
                  R"({"id":1,"ok":true,"value":null})");
        ASSERT_TRUE(app.call(next++, "zorva_native_companies_resolve"));
        auto session = app.call(next++, "zorva_native_auth_session");
        const Value* value = session ? session->find("value") : nullptr;
        // Tested step by step so that a missing reply or field fails with the reply printed
        // instead of following a null pointer.
        ASSERT_TRUE(value && value->find("deviceId")) << line_text(session);
        device = value->find("deviceId")->as_string();
        bind(app);
        handle = pick(app);
        ASSERT_FALSE(handle.empty());
    }
    // The plan was accepted before plan worktrees existed and runs in the checkout.
    with_store([&](storage::LocalStore& store) {
        pw::LocalStoreRecords records(store);
        pw::LegacyPlanWorktreeClassificationV1 legacy;
        // These references must match those in binding(), which the control plane later hands out
        // for the same plan.
        legacy.accountRef = "co-1";
        legacy.deviceRef = device;
        legacy.repositoryHandleId = handle;
        legacy.planWorkspaceId = "pws-1";
        legacy.acceptedRevisionId = "rev-1";
        // This kind stands for a plan that works in the selected checkout, and the resolved cwd is
        // later compared with that very path.
        legacy.kind = pw::LegacyPlanWorktreeKind::legacy_selected_checkout;
        legacy.classifiedAt = "2026-12-17T06:00:00.000Z";
        ASSERT_TRUE(pw::save_legacy_plan_worktree_classification(records, legacy));
    });

    // Child processes inherit the umask, so it is changed before the second app starts and put
    // back after settling.
    const mode_t saved_umask = ::umask(0);
    HeadlessApp app(options);
    tool.install_for_user(home.path());
    bind(app);
    // The password holds an escaped quote: the JSON text pw-\"1 must be read as pw-"1. The listen
    // address leads the app to the fake daemon.
    tool.script("ensure", std::string(R"({"ok":true,"started":true,"listen":)") + lanes_jq(daemon.listen()) +
                              R"(,"password":"pw-\"1","startedAt":"2026-12-17T06:00:00Z","executionMode":"none","clients":)" +
                              lanes_jq((runtime_dir.path() / "clients").native()) + "}");
    ASSERT_TRUE(call(app, "zorva_tirzo_daemon_ensure", R"({"repositoryHandleId":)" + lanes_jq(handle) + "}").starts_with("ok: "));
    std::string binding_text;
    local_execution::write_execution_binding(binding(), binding_text);
    // The admission answer is set before the prepare call that asks for it, and it carries the
    // handle learned in the first run.
    plane.admission(200, R"({"status":"ready","binding":)" + binding_text + "}");
    (void)app.call(next++, "zorva_local_execution_prepare", R"({"planId":"plan-1"})", "main", 30s);

    std::string resolved = call(app, "zorva_tirzo_create_resolve",
                                R"({"repositoryHandleId":)" + lanes_jq(handle) +
                                    R"(,"purpose":"workspace_execution","harnessId":"claude-code"})");
    ASSERT_TRUE(resolved.starts_with("ok: ")) << resolved;
    // Skips the four characters of "ok: ", whose presence was just asserted.
    auto reply = base::json::parse(resolved.substr(4));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->as_object().size(), 3u);  // no model, no controls: three keys
    EXPECT_EQ(reply->find("cwd")->as_string(), checkout.native());
    // The record call must hand this id back, together with the same handle and purpose.
    std::string resolution = reply->find("resolutionId")->as_string();

    // The daemon confirms the subscription, streams a turn, then answers the agent read.
    const std::string agent = "ses-1";
    const std::string item_a = R"({"kind":"message","text":"caf\u00e9 \u0000 done"})";
    const std::string item_b = R"({"kind":"tool","n":3})";
    // The steps are played in this order, so the complete turn is streamed before the agent read
    // is answered. That answer gives the cwd with a trailing slash, and recording must still
    // accept it as the checkout.
    daemon.script({lane::await_hello(), lane::server_info(), lane::subscription_reply(R"(["ses-1"])"),
                   lane::stream_frame(lane::turn("turn_started", agent, "turn-1")),
                   lane::stream_frame(lane::item(agent, "turn-1", item_a)),
                   lane::stream_frame(lane::item(agent, "turn-1", item_b)),
                   lane::stream_frame(lane::turn("turn_completed", agent, "turn-1")),
                   lane::agent_reply(R"({"cwd":)" + lanes_jq(checkout.native() + "/") +
                                     R"(,"provider":"claude-code","archivedAt":null,"status":"running"})")});
    EXPECT_EQ(call(app, "zorva_tirzo_lane_record",
                   R"({"sessionId":"ses-1","repositoryHandleId":)" + lanes_jq(handle) +
                       R"(,"purpose":"workspace_execution","resolutionId":")" + resolution + "\"}"),
              "ok: {}");
    EXPECT_EQ(call(app, "zorva_tirzo_session_repository", R"({"sessionId":"ses-1"})"),
              "ok: {\"repositoryHandleId\":" + lanes_jq(handle) + "}");

    // The agent's work, then the daemon reports it archived.
    std::ofstream(checkout / "tracked.txt", std::ios::trunc) << "two\n";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the settle call. The name has a space and the file is never added to git.
    std::ofstream(checkout / "new file.txt") << "fresh";
    // A new script for the settle call: this time the agent read carries an archive time and the
    // status "closed".
    daemon.script({lane::await_hello(), lane::server_info(),
                   lane::agent_reply(R"({"cwd":)" + lanes_jq(checkout.native()) +
                                     R"(,"provider":"claude-code","archivedAt":"2026-12-17T07:00:00Z","status":"closed"})")});
    EXPECT_EQ(call(app, "zorva_tirzo_lane_settle", R"({"sessionId":"ses-1"})"),
              R"(ok: {"cleanupComplete":true,"receipt":"completed"})");
    ::umask(saved_umask);

    // The digest again, from git itself.
    auto diff = git.git(checkout, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
    ASSERT_EQ(diff.status, 0);
    // git diff HEAD leaves out untracked files, so the new one enters the digest separately, as
    // its name and the hash of its five bytes.
    std::vector<lane_receipts::UntrackedEntry> untracked = {
        {"new file.txt", base::digest_hex(base::sha256(std::string_view("fresh")))}};
    std::string worktree = lane_receipts::worktree_diff_digest(diff.out, untracked);
    // Kept in the order they were streamed.
    std::vector<Value> items = {*lane_receipts::parse_evidence_json(item_a), *lane_receipts::parse_evidence_json(item_b)};
    // Binds turn id, items and worktree state together, so a difference in one of them shows up as
    // a different digest.
    std::string expected = lane_receipts::lane_evidence_digest("turn-1", items, worktree);

    // Both receipts reach the control plane once each, chained (reports run in the background).
    std::vector<Value> receipts;
    // Polls for up to 100 times 100 ms, about 10 s, and stops as soon as two receipts are there.
    for (int i = 0; i < 100 && (receipts = plane.reported_receipts()).size() < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(receipts.size(), 2u);
    // The loop stops at two, so this pause gives a wrongly repeated report time to arrive before
    // the count is taken again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(plane.reported_receipts().size(), 2u);
    EXPECT_EQ(receipts[0].find("kind")->as_string(), "started");
    EXPECT_EQ(*receipts[0].find("sequence")->as_u64(), 0u);
    EXPECT_EQ(receipts[1].find("kind")->as_string(), "completed");
    EXPECT_EQ(*receipts[1].find("sequence")->as_u64(), 1u);
    // The chain: receipt 1 names receipt 0 as its predecessor, and both belong to the same lane.
    EXPECT_EQ(receipts[1].find("predecessorReceiptId")->as_string(), receipts[0].find("receiptId")->as_string());
    EXPECT_EQ(receipts[1].find("laneId")->as_string(), receipts[0].find("laneId")->as_string());
    EXPECT_EQ(receipts[1].find("evidenceDigest")->as_string(), expected);

    // The record is gone, and so is the reader: its connection to the daemon ended.
    EXPECT_EQ(call(app, "zorva_tirzo_lanes_open", R"({"repositoryHandleId":)" + lanes_jq(handle) + "}"),
              R"(ok: {"lanes":[]})");
    EXPECT_EQ(call(app, "zorva_tirzo_session_repository", R"({"sessionId":"ses-1"})"),
              R"(ok: {"repositoryHandleId":null})");
    // Connection 0 is the first one the daemon saw. Its end may come after the settle reply, hence
    // the wait, and the empty check guards the index.
    EXPECT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }, 10s));
    // Settling is not repeatable: with the record gone, the same session now counts as missing.
    EXPECT_EQ(call(app, "zorva_tirzo_lane_settle", R"({"sessionId":"ses-1"})"), R"(error: {"reason":"local_execution_lane_missing"})");
}

TEST_F(LanesEndToEnd, TheGuardComesBeforeEverythingAndTheRequestIsReadStrictly) {
    HeadlessApp app(options);  // no contexts, no sign-in
    const char* commands[] = {"zorva_tirzo_lane_clear", "zorva_tirzo_worktree_gone", "zorva_tirzo_session_repository"};
    for (const char* cmd : commands) {
        // The request is well formed here, so the refusal comes from the window name alone.
        EXPECT_EQ(call(app, cmd, R"({"sessionId":"ses-1"})", "settings"), R"(error: {"reason":"local_session_tirzo_not_allowed"})") << cmd;
        // From the main window the unknown field is reported, although nobody is signed in: the
        // request is read before the identity is looked up.
        EXPECT_EQ(call(app, cmd, R"({"sessionId":"ses-1","cwd":"/"})"),
                  fmt::format(R"(error: "invalid args `request` for command `{}`: unknown field `cwd`, expected `sessionId`")", cmd));
    }
    // Uses app.call directly, because the helper would add the very key whose absence is tested.
    EXPECT_EQ(reply_text(app.call(next++, "zorva_tirzo_receipts_refused", "{}")),
              R"(error: "command zorva_tirzo_receipts_refused missing required key request")");
    // A request may also be an array of field values in order. Two values for one field are too
    // many, while the single value in the next call is accepted and gets as far as the missing
    // identity.
    EXPECT_EQ(call(app, "zorva_tirzo_receipts_refused", R"(["repo-1","x"])"),
              R"(error: "invalid args `request` for command `zorva_tirzo_receipts_refused`: invalid length 2, expected fewer elements in array")");
    EXPECT_EQ(call(app, "zorva_tirzo_receipts_refused", R"(["repo-1"])"), R"(error: {"reason":"local_session_tirzo_identity_unavailable"})");
    // The text "true" is not taken for a boolean; the wrong type is refused before the identity
    // check.
    EXPECT_EQ(call(app, "zorva_tirzo_lane_settle", R"({"sessionId":"s","cleanupComplete":"true"})"),
              R"(error: "invalid args `request` for command `zorva_tirzo_lane_settle`: invalid type: string \"true\", expected a boolean")");
    // One value fills sessionId and cleanupComplete may be left out, so this request is read
    // successfully and fails only on the identity.
    EXPECT_EQ(call(app, "zorva_tirzo_lane_settle", R"(["s"])"), R"(error: {"reason":"local_session_tirzo_identity_unavailable"})");
    EXPECT_EQ(call(app, "zorva_tirzo_create_resolve", R"({"repositoryHandleId":"r","purpose":"product_planning"})", "other"),
              R"(error: {"reason":"local_session_tirzo_not_allowed"})");
}

}  // namespace
