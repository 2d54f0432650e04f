// A user's whole session through the real binary and our real sidecar host beside it, as
// the front end drives it: sign in and pick a company, set up a repository (a clone of a
// GitHub-style remote on disk), bind the shell session, pick a harness, connect a model
// provider and load its catalog, plan in a conversation and bind its acceptance, prepare
// the plan's local execution, start the agent runtime and talk to it, run an agent lane of
// two turns and settle it, bring the plan's worktree into the checkout, resolve a defect,
// pair a phone, keep a notification, and sign out. Other parties are loopback stand-ins
// with bad manners: a chatty daemon, a tool whose children linger, names beginning with
// "-", a model provider that is slow to answer.
//
// Three runs of the same journey: as it is (the file store; the keyring run is a separate
// ctest entry that runs under a private session bus); over a booby-trapped repository and
// a polluted environment, where nothing the repository or environment names may ever run;
// and with the program killed at a random step and started again, where the journey goes
// on from what was stored and the control plane never sees one receipt in two versions.
// And once more as it is through the main window, under a virtual display (its own ctest
// entry starts it through xvfb-run): every command goes in by the page and the bridge the
// front end uses, and its reply comes back as the page got it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "conversations/conversation_fixture.hpp"
#include "notifications/metadata_fixture.hpp"
#include "phone_pairing/test_phone.hpp"
#include "support/app_store.hpp"
#include "support/booby_trap.hpp"
#include "support/daemon_home.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_daemon_lanes.hpp"
#include "support/fake_tirzo_cli.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/killing_git.hpp"
#include "support/sign_in_rig.hpp"
#include "x_window.hpp"
#include "zorva/base/codec.hpp"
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
using support::reply_text;
namespace lane = support::lane_daemon;
constexpr auto jq = support::json_quoted;

const std::string kCompany = "co-1";
const std::string kPlan = "plan-1";
const std::string kRevision = "rev_1";
const std::string kWorkspace = "pws_1";
const std::string kProviderKey = "sk-journey-0123456789abcdef";
const std::string kGroup = "grp_89abcdef" + std::string(24, '0');

// The model provider's listing, after a pause: a real one is seldom quick.
std::string model_listing() {
    std::this_thread::sleep_for(200ms);
    return R"({"data":[{"id":"journey-large","context_length":8192},{"id":"journey-small","context_length":4096}]})";
}

enum class RunKind { Plain, BoobyTrapped, Killed };

// How the commands reach the program: the headless shell's input, or the main window's page.
enum class Transport { Headless, Window };

// The main window's test probe: it relays each line the test writes to the program's input
// (a headless shell's call line) to the native side in the message the front end's bridge
// sends, the arguments as the text they are (their key order must reach the native side),
// and writes the reply it got back as the headless shell would, under the call's id. Events
// the page hears go out the same way; channel messages as lines of their own.
constexpr const char* kWindowProbe = R"JS(
const out = (line) => window.webkit.messageHandlers.zorvaProbe.postMessage(line);
const bridge = window.webkit.messageHandlers.zorva;
// Events as the front end hears them, through its own bridge module.
const front = await import('/assets/bridge.js');
for (const name of front.knownEvents) {
  await front.listen(name, (payload) =>
    out(name === 'zorva://channel' ? JSON.stringify(payload) : JSON.stringify({event: name, payload})));
}
window.__zorvaProbeFeed = async (line) => {
  const at = line.indexOf(',"args":');
  if (at < 0 || !line.endsWith('}')) return;
  let head;
  try {
    head = JSON.parse(line.slice(0, at) + '}');
  } catch {
    return;
  }
  let reply;
  try {
    reply = String(await bridge.postMessage(`{"cmd":${JSON.stringify(head.cmd)},"args":${line.slice(at + 8, -1)}}`));
  } catch (error) {
    reply = JSON.stringify({ok: false, error: String(error?.message ?? error)});
  }
  out(`{"id":${JSON.stringify(head.id)},${reply.trimStart().slice(1)}`);
};
out(JSON.stringify({event: 'window-probe-ready', payload: {location: location.href}}));
// Runs until the window closes: a promise nothing can resolve would be collected, and
// its call ended (and the program with it).
await new Promise((resolve) => { window.__zorvaProbeHeld = resolve; });
)JS";

class Journey : public ::testing::Test, protected support::SignInRig {
protected:
    Journey() : plane(server) {
        plane.companies(200, support::companies_json({kCompany, "co-2"}));
        plane.checkout_bindings();
        plane.report_verdicts({});
        provider.route("GET", "/v1/models", [](const support::FakeRequest&) { return support::FakeReply{200, model_listing()}; });

        // The user's repository: a remote on disk at a GitHub-style path, and the clone.
        fs::path remote_dir = git.root() / "github.com" / "vorlan";
        fs::create_directories(remote_dir);
        fs::path seed = git.init_repo("-seed");
        git.commit_file(seed, "tracked.txt", "one\n");
        git.commit_file(seed, "bin.dat", std::string("\x00\xff\x01", 3));
        git.commit_file(seed, "src/main.txt", "one\n");
        git.git_ok(remote_dir, {"clone", "-q", "--bare", "--", seed.native(), "widget.git"});
        remote = remote_dir / "widget.git";
        checkout = git.clone(remote, "-checkout");
        // The program's environment names nobody: merges and keeps take the repository's identity.
        git.git_ok(checkout, {"config", "user.name", "Dee Veloper"});
        git.git_ok(checkout, {"config", "user.email", "dee@example.test"});

        // The installation: the binary, our sidecar host beside it, and a harness of the user's.
        support::place_file(support::app_binary(), install / "vorlan-zorva");
        support::place_file(ZORVA_SIDECAR_HOST, install / "vorlan-zorva-sidecar-host");
        fs::create_directories(tools);
        for (const fs::path& tool_path : {harness_tool, picked_tool}) {
            fs::copy_file("/bin/true", tool_path);
            fs::permissions(tool_path, fs::perms::owner_all);
        }

        daemon_home.write_identity(relay_endpoint(), false);
        options.binary = install / "vorlan-zorva";
        options.env.emplace_back("VORLAN_ZORVA_RELAY_ENDPOINT", relay_endpoint());
        options.env.emplace_back("VORLAN_ZORVA_RELAY_TLS", "0");
        if (std::getenv("ZORVA_SECRET_SERVICE_EXPECTED")) {
            // The keyring run: the program finds the session bus and chooses the keyring.
            options.unset_env.push_back("VORLAN_ZORVA_SECRET_STORE");
            if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
        }
    }
    ~Journey() override {
        if (app) {
            if (transport == Transport::Window) x_window::ask_windows_to_close(app->pid());
            app->close_input();
            (void)app->wait_exit(10s);
        }
    }

    // The phone relay a sealed envelope names; the desktop itself never connects to it.
    std::string relay_endpoint() const { return fmt::format("127.0.0.1:{}", relay.port()); }

    // ---- the program ----------------------------------------------------------------------

    void launch() {
        support::AppOptions launched = options;
        if (run == RunKind::BoobyTrapped) {
            // The polluted environment as the program's parent has it.
            support::PollutedEnvironment polluted(*trap);
            for (char** entry = environ; *entry; ++entry) {
                std::string_view text(*entry);
                auto eq = text.find('=');
                std::string name(text.substr(0, eq));
                if (name.starts_with("GIT_")) launched.env.emplace_back(name, std::string(text.substr(eq + 1)));
            }
        }
        if (transport == Transport::Window) {
            std::ofstream(probe_prefix.string() + ".probe.js", std::ios::trunc) << kWindowProbe;
            launched.env.emplace_back("VORLAN_ZORVA_SHELL", "gtk");
            launched.env.emplace_back("VORLAN_ZORVA_TEST_PROBE", probe_prefix.string());
            // The web view's script engine, built without type information, releases its
            // shared objects through the copy of that code this binary carries, where the
            // sanitizer cannot tell their type: not a fault of ours to report.
            const fs::path suppressions = home.path() / "web-view.ubsan.supp";
            std::ofstream(suppressions, std::ios::trunc) << "vptr:_Sp_counted_base<\n";
            const char* ubsan = std::getenv("UBSAN_OPTIONS");
            launched.env.emplace_back("UBSAN_OPTIONS", std::string(ubsan && *ubsan ? ubsan : "print_stacktrace=1") +
                                                           ":suppressions=" + suppressions.string());
        }
        app.emplace(launched);
        if (transport == Transport::Window) {
            // The page relays once the window has loaded the front end, on the app's own origin.
            auto ready = app->event("window-probe-ready", 120s);
            const Value* payload = ready ? ready->find("payload") : nullptr;
            const Value* location = payload ? payload->find("location") : nullptr;
            ASSERT_TRUE(location && location->is_string()) << line_text(ready) << "\n" << app->stderr_text();
            EXPECT_EQ(location->as_string(), "zorva://localhost/index.html");
        }
    }
    // What the front end calls when the window opens again: both binds.
    void rebind() {
        EXPECT_EQ(call("zorva_local_repository_setup_bind", setup_args()), R"(ok: {"status":"bound"})");
        EXPECT_EQ(call("zorva_local_shell_session_bind", shell_args()),
                  R"(ok: {"revokedGrants":0,"browserSessionsClosed":0})");
    }
    std::string setup_args() const {
        return fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"{}"}}}})", kCompany, device);
    }
    std::string shell_args() const {
        return fmt::format(R"({{"request":{{"accountRef":"{}","deviceRef":"{}","planWorkspaceRef":"{}"}}}})", kCompany,
                           device, kWorkspace);
    }

    std::string call(std::string_view cmd, const std::string& args = "{}", std::string_view window = "main") {
        return reply_text(app->call(next++, cmd, args, window, 60s));
    }
    std::string request(std::string_view cmd, const std::string& request_json) {
        return call(cmd, R"({"request":)" + request_json + "}");
    }
    std::optional<Value> value_of(const std::string& reply) {
        if (!reply.starts_with("ok: ")) return std::nullopt;
        auto parsed = base::json::parse(reply.substr(4));
        return parsed ? std::optional<Value>(std::move(*parsed)) : std::nullopt;
    }
    // A command that opens the file dialog, answered with FOLDER.
    std::string through_dialog(std::string_view cmd, const std::string& args, const fs::path& folder) {
        if (transport == Transport::Window) {
            // The toolkit's own chooser opens: the path is typed into it as a person types it.
            int id = next++;
            app->send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{}}})", id, cmd, args));
            if (!x_window::answer_file_chooser(app->pid(), folder, 60s)) return "<no dialog>";
            return reply_text(app->reply(id, 60s));
        }
        int id = next++;
        app->send(fmt::format(R"({{"id":{},"cmd":"{}","window":"main","args":{}}})", id, cmd, args));
        auto dialog = app->event("headless-file-dialog");
        if (!dialog) return "<no dialog>";
        app->send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                              jq(folder.native())));
        return reply_text(app->reply(id, 60s));
    }
    // The test's own git, which nothing the repository configures may steer either.
    support::GitRun own_git(const fs::path& dir, std::vector<std::string> args) const {
        std::vector<std::string> all = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                        "-c", "commit.gpgSign=false"};
        all.insert(all.end(), args.begin(), args.end());
        return git.git(dir, all);
    }
    std::string own_git_ok(const fs::path& dir, std::vector<std::string> args) const {
        auto ran = own_git(dir, std::move(args));
        EXPECT_EQ(ran.status, 0) << ran.err;
        while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
        return ran.out;
    }

    // The checkout's worktrees, as git lists them.
    std::vector<fs::path> worktrees() const {
        std::vector<fs::path> out;
        std::string list = own_git_ok(checkout, {"worktree", "list", "--porcelain"});
        for (std::size_t at = list.find("worktree "); at != std::string::npos; at = list.find("\nworktree ", at + 1)) {
            std::size_t start = list.find(' ', at) + 1, end = list.find('\n', start);
            out.emplace_back(list.substr(start, end - start));
        }
        return out;
    }

    // ---- the steps ------------------------------------------------------------------------

    void sign_in_and_pick_a_company() {
        int id = next++;
        ASSERT_EQ(line_text(sign_in(*app, id, {"jr-access-1", "jr-refresh-1", "jr-code-1"})),
                  fmt::format(R"({{"id":{},"ok":true,"value":null}})", id));
        std::string resolved = call("zorva_native_companies_resolve");
        EXPECT_TRUE(resolved.starts_with(R"(ok: {"status":"ready","activeCompanyId":"co-1")")) << resolved;
        std::string other = call("zorva_native_company_select", R"({"companyId":"co-2"})");
        EXPECT_TRUE(other.starts_with(R"(ok: {"status":"ready","activeCompanyId":"co-2")")) << other;
        std::string chosen = call("zorva_native_company_select", R"({"companyId":"co-1"})");
        EXPECT_TRUE(chosen.starts_with(R"(ok: {"status":"ready","activeCompanyId":"co-1")")) << chosen;
        auto session = value_of(call("zorva_native_auth_session"));
        ASSERT_TRUE(session && session->find("deviceId") && session->find("companyId"));
        EXPECT_EQ(session->find("companyId")->as_string(), kCompany);
        device = session->find("deviceId")->as_string();
    }

    void set_up_the_repository() {
        ASSERT_EQ(call("zorva_local_repository_setup_bind", setup_args()), R"(ok: {"status":"bound"})");
        auto picked = value_of(through_dialog("zorva_local_repository_pick", "{}", checkout));
        ASSERT_TRUE(picked && picked->find("repositoryHandleId"));
        handle = picked->find("repositoryHandleId")->as_string();
        // The remote's owner and name come from the checkout's own origin.
        std::string inspected = call("zorva_local_repository_inspect", R"({"repository_handle_id":")" + handle + "\"}");
        EXPECT_TRUE(inspected.starts_with("ok: ")) << inspected;
    }

    void bind_the_shell_session() {
        EXPECT_EQ(call("zorva_local_shell_session_bind", shell_args()),
                  R"(ok: {"revokedGrants":0,"browserSessionsClosed":0})");
    }

    void register_and_pick_a_harness() {
        std::string registered = request("zorva_local_executable_register",
                                         R"({"entryId":"agent-1","source":"byo_approved","executablePath":)" +
                                             jq(harness_tool.native()) + "}");
        EXPECT_NE(registered.find(R"("entryId":"agent-1","source":"byo_approved","sha256Pin":"sha256:)"),
                  std::string::npos)
            << registered;
        auto picked = through_dialog("zorva_local_harness_pick", R"({"kind":"pi"})", picked_tool);
        auto added = value_of(picked);
        ASSERT_TRUE(added && added->find("entryId")) << picked;
        harness_entry = added->find("entryId")->as_string();
        std::string listed = call("zorva_local_registry_list");
        EXPECT_NE(listed.find(jq(harness_entry)), std::string::npos) << listed;
        std::string catalog = call("zorva_local_harness_catalog");
        EXPECT_NE(catalog.find(R"("harnessId":")" + harness_entry + "\""), std::string::npos) << catalog;
    }

    void connect_a_provider_and_load_its_catalog() {
        std::string saved = request("zorva_local_provider_connection_save",
                                    fmt::format(R"({{"label":"Journey","presetKind":"custom","endpoint":"{}/v1/","apiKey":"{}"}})",
                                                provider.origin(), kProviderKey));
        EXPECT_NE(saved.find(R"("endpoint":")" + provider.origin() + R"(/v1")"), std::string::npos) << saved;
        std::string catalog = request("zorva_local_provider_catalog", R"({"repositoryHandleId":)" + jq(handle) + "}");
        EXPECT_NE(catalog.find("journey-large"), std::string::npos) << catalog;
        EXPECT_NE(catalog.find("journey-small"), std::string::npos) << catalog;
        EXPECT_EQ(catalog.find(kProviderKey), std::string::npos);
        bool asked_with_the_key = false;
        for (const auto& asked : provider.requests())
            asked_with_the_key |= asked.header("authorization") == "Bearer " + kProviderKey;
        EXPECT_TRUE(asked_with_the_key);
    }

    // The snapshot of the checkout that planning saw, as our sidecar host's repository view names it.
    std::string repository_snapshot_id() {
        auto view = value_of(request("zorva_local_repository_view_load",
                                     R"({"repositoryHandleId":)" + jq(handle) + R"(,"planId":null,"operation":{"kind":"overview"}})"));
        const Value* text = view ? view->find("projectionJson") : nullptr;
        auto projection = base::json::parse(text && text->is_string() ? text->as_string() : "null");
        const Value* id = projection ? projection->find("snapshotId") : nullptr;
        EXPECT_TRUE(id && id->is_string() && id->as_string().starts_with("repo_sha256_"));
        return id && id->is_string() ? id->as_string() : "repo_sha256_" + std::string(64, '0');
    }

    void plan_in_a_conversation_and_bind_its_acceptance() {
        const std::string scope = fmt::format(R"({{"planWorkspaceRef":"{}","repositoryHandleId":"{}"}})", kWorkspace, handle);
        auto created = value_of(request("zorva_product_conversation_catalog_create", scope));
        ASSERT_TRUE(created && created->find("conversations")) << "no catalog";
        const auto& conversations = created->find("conversations")->as_array();
        ASSERT_FALSE(conversations.empty());
        // The state as the front end keeps it once the plan is accepted: one draft with its
        // planning evidence on a snapshot of the repository, and the acceptance binding.
        support::StateDocBuilder doc;
        if (const Value* ref = conversations.back().find("conversationRef")) doc.conversationRef = ref->as_string();
        doc.repositoryHandleId = handle;
        const std::string evidence =
            fmt::format(R"({{"basis":"snapshot","schemaVersion":2,"world":{{"baselineCommitHash":"{}","baselineTreeHash":"{}",)"
                        R"("repositorySnapshotId":"{}","repositoryWorldModelId":"wm_1"}}}})",
                        own_git_ok(checkout, {"rev-parse", "HEAD"}), own_git_ok(checkout, {"rev-parse", "HEAD^{tree}"}),
                        repository_snapshot_id());
        doc.drafts.push_back({.draft = R"({"title":"first","steps":[{"b":2,"a":1}]})", .evidence = evidence});
        doc.acceptanceBinding = fmt::format(
            R"({{"acceptedRevisionId":"{}","planWorkspaceId":"{}","directConversationId":"dc_1",)"
            R"("continuity":{{"deviceConversationRef":"{}","sourceCursor":1}},"planningEvidence":{},)"
            R"("acceptanceEvidenceFingerprint":"{}","placement":{{"kind":"local","deviceId":"{}",)"
            R"("repositoryHandleId":"{}","localRuntimeReleaseId":"{}"}},"acceptedAt":5}})",
            kRevision, kWorkspace, doc.conversationRef, evidence, conversations_test::digest('a'), device, handle,
            conversations::kLocalDriverRelease);
        conversation = conversations_test::record_of(doc);
        conversation_ref = conversation.conversationRef;
        EXPECT_EQ(request("zorva_product_conversation_persist", conversations::serialize_conversation_record(conversation)),
                  "ok: null");
        EXPECT_EQ(call("zorva_product_conversation_load", R"({"conversation_ref":")" + conversation_ref + "\"}"),
                  "ok: " + conversations::serialize_conversation_record(conversation));
        conversations::BindRequest bind = conversations_test::bind_request_for(conversation, kRevision, kWorkspace);
        bind.placement = conversations_test::local_placement(device, handle);
        const std::string bound = request("zorva_product_conversation_bind_acceptance", base::json::to_json(bind));
        EXPECT_EQ(bound, "ok: " + conversations::serialize_acceptance_binding(bind.binding()));
        acceptance = bind;
    }

    // The accepted plan's world, as our sidecar host computes it from the evidence.
    void load_the_system_map() {
        std::string loaded = call("zorva_local_system_map_load", R"({"conversation_ref":")" + conversation_ref + "\"}");
        EXPECT_TRUE(loaded.starts_with(R"(ok: {"contractVersion":"zorva-local-system-map.v1","projectionJson":")"))
            << loaded;
    }

    local_execution::ExecutionBinding execution_binding() const {
        return {1,           kCompany, device, kPlan, kRevision, kWorkspace, "conn-1", handle,
                acceptance.directConversationId, std::string(conversations::kLocalDriverRelease),
                acceptance.draftFingerprint};
    }

    // Our sidecar host materialises the accepted plan source into a new plan worktree.
    void prepare_the_local_execution() {
        std::string binding_text;
        local_execution::write_execution_binding(execution_binding(), binding_text);
        plane.admission(200, R"({"status":"ready","binding":)" + binding_text + "}");
        prepared = call("zorva_local_execution_prepare", fmt::format(R"({{"planId":"{}"}})", kPlan));
        auto status = value_of(call("zorva_local_plan_worktree_status", fmt::format(R"({{"planId":"{}"}})", kPlan)));
        ASSERT_TRUE(prepared.starts_with("ok: ") && status && status->find("planWorktreeId")) << prepared;
        EXPECT_EQ(prepared, R"(ok: {"status":"ready","binding":)" + binding_text + "}");
        plan_worktree_id = status->find("planWorktreeId")->as_string();
        EXPECT_EQ(status->find("state")->as_string(), "ready");
        for (const fs::path& p : worktrees())
            if (p != checkout) plan_worktree = p;
        EXPECT_FALSE(plan_worktree.empty());
    }

    // The program ended as the user ends it: the window closed as a window manager asks, or
    // the end of the headless shell's input.
    void stop() {
        if (transport == Transport::Window) {
            EXPECT_EQ(x_window::ask_windows_to_close(app->pid()), 1);
        }
        app->close_input();
        EXPECT_EQ(app->wait_exit(30s), 0);
        keep_stderr(*app);
        app.reset();
    }
    template <class F>
    void with_store(F body) {
        if (std::getenv("ZORVA_SECRET_SERVICE_EXPECTED")) ::unsetenv("VORLAN_ZORVA_SECRET_STORE");
        else ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
        auto store = support::open_app_store(home.path());
        ASSERT_TRUE(store);
        body(*store);
    }

    void ensure_the_daemon_and_talk_to_it() {
        tool.install_for_user(home.path());
        daemon.script({support::daemon_step::await_frames(1), support::daemon_step::echo()});
        tool.script("ensure", std::string(R"({"ok":true,"started":true,"listen":)") + jq(daemon.listen()) +
                                  R"(,"password":"pw-\"1","startedAt":"2026-12-17T06:00:00Z","executionMode":"none","clients":)" +
                                  jq(daemon_home.clients().native()) + "}");
        auto ensured = value_of(request("zorva_tirzo_daemon_ensure", R"({"repositoryHandleId":)" + jq(handle) + "}"));
        ASSERT_TRUE(ensured && ensured->find("projectKey"));
        project_key = ensured->find("projectKey")->as_string();
        const std::uint32_t channel = 40;
        auto connected = app->call(next++, "zorva_tirzo_connect",
                                   fmt::format(R"({{"request":{{"projectKey":"{}"}},"channel":{}}})", project_key, channel),
                                   "main", 30s);
        const Value* value = connected ? connected->find("value") : nullptr;
        ASSERT_TRUE(value && value->find("connectionId")) << line_text(connected);
        const std::string id = value->find("connectionId")->as_string();
        auto opened = app->channel_message(channel, 15s);
        EXPECT_EQ(opened ? base::json::write(*opened) : "<none>", R"({"kind":"open"})");
        // The runtime reads the first frame as its greeting and echoes what follows.
        EXPECT_EQ(request("zorva_tirzo_send", fmt::format(R"({{"connectionId":"{}","text":"{{\"type\":\"hello\"}}"}})", id)),
                  "ok: null");
        EXPECT_EQ(request("zorva_tirzo_send", fmt::format(R"({{"connectionId":"{}","text":"caf\u00e9"}})", id)), "ok: null");
        auto echoed = app->channel_message(channel, 15s);
        EXPECT_EQ(echoed ? base::json::write(*echoed) : "<none>", R"({"kind":"text","data":"café"})");
        EXPECT_EQ(request("zorva_tirzo_disconnect", fmt::format(R"({{"connectionId":"{}"}})", id)), "ok: null");
    }

    // The lane: resolved and recorded, two turns streamed, the agent's work, settled.
    void run_an_agent_lane() {
        std::string resolved = request("zorva_tirzo_create_resolve",
                                       R"({"repositoryHandleId":)" + jq(handle) +
                                           R"(,"purpose":"workspace_execution","harnessId":"claude-code"})");
        auto reply = value_of(resolved);
        ASSERT_TRUE(reply && reply->find("cwd") && reply->find("resolutionId")) << resolved;
        lane_cwd = reply->find("cwd")->as_string();
        EXPECT_EQ(lane_cwd, plan_worktree.empty() ? checkout : plan_worktree);
        const std::string resolution = reply->find("resolutionId")->as_string();

        const std::string agent = "ses-1";
        daemon.script({lane::await_hello(), lane::server_info(), lane::subscription_reply(R"(["ses-1"])"),
                       lane::stream_frame(lane::turn("turn_started", agent, "turn-1")),
                       lane::stream_frame(lane::item(agent, "turn-1", R"({"kind":"message","text":"reading"})")),
                       lane::stream_frame(lane::turn("turn_completed", agent, "turn-1")),
                       lane::stream_frame(lane::turn("turn_started", agent, "turn-2")),
                       lane::stream_frame(lane::item(agent, "turn-2", lane_items[0])),
                       lane::stream_frame(lane::item(agent, "turn-2", lane_items[1])),
                       lane::stream_frame(lane::turn("turn_completed", agent, "turn-2")),
                       lane::agent_reply(R"({"cwd":)" + jq(lane_cwd.native() + "/") +
                                         R"(,"provider":"claude-code","archivedAt":null,"status":"running"})")});
        EXPECT_EQ(request("zorva_tirzo_lane_record",
                          R"({"sessionId":"ses-1","repositoryHandleId":)" + jq(handle) +
                              R"(,"purpose":"workspace_execution","resolutionId":")" + resolution + "\"}"),
                  "ok: {}");
        EXPECT_EQ(request("zorva_tirzo_session_repository", R"({"sessionId":"ses-1"})"),
                  "ok: {\"repositoryHandleId\":" + jq(handle) + "}");
        // Both turns are in before the agent's work is done.
        EXPECT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c.back().frames.size() >= 2; }, 10s));

        std::ofstream(lane_cwd / "tracked.txt", std::ios::trunc) << "two\n";
        std::ofstream(lane_cwd / "new file.txt") << "fresh";
        daemon.script({lane::await_hello(), lane::server_info(),
                       lane::agent_reply(R"({"cwd":)" + jq(lane_cwd.native()) +
                                         R"(,"provider":"claude-code","archivedAt":"2026-12-17T07:00:00Z","status":"closed"})")});
        EXPECT_EQ(request("zorva_tirzo_lane_settle", R"({"sessionId":"ses-1"})"),
                  R"(ok: {"cleanupComplete":true,"receipt":"completed"})");
        EXPECT_EQ(request("zorva_tirzo_lanes_open", R"({"repositoryHandleId":)" + jq(handle) + "}"),
                  R"(ok: {"lanes":[]})");
    }

    // The settled lane's receipts at the control plane: chained, once each, the evidence as git has it.
    void check_the_receipts() {
        auto diff = own_git(lane_cwd, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
        ASSERT_EQ(diff.status, 0) << diff.err;
        std::vector<lane_receipts::UntrackedEntry> untracked = {
            {"new file.txt", base::digest_hex(base::sha256(std::string_view("fresh")))}};
        std::string worktree = lane_receipts::worktree_diff_digest(diff.out, untracked);
        std::vector<Value> items = {*lane_receipts::parse_evidence_json(lane_items[0]),
                                    *lane_receipts::parse_evidence_json(lane_items[1])};
        const std::string expected = lane_receipts::lane_evidence_digest("turn-2", items, worktree);

        std::vector<Value> receipts;
        for (int i = 0; i < 100 && distinct(receipts = plane.reported_receipts()).size() < 2; ++i)
            std::this_thread::sleep_for(100ms);
        auto ids = distinct(receipts);
        ASSERT_EQ(ids.size(), 2u);
        const Value& started = ids.begin()->second.find("kind")->as_string() == "started" ? ids.begin()->second
                                                                                           : ids.rbegin()->second;
        const Value& final = &started == &ids.begin()->second ? ids.rbegin()->second : ids.begin()->second;
        EXPECT_EQ(started.find("kind")->as_string(), "started");
        EXPECT_EQ(*started.find("sequence")->as_u64(), 0u);
        EXPECT_EQ(final.find("kind")->as_string(), "completed");
        EXPECT_EQ(*final.find("sequence")->as_u64(), 1u);
        EXPECT_EQ(final.find("predecessorReceiptId")->as_string(), started.find("receiptId")->as_string());
        EXPECT_EQ(final.find("laneId")->as_string(), started.find("laneId")->as_string());
        EXPECT_EQ(final.find("evidenceDigest")->as_string(), expected);
        if (run != RunKind::Killed) {
            EXPECT_EQ(receipts.size(), 2u) << "submitted once each";
        }
    }
    // The receipts by id; a receipt sent again must be the same receipt.
    static std::map<std::string, Value> distinct(const std::vector<Value>& receipts) {
        std::map<std::string, Value> by_id;
        for (const Value& r : receipts) {
            auto [at, fresh] = by_id.emplace(r.find("receiptId")->as_string(), r);
            if (!fresh) {
                EXPECT_EQ(base::json::write(at->second), base::json::write(r)) << "one receipt in two versions";
            }
        }
        return by_id;
    }

    // Status, preflight and integration of the plan worktree into the checkout.
    void integrate_the_plan_worktree() {
        ASSERT_FALSE(plan_worktree.empty());
        // The lane's work committed on the plan branch, as the agent would leave it.
        own_git_ok(plan_worktree, {"add", "-A"});
        own_git_ok(plan_worktree, {"commit", "-q", "-m", "The agent's work"});
        const std::string plan_tip = own_git_ok(plan_worktree, {"rev-parse", "HEAD"});
        const std::string before = own_git_ok(checkout, {"rev-parse", "HEAD"});
        const std::string ids = fmt::format(R"("planId":"{}","planWorktreeId":"{}")", kPlan, plan_worktree_id);
        std::string status = call("zorva_local_plan_worktree_status", fmt::format(R"({{"planId":"{}"}})", kPlan));
        EXPECT_NE(status.find(R"("state":"ready")"), std::string::npos) << status;
        auto shown = value_of(call("zorva_local_plan_worktree_preflight",
                                   "{" + ids + R"(,"action":"integrate","targetBranch":"main"})"));
        ASSERT_TRUE(shown && shown->find("preflightDigest"));
        std::string integrated = call("zorva_local_plan_worktree_integrate",
                                      "{" + ids + R"(,"targetBranch":"main","preflightDigest":")" +
                                          shown->find("preflightDigest")->as_string() + R"(","confirm":true})");
        if (run == RunKind::BoobyTrapped) {
            // The trapped repository gives every path merge and diff drivers of its own
            // configuration: the merge would run them, so it is refused before it starts
            // and the checkout is left as it was.
            EXPECT_NE(integrated.find(R"("status":"refused","reason":"plan_worktree_integration_merge_driver_unsupported")"),
                      std::string::npos)
                << integrated;
            EXPECT_EQ(own_git_ok(checkout, {"rev-parse", "HEAD"}), before);
            EXPECT_EQ(own_git_ok(checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
            return;
        }
        EXPECT_NE(integrated.find(R"("status":"applied")"), std::string::npos) << integrated;
        // The checkout holds the merge commit of both, and nothing else changed.
        const std::string merge = own_git_ok(checkout, {"rev-parse", "HEAD"});
        EXPECT_EQ(own_git_ok(checkout, {"rev-parse", "HEAD^1"}), before);
        EXPECT_EQ(own_git_ok(checkout, {"rev-parse", "HEAD^2"}), plan_tip);
        EXPECT_EQ(own_git_ok(checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(own_git_ok(checkout, {"diff", "--name-only", "HEAD^1", "HEAD"}),
                  own_git_ok(checkout, {"diff", "--name-only", before, plan_tip}));
        EXPECT_EQ(own_git_ok(checkout, {"rev-parse", "refs/heads/main"}), merge);
    }

    // A defect reported on the merged work: its resolution from prepare to removal.
    void resolve_a_defect() {
        const std::string scope = fmt::format(R"("projectId":"proj-1","repositoryHandleId":"{}")", handle);
        std::string prepared_fix = call("zorva_defect_resolution_prepare",
                                        fmt::format(R"({{{},"groupId":"{}","defectIds":["d-1"],)"
                                                    R"("repositoryFullName":"vorlan/widget","reviewId":null}})",
                                                    scope, kGroup));
        auto fix = value_of(prepared_fix);
        ASSERT_TRUE(fix && fix->find("resolutionId")) << prepared_fix;
        const std::string id = fix->find("resolutionId")->as_string();
        EXPECT_EQ(call("zorva_defect_resolution_find", fmt::format(R"({{{},"groupId":"{}"}})", scope, kGroup)),
                  prepared_fix);
        std::string status = call("zorva_defect_resolution_status", fmt::format(R"({{{},"groupIds":["{}"]}})", scope, kGroup));
        EXPECT_NE(status.find(R"("ahead":0,"broughtIn":true,"leftOut":[])"), std::string::npos) << status;

        fs::path fixed;
        for (const fs::path& p : worktrees())
            if (p.filename() == "fix-" + id.substr(5)) fixed = p;
        ASSERT_FALSE(fixed.empty());
        ASSERT_TRUE(fs::exists(fixed));

        // The agent's side: its red report, the fix, the green report; then the fix applied
        // in the checkout and its report, which removes the resolution and posts the results.
        agent_fixes_the_defect(id, fixed);
        EXPECT_FALSE(fs::exists(fixed));
        EXPECT_EQ(call("zorva_defect_resolution_find", fmt::format(R"({{{},"groupId":"{}"}})", scope, kGroup)), "ok: null");
    }

    // The control plane's defect routes: the defect with its red test, and the results it is told.
    void serve_defects() {
        server.route("POST", "/defects/list", [](const support::FakeRequest&) {
            return support::FakeReply{200, R"({"defects":[{"defectId":"d-1"}]})"};
        });
        server.route("POST", "/defects/get", [](const support::FakeRequest&) {
            return support::FakeReply{200, R"({"defectId":"d-1","tests":{"red":{"target":{"testFile":"tests/d1.test"}}}})"};
        });
        server.route("POST", "/defects/result", [](const support::FakeRequest& sent) {
            auto body = base::json::parse(sent.body);
            const Value* result = body ? body->find("result") : nullptr;
            const bool green = result && result->is_string() && result->as_string() == "green_after_fix";
            return support::FakeReply{200, std::string(R"({"recorded":true,"defectId":"d-1","status":")") +
                                                (green ? "fixed" : "red_confirmed") + "\"}"};
        });
    }
    std::string defect_op(const std::string& id, const std::string& operation) {
        return request("zorva_tirzo_resolve_defect_op",
                       fmt::format(R"({{"resolutionId":"{}","operation":{}}})", id, operation));
    }
    void agent_fixes_the_defect(const std::string& id, const fs::path& fixed) {
        serve_defects();
        EXPECT_EQ(defect_op(id, R"({"operation":"list_defects"})"),
                  R"(ok: {"answer":{"defects":[{"defectId":"d-1"}]},"recorded":null})");
        std::string got = defect_op(id, R"({"operation":"get_defect","defectId":"d-1"})");
        EXPECT_TRUE(got.starts_with(R"(ok: {"answer":{"defectId":"d-1")")) << got;
        // The red test, written and shown failing on the unfixed code.
        fs::create_directories(fixed / "tests");
        std::ofstream(fixed / "tests/d1.test") << "expects fixed\n";
        EXPECT_EQ(defect_op(id, R"({"operation":"report_defect_result","defectId":"d-1","result":"red_fails_on_base"})"),
                  R"(ok: {"answer":{"recorded":true,"defectId":"d-1","status":"red_confirmed"},)"
                  R"("recorded":{"defectId":"d-1","status":"red_confirmed"}})");
        // The fix, kept, and the test now passing.
        std::ofstream(fixed / "src/main.txt") << "fixed\n";
        const std::string diff = call("zorva_defect_resolution_diff", fmt::format(R"({{"resolutionId":"{}"}})", id));
        EXPECT_NE(diff.find(R"({"path":"src/main.txt","additions":1,"deletions":1})"), std::string::npos) << diff;
        EXPECT_EQ(call("zorva_defect_resolution_keep", fmt::format(R"({{"resolutionId":"{}","message":"Fix d-1"}})", id)),
                  R"(ok: {"kept":true})");
        const std::string kept = own_git_ok(fixed, {"rev-parse", "HEAD"});
        EXPECT_EQ(defect_op(id, R"({"operation":"report_defect_result","defectId":"d-1","result":"green_after_fix"})"),
                  R"(ok: {"answer":{"recorded":true,"defectId":"d-1","status":"fixed"},)"
                  R"("recorded":{"defectId":"d-1","status":"fixed","fix":{"commitSha":")" + kept + R"(","uncommitted":false}}})");
        // The applying lane's one ordinary commit in the checkout, then its report: the
        // resolution goes, and the defect is reported green after the fix.
        own_git_ok(checkout, {"cherry-pick", kept});
        const std::string commit = own_git_ok(checkout, {"rev-parse", "HEAD"});
        const std::size_t results_before = server.count("POST", "/defects/result");
        std::string applied = request("zorva_tirzo_resolve_applied",
                                      fmt::format(R"({{"resolutionId":"{}","outcome":"applied","commit":"{}","detail":"Applied it"}})",
                                                  id, commit));
        EXPECT_NE(applied.find(R"("outcome":"applied","commit":")" + commit + "\""), std::string::npos) << applied;
        EXPECT_NE(applied.find(R"("worktreeRemoved":true,"results":[{"defectId":"d-1","status":"fixed")"), std::string::npos)
            << applied;
        EXPECT_EQ(server.count("POST", "/defects/result"), results_before + 1);
    }

    void pair_a_phone_and_seal() {
        std::string identity = call("zorva_phone_identity");
        auto parsed = value_of(identity);
        ASSERT_TRUE(parsed && parsed->find("identityPublicKey")) << identity;
        auto identity_bytes = base::base64url_decode_unpadded(parsed->find("identityPublicKey")->as_string());
        ASSERT_TRUE(identity_bytes && identity_bytes->size() == 32);
        std::optional<phone_pairing::PublicKey> identity_key(std::in_place);
        std::copy(identity_bytes->begin(), identity_bytes->end(), identity_key->begin());
        std::string approved = request("zorva_phone_pairing_approve",
                                       fmt::format(R"({{"phoneId":"{}","phonePublicKey":"{}"}})", phone.id, phone.key_text()));
        auto approval = value_of(approved);
        ASSERT_TRUE(approval && approval->find("approvalSignature")) << approved;
        auto signature = base::base64url_decode_unpadded(approval->find("approvalSignature")->as_string());
        ASSERT_TRUE(signature);
        EXPECT_TRUE(phone_pairing_test::approval_verifies(*identity_key, phone, device, *signature));
        EXPECT_EQ(request("zorva_phone_approved", fmt::format(R"({{"phoneId":"{}"}})", phone.id)), R"(ok: {"approved":true})");

        // The seal of the project whose runtime runs, for this phone: the phone opens it.
        std::string sealed = request(
            "zorva_phone_envelopes_seal",
            fmt::format(R"({{"phones":[{{"phoneId":"{}","publicKey":"{}"}}],"projects":[{{"repositoryHandleId":"{}","projectId":"Widget"}}]}})",
                        phone.id, phone.key_text(), handle));
        auto envelopes = value_of(sealed);
        ASSERT_TRUE(envelopes && envelopes->find("envelopes")) << sealed;
        ASSERT_EQ(envelopes->find("envelopes")->as_array().size(), 1u) << sealed;
        const Value& envelope = envelopes->find("envelopes")->as_array()[0];
        auto ciphertext = base::base64url_decode_unpadded(envelope.find("ciphertext")->as_string());
        ASSERT_TRUE(ciphertext);
        auto opened = phone.open(*ciphertext);
        ASSERT_TRUE(opened);
        EXPECT_NE(opened->find(relay_endpoint()), std::string::npos) << *opened;
        auto envelope_signature = base::base64url_decode_unpadded(envelope.find("signature")->as_string());
        ASSERT_TRUE(envelope_signature);
        EXPECT_TRUE(phone_pairing_test::envelope_verifies(*identity_key, phone.id, device, "Widget",
                                                          *envelope.find("issuedAt")->as_u64(), *ciphertext,
                                                          *envelope_signature));
    }

    void keep_a_notification() {
        notifications_test::Metadata document = notifications_test::empty_document(1);
        const std::string saved = request("zorva_notifications_save",
                                          R"({"metadata":)" + notifications::serialize_notification_metadata(document) +
                                              R"(,"expectedRevision":0})");
        EXPECT_EQ(saved, "ok: true");
        EXPECT_EQ(call("zorva_notifications_load"), "ok: " + notifications::serialize_notification_metadata(document));
        EXPECT_EQ(call("zorva_notifications_submit", R"({"notification_id":")" + notifications_test::hex_id('a') + "\"}"),
                  R"(ok: "unavailable")");
    }

    void sign_out() {
        server.script("POST", "/api/vorlan-auth/oauth2/revoke", {{200, "{}"}, {200, "{}"}});
        server.script("GET", "/api/vorlan-auth/oauth2/end-session", {{200, ""}});
        EXPECT_EQ(call("zorva_native_auth_sign_out"), "ok: null");
        EXPECT_EQ(call("zorva_native_auth_session"), R"(ok: {"status":"account_required"})");
        // The broker acts for nobody, the phone's approvals need an account, the notification is gone.
        EXPECT_EQ(call("zorva_local_broker_revoke_all", R"({"reason":"r"})"),
                  R"(error: {"reason":"broker_context_unestablished"})");
        EXPECT_EQ(call("zorva_defect_resolution_status",
                       fmt::format(R"({{"projectId":"proj-1","repositoryHandleId":"{}","groupIds":[]}})", handle)),
                  R"(error: {"reason":"defect_resolution_sign_in_required"})");
        EXPECT_EQ(call("zorva_local_repository_setup_bind", setup_args()), R"(ok: {"status":"bound"})");
        EXPECT_EQ(call("zorva_notifications_load"), "ok: null");
        EXPECT_EQ(server.count("POST", "/api/vorlan-auth/oauth2/revoke"), 2u);
        stop();
        // Started again, it is still signed out.
        launch();
        EXPECT_EQ(call("zorva_native_auth_session"), R"(ok: {"status":"account_required"})");
    }

    // ---- the walk -------------------------------------------------------------------------

    struct Step {
        const char* name;
        void (Journey::*walk)();
        // Walked again from the start after a kill in its midst, the step holds: its
        // commands answer the same for what is already done.
        bool walks_again;
    };
    static constexpr Step kSteps[] = {
        {"sign in and pick a company", &Journey::sign_in_and_pick_a_company, false},
        {"set up the repository", &Journey::set_up_the_repository, false},
        {"bind the shell session", &Journey::bind_the_shell_session, true},
        {"register and pick a harness", &Journey::register_and_pick_a_harness, false},
        {"connect a provider and load its catalog", &Journey::connect_a_provider_and_load_its_catalog, true},
        {"plan and bind the acceptance", &Journey::plan_in_a_conversation_and_bind_its_acceptance, false},
        {"load the system map", &Journey::load_the_system_map, true},
        {"prepare the local execution", &Journey::prepare_the_local_execution, true},
        {"ensure the daemon and talk to it", &Journey::ensure_the_daemon_and_talk_to_it, true},
        {"run an agent lane", &Journey::run_an_agent_lane, false},
        {"check the receipts", &Journey::check_the_receipts, true},
        {"integrate the plan worktree", &Journey::integrate_the_plan_worktree, false},
        {"resolve a defect", &Journey::resolve_a_defect, false},
        {"pair a phone and seal", &Journey::pair_a_phone_and_seal, true},
        {"keep a notification", &Journey::keep_a_notification, false},
        {"sign out", &Journey::sign_out, false},
    };

    // Nothing the repository or the environment names ran at any step so far.
    void no_sentinel(const char* step) {
        if (run != RunKind::BoobyTrapped) return;
        EXPECT_TRUE(trap->sprung().empty()) << "after \"" << step << "\": " << ::testing::PrintToString(trap->sprung());
    }

    // The program killed at once, as a crash or a power cut would, and started again.
    void kill_and_restart() {
        ::kill(app->pid(), SIGKILL);
        EXPECT_EQ(app->wait_exit(30s), 128 + SIGKILL);
        app.reset();
        launch();
        rebind();
        // The admission lives as long as the program: the front end prepares again.
        if (prepared.starts_with("ok: ") || prepared.starts_with("error: {")) {
            EXPECT_EQ(call("zorva_local_execution_prepare", fmt::format(R"({{"planId":"{}"}})", kPlan)), prepared);
        }
        // So does the agent runtime's registration: ensured again.
        if (!project_key.empty()) {
            tool.script("ensure", std::string(R"({"ok":true,"started":false,"listen":)") + jq(daemon.listen()) +
                                      R"(,"password":"pw-\"1","startedAt":"2026-12-17T06:00:00Z","executionMode":"none","clients":)" +
                                      jq(daemon_home.clients().native()) + "}");
            auto ensured = value_of(request("zorva_tirzo_daemon_ensure", R"({"repositoryHandleId":)" + jq(handle) + "}"));
            ASSERT_TRUE(ensured && ensured->find("projectKey"));
            EXPECT_EQ(ensured->find("projectKey")->as_string(), project_key);
        }
    }

    // STEP walked while the program is killed after DELAY ms; what it saw of the kill is
    // no finding of its own.
    void walk_until_killed(const Step& step, int delay_ms) {
        const pid_t pid = app->pid();
        std::thread killer([pid, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(pid, SIGKILL);
        });
        {
            ::testing::TestPartResultArray seen;
            ::testing::ScopedFakeTestPartResultReporter swallowed(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &seen);
            (this->*step.walk)();
        }
        killer.join();
    }

    void walk(RunKind kind, Transport through = Transport::Headless) {
        run = kind;
        transport = through;
        std::size_t kill_before = 0;
        if (run == RunKind::BoobyTrapped) {
            trap.emplace(git.root());
            trap->arm(git, checkout);
            ASSERT_TRUE(trap->sprung().empty()) << "the setup ran a trap: " << trap->sprung().front();
        }
        std::mt19937 random(std::random_device{}());
        bool in_its_midst = false;
        if (run == RunKind::Killed) {
            // A step after the first binds: before it, or in its midst when it can be walked
            // again, the program is killed and started again.
            kill_before = std::uniform_int_distribution<std::size_t>(2, std::size(kSteps) - 1)(random);
            in_its_midst = kSteps[kill_before].walks_again && (random() & 1);
            // ZORVA_JOURNEY_KILL=<step>[:midst] repeats a run that failed.
            if (const char* chosen = std::getenv("ZORVA_JOURNEY_KILL")) {
                kill_before = std::clamp<std::size_t>(std::strtoul(chosen, nullptr, 10), 2, std::size(kSteps) - 1);
                in_its_midst = std::string_view(chosen).ends_with(":midst") && kSteps[kill_before].walks_again;
            }
            std::cout << "killed " << (in_its_midst ? "in the midst of" : "before") << " step " << kill_before << ": "
                      << kSteps[kill_before].name << "\n";
        }
        const mode_t saved_umask = ::umask(0);  // the program must keep its folders private by itself
        launch();
        for (std::size_t i = 0; i < std::size(kSteps); ++i) {
            const Step& step = kSteps[i];
            SCOPED_TRACE(step.name);
            if (run == RunKind::Killed && i == kill_before) {
                if (in_its_midst) walk_until_killed(step, std::uniform_int_distribution<int>(0, 1500)(random));
                kill_and_restart();
            }
            (this->*step.walk)();
            no_sentinel(step.name);
            if (HasFatalFailure()) break;
        }
        ::umask(saved_umask);
        // Under umask 000 nothing the program keeps is writable by others. What lies below a
        // folder nobody else may enter (a worktree git checked out with the user's umask) is
        // out of their reach whatever its own mode.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home.path() / "data", ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->is_symlink()) continue;
            const fs::perms mode = it->status().permissions();
            EXPECT_EQ(mode & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << it->path();
            if (it->is_directory() && (mode & (fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none)
                it.disable_recursion_pending();
        }
        if (run == RunKind::BoobyTrapped) {
            // The traps were live: git run as the repository asks springs them.
            git.git(checkout, {"status"});
            EXPECT_FALSE(trap->sprung().empty());
        }
        // No secret of the session reached a log.
        if (app) keep_stderr(*app);
        for (const std::string& secret : {std::string("jr-access-1"), std::string("jr-refresh-1"), kProviderKey,
                                          std::string("pw-\\\"1")})
            EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        if (HasFailure() && transport == Transport::Window)
            std::cout << "the program's stderr, the last of it:\n"
                      << logs.substr(logs.size() - std::min<std::size_t>(logs.size(), 20000)) << "\n";
    }

    support::FakeControlPlane plane;
    support::FakeHttpsServer provider{support::FakeHttpsServer::Transport::PlainHttp};
    support::FakeHttpsServer relay{support::FakeHttpsServer::Transport::PlainHttp};
    support::GitSandbox git;
    support::FakeTirzoCli tool;
    support::FakeDaemon daemon;
    support::DaemonHome daemon_home;
    fs::path install = home.path() / "install", tools = home.path() / "tools";
    fs::path harness_tool = tools / "-agent", picked_tool = tools / "-pi";
    fs::path remote, checkout, plan_worktree, lane_cwd;
    std::optional<support::BoobyTrap> trap;
    // Drives either shell: the window's probe speaks the headless shell's lines.
    std::optional<HeadlessApp> app;
    Transport transport = Transport::Headless;
    fs::path probe_prefix = home.path() / "window-probe";
    phone_pairing_test::TestPhone phone;
    RunKind run = RunKind::Plain;
    int next = 1;
    std::string device, handle, harness_entry, conversation_ref, prepared, plan_worktree_id, project_key;
    conversations::ConversationRecord conversation;
    conversations::BindRequest acceptance;
    const std::string lane_items[2] = {R"({"kind":"message","text":"caf\u00e9 \u0000 done"})", R"({"kind":"tool","n":3})"};
};

TEST_F(Journey, FromSignInToSignOut) {
    if (std::getenv("ZORVA_SECRET_SERVICE_EXPECTED") == nullptr && std::getenv("ZORVA_SECRET_SERVICE_SKIP") != nullptr)
        GTEST_SKIP() << "the keyring run found no private Secret Service: " << std::getenv("ZORVA_SECRET_SERVICE_SKIP");
    walk(RunKind::Plain);
}

TEST_F(Journey, OverABoobyTrappedRepositoryNothingItNamesRuns) { walk(RunKind::BoobyTrapped); }

TEST_F(Journey, KilledAtARandomStepAndStartedAgain) { walk(RunKind::Killed); }

TEST_F(Journey, ThroughTheWindow) {
    if (!std::getenv("ZORVA_JOURNEY_WINDOW") || !std::getenv("DISPLAY"))
        GTEST_SKIP() << "walked by its own ctest entry, under a virtual display (xvfb-run)";
    walk(RunKind::Plain, Transport::Window);
}


// The program killed at a chosen point of the plan worktree's creation inside the local
// execution's prepare (support/killing_git.hpp, first on the program's PATH): started
// again, the prepare makes the plan's worktree, the user's repository lists its worktrees
// and deletes the user's own branch, and no lock of ours is left in it.
class JourneyKilledInTheCreation : public Journey, public ::testing::WithParamInterface<const char*> {};

TEST_P(JourneyKilledInTheCreation, ThePrepareMakesThePlanOnTheNextStart) {
    const fs::path points = home.path() / "kill-points";
    fs::create_directories(points / "bin");
    support::place_killing_git(points / "bin" / "git", git.git_path(), points);
    for (auto& [name, value] : options.env)
        if (name == "PATH") value = (points / "bin").string() + ":" + value;
    git.git_ok(checkout, {"branch", "mine"});
    launch();
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(kSteps[i].name);
        (this->*kSteps[i].walk)();
        ASSERT_FALSE(HasFatalFailure());
    }
    std::string binding_text;
    local_execution::write_execution_binding(execution_binding(), binding_text);
    plane.admission(200, R"({"status":"ready","binding":)" + binding_text + "}");
    std::ofstream(points / "point") << GetParam();
    app->send(fmt::format(R"({{"id":{},"cmd":"zorva_local_execution_prepare","window":"main","args":{{"planId":"{}"}}}})",
                          next++, kPlan));
    for (int i = 0; i < 6000 && !fs::exists(points / "reached"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(points / "reached")) << "the kill point was never reached";
    fs::remove(points / "point");
    ::kill(app->pid(), SIGKILL);
    EXPECT_EQ(app->wait_exit(30s), 128 + SIGKILL);
    app.reset();
    launch();
    rebind();
    prepare_the_local_execution();
    auto listed = git.git(checkout, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("quenox-provisioning"), std::string::npos) << listed.out;
    EXPECT_EQ(git.git(checkout, {"branch", "-D", "mine"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Points, JourneyKilledInTheCreation, ::testing::Values("entry", "commondir", "gitdir", "dotgit", "lock"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
