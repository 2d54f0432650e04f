// The agent sign-in commands through the real binary's headless shell, with the fake tool
// installed for the private user: argument errors before the window check, the sign-in
// code rules, the own sign-in status through the tool, and tool runs that hang without
// holding up broker commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "support/fake_tirzo_cli.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using support::FakeTirzoCli;

// Expectations compare the written JSON as text, so key order and spacing have to match, not just
// the values.
std::string headless_compact(const Value& v) { return base::json::write(v); }

// "ok: <value>" or "error: <rejection>", or "<no reply>".
std::string headless_outcome(const std::optional<Value>& line) {
    // A reply that doesn't arrive in time becomes a string of its own, so it fails a comparison
    // with a readable message and no null is dereferenced.
    if (!line) return "<no reply>";
    const Value* ok = line->find("ok");
    // Only a real boolean true counts as success; ok missing, false or of another type takes the
    // error branch. Both dereferences rely on the reply carrying "value" on success and "error"
    // otherwise.
    if (ok && ok->is_bool() && ok->as_bool()) return "ok: " + headless_compact(*line->find("value"));
    return "error: " + headless_compact(*line->find("error"));
}

// Writes the text as a JSON string with its surrounding quotes, so codes holding tabs, newlines or
// quotes can be pasted into a request and still reach the command as test data.
std::string headless_quoted(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

// One app process with its own fake tool. Members are destroyed in reverse order, so the app goes
// away before the fake it may still be running; keep fake declared ahead of app.
struct SignInSession {
    FakeTirzoCli fake;
    support::HeadlessApp app;
    // Id for the next request. Replies are matched to requests by id, so code that sends directly
    // through app has to advance it as well.
    int next = 1;

    // The fake is installed in the body because the private home folder is only known once app has
    // been built.
    explicit SignInSession(support::AppOptions options = {}) : app(std::move(options)) { fake.install_for_user(app.home()); }
    // Sends one command under a fresh id and waits up to 20 seconds for its reply. Tests that need
    // several commands in flight use app.send and app.reply instead.
    std::string call(std::string_view cmd, std::string_view args = "{}", std::string_view window = "main") {
        return headless_outcome(app.call(next++, cmd, args, window, 20s));
    }
};

// Each expected rejection holds the complete error object, so a change to a code, to the wording
// or to the key order fails the tests that use it.
const std::string kSignInNotAllowed = R"(error: {"code":"not_allowed","message":"This window can't run agents."})";
const std::string kSandbox =
    R"(error: {"code":"sandbox_unavailable","message":"Signing in here is for projects in the macOS sandbox. On this computer, agents use your own Claude Code and Codex logins."})";
const std::string kInvalidCode =
    R"(error: {"code":"invalid","message":"That code couldn't be used. Paste the code the sign-in page shows."})";
const std::string kSignInNotRunning = R"(error: {"code":"not_running","message":"That sign-in has already ended."})";

TEST(SignInCommands, StatusIsAConstantWithoutSigningIn) {
    SignInSession s;
    EXPECT_EQ(s.call("zorva_tirzo_agent_sign_in_status"),
              R"(ok: {"supported":false,"claude":{"signedIn":false},"codex":{"signedIn":false}})");
    // The window check applies even to a command whose answer is constant.
    EXPECT_EQ(s.call("zorva_tirzo_agent_sign_in_status", "{}", "other"), kSignInNotAllowed);
    EXPECT_TRUE(s.fake.calls().empty());
}

// Each case runs from an allowed and a refused window. A well-formed call from the refused window
// gets the window's rejection, while a malformed one gets the same argument error as from the main
// window, which is only possible if arguments are read first.
TEST(SignInCommands, ArgumentsAreReadBeforeTheWindowIsChecked) {
    SignInSession s;
    struct Case {
        const char* cmd;
        const char* args;
        std::string expected;  // from the main window; "other" gets the same argument errors
        bool well_formed;
    };
    // A request may be an object or an array of its fields in order: ["codex"] fills the single
    // field of a sign-in, while ["s"] is one element short for the code request. The provider
    // "all" is accepted for signing out but not for signing in. Cancelling an unknown sign-in
    // succeeds with null.
    const Case cases[] = {
        {"zorva_tirzo_agent_sign_in", R"({"request":{"provider":"claude"},"channel":7})", kSandbox, true},
        {"zorva_tirzo_agent_sign_in", R"({"request":["codex"],"channel":7})", kSandbox, true},
        {"zorva_tirzo_agent_sign_in", R"({"request":{"provider":"claude","extra":1},"channel":7})",
         R"(error: "invalid args `request` for command `zorva_tirzo_agent_sign_in`: unknown field `extra`, expected `provider`")",
         false},
        {"zorva_tirzo_agent_sign_in", R"({"request":{"provider":"all"},"channel":7})",
         R"(error: "invalid args `request` for command `zorva_tirzo_agent_sign_in`: unknown variant `all`, expected `claude` or `codex`")",
         false},
        {"zorva_tirzo_agent_sign_in", R"({"request":{"provider":"claude"}})",
         R"(error: "command zorva_tirzo_agent_sign_in missing required key channel")", false},
        {"zorva_tirzo_agent_sign_in", R"({"request":{"provider":"claude"},"channel":"seven"})",
         R"(error: "invalid args `channel` for command `zorva_tirzo_agent_sign_in`: invalid type: string \"seven\", expected u32")",
         false},
        {"zorva_tirzo_agent_sign_out", R"({"request":{"provider":"all"}})", kSandbox, true},
        {"zorva_tirzo_agent_sign_out", R"({"request":{}})",
         R"(error: "invalid args `request` for command `zorva_tirzo_agent_sign_out`: missing field `provider`")", false},
        {"zorva_tirzo_agent_sign_in_cancel", R"({"request":{"signInId":"anything"}})", "ok: null", true},
        {"zorva_tirzo_agent_sign_in_cancel", R"({"request":{"signInId":"a","signInId":"b"}})",
         R"(error: "the message is not JSON: duplicate field `signInId`")",  // refused as the call is read
         false},
        {"zorva_tirzo_agent_sign_in_code", R"({"request":{"signInId":"s","code":"abc"}})", kSignInNotRunning, true},
        {"zorva_tirzo_agent_sign_in_code", R"({"request":["s"]})",
         R"(error: "invalid args `request` for command `zorva_tirzo_agent_sign_in_code`: invalid length 1, expected struct SignInCodeRequest with 2 elements")",
         false},
    };
    for (const Case& c : cases) {
        std::string main = s.call(c.cmd, c.args);
        std::string other = s.call(c.cmd, c.args, "settings");
        // Exact argument-error texts are the reader's; check the shape where it is ours.
        if (c.well_formed) {
            EXPECT_EQ(main, c.expected) << c.cmd << " " << c.args;
            EXPECT_EQ(other, kSignInNotAllowed) << c.cmd << " " << c.args;
        } else {
            // Argument errors are a bare JSON string, so the outcome goes on with a quote; errors
            // from the command itself are objects and would go on with a brace.
            EXPECT_TRUE(main.starts_with("error: \"")) << main;
            EXPECT_EQ(main, c.expected) << c.args;
            // Compared with the main window's actual answer, so this line checks that the window
            // made no difference, whatever the text is.
            EXPECT_EQ(other, main) << c.args;
        }
    }
    EXPECT_TRUE(s.fake.calls().empty());  // none of these runs the tool
}

TEST(SignInCommands, SignInCodeTable) {
    SignInSession s;
    std::string many_e_acute, many_four_byte;
    // Both strings have 2048 characters, but in UTF-8 they take 4096 and 8192 bytes. Accepting
    // both shows that the limit counts characters and not bytes.
    for (int i = 0; i < 2048; ++i) many_e_acute += "\u00e9", many_four_byte += "\U0001F600";
    struct Case {
        std::string code;
        bool accepted;
    };
    // White space is trimmed before counting: a space on each side of 2048 characters makes 2050,
    // and that still passes, while 2049 letters do not. The trimming covers Unicode spaces such as
    // U+3000 and U+2028. Control characters inside the code are refused, including U+007F and the
    // range around U+0085 and U+009F, but the no-break space U+00A0 is not a control character and
    // passes.
    const std::vector<Case> cases = {
        {"  abc  ", true},
        {"\u3000abc\u2028", true},
        {"", false},
        {"    ", false},
        {many_e_acute, true},
        {many_four_byte, true},
        {" " + many_e_acute + " ", true},
        {std::string(2049, 'a'), false},
        {many_e_acute + "a", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\u0085b", false},
        {"a\u007fb", false},
        {"a\u009fb", false},
        {"a\u00a0b", true},
    };
    for (const Case& c : cases) {
        std::string args = R"({"request":{"signInId":"s1","code":)" + headless_quoted(c.code) + "}}";
        // No sign-in is running, so a code that passes the checks gets "not running" and a bad one
        // gets "invalid". This also pins the order: the code is judged before the sign-in is
        // looked up.
        EXPECT_EQ(s.call("zorva_tirzo_agent_sign_in_code", args), c.accepted ? kSignInNotRunning : kInvalidCode)
            << base::scalar_count(c.code) << " characters";
    }
}

TEST(OwnSignInStatus, ReadsTheToolsReply) {
    SignInSession s;
    struct Case {
        std::string reply;
        std::string expected;
    };
    // One message for every successful-looking or garbled reply that doesn't have the expected
    // shape; the tool's raw output is not shown to the user.
    const std::string unreadable =
        R"(error: {"code":"start_failed","message":"Vorlan's agent runtime gave an answer the app couldn't read. Run \"vorlan setup runtime\" to set it up again."})";
    // A provider without signedIn is reported as null, meaning unknown, but a provider missing
    // altogether makes the reply unreadable. Unknown keys are dropped and the answer lists claude
    // first whatever order the tool used. Text before the JSON is not skipped. When the tool
    // reports a failure its message is trimmed and kept; the code bad_usage passes through, while
    // busy is turned into start_failed.
    const Case cases[] = {
        {R"({"ok":true,"claude":{"signedIn":true},"codex":{}})",
         R"(ok: {"claude":{"signedIn":true},"codex":{"signedIn":null}})"},
        {R"({"ok":true,"codex":{"signedIn":false},"claude":{"signedIn":null,"extra":1},"more":[]})",
         R"(ok: {"claude":{"signedIn":null},"codex":{"signedIn":false}})"},
        {R"({"ok":true,"claude":{"signedIn":true}})", unreadable},
        {"", unreadable},
        {"starting...\n{\"ok\":true,\"claude\":{},\"codex\":{}}", unreadable},
        {R"({"ok":false,"code":"bad_usage","message":" Try again. "})",
         R"(error: {"code":"bad_usage","message":"Try again."})"},
        {R"({"ok":false,"code":"busy","message":"b"})", R"(error: {"code":"start_failed","message":"b"})"},
    };
    for (const Case& c : cases) {
        // The script is replaced before each call, so an answer remembered from an earlier run
        // would fail the next case.
        s.fake.script("own-sign-in-status", c.reply);
        EXPECT_EQ(s.call("zorva_tirzo_own_agent_sign_in_status"), c.expected) << c.reply;
    }
    auto calls = s.fake.calls();
    // Exactly one tool run per call: nothing is cached, and an unreadable reply is not tried
    // again.
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"runtime-daemon", "own-sign-in-status", "--json"}));
    // Standard input and standard error are both detached, so the reply can come from standard
    // output alone.
    EXPECT_EQ(calls[0].stdin_target, "/dev/null");
    EXPECT_EQ(calls[0].stderr_target, "/dev/null");
    EXPECT_EQ(s.call("zorva_tirzo_own_agent_sign_in_status", "{}", "other"), kSignInNotAllowed);
    // The count hasn't moved, so the refused window was turned away before a tool was started.
    EXPECT_EQ(s.fake.calls().size(), std::size(cases));
}

TEST(OwnSignInStatus, NoHomeFolderOrNoRuntime) {
    // A relative HOME is treated as no home folder at all, not resolved against the working
    // directory. It shares the code runtime_missing with an absent runtime and differs only in the
    // message.
    SignInSession no_home(support::AppOptions{.env = {{"HOME", "relative/home"}}});
    EXPECT_EQ(no_home.call("zorva_tirzo_own_agent_sign_in_status"),
              R"(error: {"code":"runtime_missing","message":"The app couldn't find your home folder."})");
    SignInSession no_runtime;
    // Takes away the per-user manifest that the session's constructor installed, leaving the home
    // folder itself valid.
    fs::remove(no_runtime.app.home() / ".vorlan" / "tools" / "bundled-runtime.json");
    EXPECT_EQ(no_runtime.call("zorva_tirzo_own_agent_sign_in_status"),
              R"(error: {"code":"runtime_missing","message":"Vorlan's agent runtime isn't set up on this machine. Run \"vorlan setup runtime\", then try again."})");
}

// The setup hook records the manifest shipped in the resource folder (share/vorlan-zorva
// beside the binary's folder): its relative values resolve there, the tool is told where it
// is, and once it is gone nothing falls back to the per-user manifest.
TEST(OwnSignInStatus, TheShippedManifestIsRecordedAtStartUpWithNoFallback) {
    support::TempDir install("zorva-install");
    fs::create_directories(install.path() / "bin");
    fs::path binary = install.path() / "bin" / "vorlan-zorva";
    // The app finds its resource folder from where its binary lies, so the binary has to be placed
    // inside the made-up install for share/vorlan-zorva to be found.
    support::place_file(support::app_binary(), binary);
    fs::path runtime = install.path() / "share" / "vorlan-zorva" / "runtime";
    fs::create_directories(runtime);
    // The manifest names "node" as a relative value; this link gives it something to resolve to in
    // the runtime folder, with the shell as the interpreter.
    fs::create_symlink("/bin/sh", runtime / "node");
    FakeTirzoCli shipped;
    // The stream is a temporary that closes at the end of this statement, so the manifest is
    // complete on disk before the app starts and records it.
    std::ofstream(runtime / "bundled-runtime.json") << FakeTirzoCli::manifest_json("node", shipped.cli().string());
    shipped.script("own-sign-in-status", R"({"ok":true,"claude":{},"codex":{"signedIn":true}})");

    // The variable is set to a wrong path beforehand to show that the app overrides an inherited
    // value when it starts the tool.
    SignInSession s(support::AppOptions{.env = {{"VORLAN_RUNTIME_MANIFEST", "/tmp/not-this-one.json"}}, .binary = binary});
    // The per-user tool would answer false for both providers, the shipped one null and true, so
    // the reply alone tells which of them ran.
    s.fake.script("own-sign-in-status", R"({"ok":true,"claude":{"signedIn":false},"codex":{"signedIn":false}})");
    EXPECT_EQ(s.call("zorva_tirzo_own_agent_sign_in_status"),
              R"(ok: {"claude":{"signedIn":null},"codex":{"signedIn":true}})");
    ASSERT_EQ(shipped.calls().size(), 1u);
    EXPECT_TRUE(s.fake.calls().empty());
    // The folder is made canonical because the temporary directory may be reached through a
    // symbolic link, as it is on macOS, and the recorded path has its links resolved.
    fs::path recorded = fs::weakly_canonical(runtime) / "bundled-runtime.json";
    EXPECT_EQ(shipped.calls()[0].env.at("VORLAN_RUNTIME_MANIFEST"), recorded.string());

    // The record keeps pointing at the deleted file, so the next call fails although a working
    // per-user manifest is still installed.
    fs::remove(runtime / "bundled-runtime.json");
    EXPECT_EQ(s.call("zorva_tirzo_own_agent_sign_in_status"),
              R"(error: {"code":"runtime_missing","message":"Vorlan's agent runtime isn't set up on this machine. Run \"vorlan setup runtime\", then try again."})");
    EXPECT_TRUE(s.fake.calls().empty());
}

// A broker command answered on the blocking pool under the broker lock.
std::string broker_probe(SignInSession& s) { return s.call("zorva_local_repository_pick"); }

TEST(OwnSignInStatus, HangingToolsHoldUpNoOtherCommand) {
    SignInSession s;
    // The baseline is taken while nothing hangs. The probe's own answer is an error, which is
    // enough: later probes only have to give the same answer again.
    const std::string probe_answer = broker_probe(s);
    ASSERT_TRUE(probe_answer.starts_with("error: {\"reason\"")) << probe_answer;
    const std::string reply = R"({"ok":true,"claude":{"signedIn":true},"codex":{"signedIn":false}})";
    const std::string answer = R"(ok: {"claude":{"signedIn":true},"codex":{"signedIn":false}})";

    // Twenty at once, the first run to start hangs.
    s.fake.script("own-sign-in-status", reply, FakeTirzoCli::Behaviour::hang_first);
    std::vector<int> ids;
    for (int i = 0; i < 20; ++i) {
        // The id is noted before the next statement uses and advances it. The calls are sent
        // without waiting so that all twenty are in flight together; doubled braces are literal
        // braces to fmt.
        ids.push_back(s.next);
        s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_own_agent_sign_in_status","window":"main","args":{{}}}})",
                               s.next++));
    }
    std::vector<int> answered;
    for (int id : ids) {
        // Which id hangs isn't known, since the first run to start need not belong to the first
        // call sent. Each id therefore gets a short wait, and the ones without an answer are asked
        // again below.
        auto line = s.app.reply(id, 1s);
        if (line) {
            EXPECT_EQ(headless_outcome(line), answer);
            answered.push_back(id);
        }
    }
    // Up to 200 more rounds for slow machines, stopping once 19 of the 20 have answered. The
    // hanging id uses up its 50 ms in each round, so the loop can't spin.
    for (int i = 0; i < 200 && answered.size() < 19; ++i) {
        for (int id : ids) {
            if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
            if (auto line = s.app.reply(id, 50ms)) {
                EXPECT_EQ(headless_outcome(line), answer);
                answered.push_back(id);
            }
        }
    }
    // Nineteen answers while one run hangs show that the calls neither share that run nor queue
    // behind it.
    ASSERT_EQ(answered.size(), 19u);
    EXPECT_EQ(s.fake.hanging(), 1u);
    EXPECT_EQ(broker_probe(s), probe_answer);

    // More hanging runs than the blocking pool has threads: broker commands still answer.
    s.fake.script("own-sign-in-status", reply, FakeTirzoCli::Behaviour::hang);
    // hardware_concurrency may return 0, so the floor of 4 also covers an unknown count. With 8
    // hardware threads this gives 8 and ten hanging calls are sent; with 2 it gives 4 and six are
    // sent. The figure has to stay at least the pool's size for the test to prove anything.
    unsigned blocking_threads = std::max(4u, std::thread::hardware_concurrency());
    std::vector<int> hung;
    for (unsigned i = 0; i < blocking_threads + 2; ++i) {
        hung.push_back(s.next);
        s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_own_agent_sign_in_status","window":"main","args":{{}}}})",
                               s.next++));
    }
    // Waits up to 20 seconds for every new run to hang. The extra one is the run still hanging
    // from the first batch.
    for (int i = 0; i < 400 && s.fake.hanging() < hung.size() + 1; ++i) std::this_thread::sleep_for(50ms);
    // Must hold before the probes: with fewer runs hanging, a free pool thread could answer them
    // and hide a blocked pool.
    ASSERT_EQ(s.fake.hanging(), hung.size() + 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(broker_probe(s), probe_answer);
    EXPECT_EQ(s.call("zorva_tirzo_agent_sign_in_status"),
              R"(ok: {"supported":false,"claude":{"signedIn":false},"codex":{"signedIn":false}})");

    s.fake.release();
    // The first batch's unanswered call joins the list. The search can't come up empty, because
    // exactly 19 of the 20 distinct ids were answered.
    hung.push_back(*std::find_if(ids.begin(), ids.end(), [&](int id) {
        return std::find(answered.begin(), answered.end(), id) == answered.end();
    }));
    // Once released, each held call still gets its normal answer; none was dropped or failed for
    // having waited.
    for (int id : hung) EXPECT_EQ(headless_outcome(s.app.reply(id, 20s)), answer) << id;
}

}  // namespace
