// The daemon and connection commands through the real binary's headless shell: the fake
// tool's ensure reply names a fake daemon, a repository handle comes from a real pick, and
// the registration files are real files in a real clients folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "support/fake_daemon.hpp"
#include "support/fake_tirzo_cli.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "support/process_memory.hpp"
#include "support/proxy_events.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using support::FakeDaemon;
using support::FakeTirzoCli;
namespace step = support::daemon_step;

// Replies and events are compared as this text, so expected strings must match it in member order
// and spacing too.
std::string compact(const Value& v) { return base::json::write(v); }

// Flattens a reply to one string that a test can compare whole. A reply whose "ok" is missing or
// not true is read as an error and must then hold an "error" member. The "ok: " prefix is four
// characters long, which key_of relies on.
std::string outcome(const std::optional<Value>& line) {
    if (!line) return "<no reply>";
    const Value* ok = line->find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) return "ok: " + compact(*line->find("value"));
    return "error: " + compact(*line->find("error"));
}

// The result includes the surrounding quotes, so callers paste it straight into JSON as a value.
std::string json_quoted(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

// Builds the ensure reply that the fake tool prints. EXTRA is pasted as it is before the closing
// brace, so it must be empty or begin with a comma, as in `,"warning":"w"`.
std::string ensured(const std::string& listen, const std::string& password, const fs::path& clients,
                    const std::string& extra = "", bool started = true) {
    return std::string(R"({"ok":true,"started":)") + (started ? "true" : "false") + R"(,"listen":)" + json_quoted(listen) + R"(,"password":)" + json_quoted(password) +
           R"(,"startedAt":"2026-12-17T06:00:00Z","executionMode":"none","clients":)" + json_quoted(clients.native()) +
           extra + "}";
}

// Names are sorted because a directory iterator gives them in no fixed order. A folder that does
// not exist gives an empty list, not an exception, so an empty result means "no files" and not
// "the folder is there".
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

// The refusals as outcome() writes them, prefix included, so that a test can compare a whole call
// with one constant.
const std::string kNotAllowed = R"(error: {"code":"not_allowed","message":"This window can't run agents."})";
const std::string kNotFound =
    R"(error: {"code":"not_found","message":"That project isn't open in Vorlan on this machine."})";
const std::string kNotRunning =
    R"(error: {"code":"not_running","message":"The project's agent runtime isn't running. Open the project again to start it."})";

// One running app with its fake tool, a git repository and a picked handle for it. Members are
// destroyed in reverse order, so the app goes before the folders and the fake it uses; keep app
// declared after them.
struct Session {
    support::GitSandbox git;
    FakeTirzoCli fake;
    support::TempDir runtime_dir{"zorva-daemon-home"};
    support::HeadlessApp app;
    // Every command takes a fresh id from here, since replies are matched to calls by id. A test
    // that sends a command by hand must take its id from this counter too.
    int next = 1;
    // Starts above the channel 3 that a test passes by hand for a refused connect, so the two
    // cannot meet.
    std::uint32_t next_channel = 10;
    fs::path repo;
    std::string handle;

    // The fake is installed in the app's own home, so the app has to exist first. The repository
    // gets a commit and the device is bound before the pick, whose handle the later commands use.
    explicit Session(support::AppOptions options = {}) : app(std::move(options)) {
        fake.install_for_user(app.home());
        repo = git.init_repo("-widget");
        git.commit_file(repo, "README", "x\n");
        EXPECT_EQ(call("zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-a","deviceRef":"dev-1"}})"),
                  R"(ok: {"status":"bound"})");
        handle = pick(repo);
    }
    // Only names the folder; nothing in the session creates it. The registration files a test
    // finds there come from the app's handling of an ensure.
    fs::path clients() const { return runtime_dir.path() / "clients"; }

    // Sends one command and waits up to 20 seconds for its reply, so it cannot be used where the
    // reply depends on something the test does later; such tests use app.send and app.reply.
    std::string call(std::string_view cmd, std::string_view args = "{}", std::string_view window = "main") {
        return outcome(app.call(next++, cmd, args, window, 20s));
    }
    // The pick's reply comes only after its file dialog is answered. The command is therefore sent
    // without waiting, the dialog's number is read from the event, the folder is given as the
    // answer to that number, and only then is the reply awaited. An empty string means that no
    // handle was obtained.
    std::string pick(const fs::path& folder) {
        int id = next++;
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return "";
        auto n = dialog->find("payload")->find("dialog")->as_u64();
        app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *n, json_quoted(folder.native())));
        auto reply = app.reply(id);
        EXPECT_TRUE(reply && reply->find("ok")->as_bool()) << (reply ? compact(*reply) : "no reply");
        if (!reply || !reply->find("ok")->as_bool()) return "";
        return reply->find("value")->find("repositoryHandleId")->as_string();
    }
    std::string ensure(std::string_view window = "main") {
        return call("zorva_tirzo_daemon_ensure", R"({"request":{"repositoryHandleId":)" + json_quoted(handle) + "}}", window);
    }
    // Connects and gives the connection id and its channel.
    std::pair<std::string, std::uint32_t> connect(const std::string& key) {
        // A channel of its own for each connection keeps the events of several connections apart.
        std::uint32_t channel = next_channel++;
        auto reply = app.call(next++, "zorva_tirzo_connect",
                              fmt::format(R"({{"request":{{"projectKey":"{}"}},"channel":{}}})", key, channel), "main", 20s);
        // Stays empty when the connect is refused, so a caller that needs the connection must
        // check it.
        std::string id;
        if (reply && reply->find("ok")->as_bool()) id = reply->find("value")->find("connectionId")->as_string();
        return {id, channel};
    }
    // TEXT is escaped, ID is not. "ok: null" says only that the app accepted the frame; whether
    // the daemon got it has to be checked on the daemon's side.
    std::string send_text(const std::string& id, std::string_view text) {
        return call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","text":)" + json_quoted(text) + "}}");
    }
    // MEMBERS goes inside the request object after the connection id, so it must be empty or begin
    // with a comma, as in `,"code":4000`.
    std::string disconnect(const std::string& id, std::string_view members = "") {
        return call("zorva_tirzo_disconnect", R"({"request":{"connectionId":")" + id + "\"" + std::string(members) + "}}");
    }
    // The channel's events up to and including its close (or until none comes).
    std::vector<std::string> events_until_close(std::uint32_t channel) {
        std::vector<std::string> events;
        // The 15 seconds run anew for each message, so a missing close costs one such wait and
        // shows up as a list that does not end in a close event.
        while (auto message = app.channel_message(channel, 15s)) {
            events.push_back(compact(*message));
            if (events.back().starts_with(R"({"kind":"close")")) break;
        }
        return events;
    }
    std::string next_event(std::uint32_t channel) {
        auto message = app.channel_message(channel, 15s);
        return message ? compact(*message) : "<no event>";
    }
};

// Dropping four characters removes "ok: ". An error outcome is left as "r: {...", which does not
// parse, so each failure gives an empty key and callers print the whole outcome when they need the
// cause.
std::string key_of(const std::string& ensure_outcome) {
    auto value = base::json::parse(ensure_outcome.substr(4));
    if (!value || !value->find("projectKey")) return "";
    return value->find("projectKey")->as_string();
}

// Checks the whole event list against the shared proxy rules once for each password, and reports
// every fault instead of stopping at the first.
void expect_rules(const std::vector<std::string>& events, const std::vector<std::string>& passwords) {
    for (const auto& password : passwords)
        for (const auto& fault : support::proxy_event_faults(events, password)) ADD_FAILURE() << fault;
}

// Walks one project through a chain of ensures, each step starting from the entry the last one
// left: the same daemon, a new password, a new clients folder, a folder that cannot be made. The
// project key must stay the same throughout, while the registration file and the open connection
// show whether the entry was kept or renewed.
TEST(Ensure, KeepsAnUnchangedDaemonAndRenewsAChangedOne) {
    Session s;
    FakeDaemon daemon;
    // The first frame is the hello, which is only awaited; the frames after it come back, which
    // lets the test show that a connection is still alive.
    daemon.script({step::await_frames(1), step::echo()});
    // The blank notice is left out of the reply and the warning is passed on, as the expected text
    // below shows.
    s.fake.script("ensure", ensured(daemon.listen(), "pw-one", s.clients(), R"(,"notice":"  ","warning":"w")"));
    std::string first = s.ensure();
    const std::string key = key_of(first);
    ASSERT_EQ(key.size(), 35u) << first;
    EXPECT_EQ(first, R"(ok: {"projectKey":")" + key + R"(","started":true,"executionMode":"none","warning":"w"})");
    auto files = files_in(s.clients());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("desktop-")) << files[0];
    ASSERT_EQ(s.fake.calls().size(), 1u);
    EXPECT_EQ(s.fake.calls()[0].argv[1], "ensure");
    EXPECT_EQ(s.fake.calls()[0].argv[2], "--project");

    auto [id, channel] = s.connect(key);
    // 35 characters: the three of "pc_" and 32 more.
    ASSERT_TRUE(id.starts_with("pc_") && id.size() == 35) << id;
    EXPECT_EQ(s.next_event(channel), R"({"kind":"open"})");
    EXPECT_EQ(s.send_text(id, R"({"type":"hello"})"), "ok: null");

    // The same reply, and the same clients folder written with a trailing "/": nothing changes.
    s.fake.script("ensure", ensured(daemon.listen(), "pw-one", s.clients(), "", false));
    EXPECT_EQ(s.ensure(), R"(ok: {"projectKey":")" + key + R"(","started":false,"executionMode":"none"})");
    s.fake.script("ensure", ensured(daemon.listen(), "pw-one", s.clients().native() + "/"));
    EXPECT_EQ(key_of(s.ensure()), key);
    EXPECT_EQ(files_in(s.clients()), files);
    // The echo proves that the old connection itself lived through both ensures, which an
    // unchanged file name alone would not.
    EXPECT_EQ(s.send_text(id, "still open"), "ok: null");
    EXPECT_EQ(s.next_event(channel), R"({"kind":"text","data":"still open"})");

    // A new password: a new file, the old one gone, the connection closed as restarted.
    s.fake.script("ensure", ensured(daemon.listen(), "pw-two", s.clients()));
    EXPECT_EQ(key_of(s.ensure()), key);
    auto renewed = files_in(s.clients());
    ASSERT_EQ(renewed.size(), 1u);
    // One file both times, but under another name: the registration was replaced, not rewritten in
    // place.
    EXPECT_NE(renewed, files);
    EXPECT_EQ(s.next_event(channel), R"({"kind":"close","code":1001,"reason":"the runtime restarted"})");
    EXPECT_EQ(s.send_text(id, "after"), kNotRunning);

    // The clients folder in another letter case is another folder.
    fs::path other_case = s.runtime_dir.path() / "Clients";
    // The password is the same as before, so the folder alone causes the renewal, and the file in
    // the old folder must go.
    s.fake.script("ensure", ensured(daemon.listen(), "pw-two", other_case));
    EXPECT_EQ(key_of(s.ensure()), key);
    EXPECT_TRUE(files_in(s.clients()).empty());
    EXPECT_EQ(files_in(other_case).size(), 1u);

    // A clients folder under a regular file: start_failed, and the entry stays.
    std::ofstream(s.runtime_dir.path() / "plain") << "x";
    s.fake.script("ensure", ensured(daemon.listen(), "pw-three", s.runtime_dir.path() / "plain" / "clients"));
    EXPECT_EQ(s.ensure(),
              R"(error: {"code":"start_failed","message":"The app couldn't register with the project's agent runtime."})");
    EXPECT_EQ(files_in(other_case).size(), 1u);
    // A new connection opens with the old key, so the failed ensure neither dropped the entry nor
    // put "pw-three" in its place.
    auto [kept, kept_channel] = s.connect(key);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(s.next_event(kept_channel), R"({"kind":"open"})");

    // Another window: refused, and the tool is not run.
    const auto runs = s.fake.calls().size();
    EXPECT_EQ(s.ensure("settings"), kNotAllowed);
    EXPECT_EQ(s.fake.calls().size(), runs);
    // The arguments are checked before the window: a window that may not run agents still gets the
    // message about the unknown field, not the refusal.
    EXPECT_EQ(s.call("zorva_tirzo_daemon_ensure", R"({"request":{"repositoryHandleId":"h","x":1}})", "settings"),
              R"(error: "invalid args `request` for command `zorva_tirzo_daemon_ensure`: unknown field `x`, expected `repositoryHandleId`")");
    // The array form of the request is read as well; the handle is what is refused, and no tool
    // run follows.
    EXPECT_EQ(s.call("zorva_tirzo_daemon_ensure", R"({"request":["nope"]})"), kNotFound);
    EXPECT_EQ(s.fake.calls().size(), runs);

    for (const char* password : {"pw-one", "pw-two", "pw-three"})
        EXPECT_EQ(s.app.stderr_text().find(password), std::string::npos) << password;
}

// The daemon password leaves memory: ensures of an unchanged daemon keep the entry's copy and
// nothing else, however many there are; a renewed password takes the old one's place.
TEST(Ensure, RepeatedEnsuresLeaveNoCopyOfThePasswordButTheEntrys) {
    Session s;
    FakeDaemon daemon;
    // A tag new to each run keeps the scan from counting text of an earlier run. The two passwords
    // also differ before the tag, so a search for one never matches the other.
    const auto tag = fmt::format("{:016x}-{}", std::random_device{}() * 0x9e3779b97f4a7c15ull, static_cast<int>(::getpid()));
    const std::string password = "pw-scan-" + tag, renewed = "pw-renewed-" + tag;
    s.fake.script("ensure", ensured(daemon.listen(), password, s.clients()));
    // Gives the number of copies in the app's memory and where they lie, the places only for the
    // failure message. One needle is searched for, hence hits[0].
    auto copies = [&](const std::string& needle) {
        auto hits = support::find_in_process_memory(s.app.pid(), {needle});
        std::string places;
        for (const auto& where : hits[0].where) places += " " + where;
        return std::pair{hits[0].count, places};
    };
    std::string key;
    // A copy left behind by each ensure would add up, so the limit of one is checked after every
    // round and the message tells at which round it broke.
    for (int n = 1; n <= 7; ++n) {
        std::string reply = s.ensure();
        key = key_of(reply);
        ASSERT_FALSE(key.empty()) << reply;
        auto [count, places] = copies(password);
        // Zero would pass here too; the last check of the test, which demands exactly one, shows
        // that the scan can find a password at all.
        EXPECT_LE(count, 1u) << "after " << n << " ensures, found in" << places;
    }
    s.fake.script("ensure", ensured(daemon.listen(), renewed, s.clients()));
    ASSERT_EQ(key_of(s.ensure()), key);
    EXPECT_EQ(copies(password).first, 0u) << copies(password).second;
    EXPECT_LE(copies(renewed).first, 1u) << copies(renewed).second;
    // A reply the page cannot use (no clients folder to reach) leaves no copy either.
    s.fake.script("ensure", ensured(daemon.listen(), password, "relative/clients"));
    EXPECT_NE(s.ensure().find("error: "), std::string::npos);
    EXPECT_EQ(copies(password).first, 0u) << copies(password).second;
    // The scan sees what is there: the entry's password is found.
    EXPECT_EQ(copies(renewed).first, 1u);
}

// Stop works in a fixed order: connections closed, file deleted, tool run. Holding the tool's run
// open makes the first two visible before the third has ended, and the second half shows that they
// happen even when the tool cannot run.
TEST(Stop, ClosesTheConnectionsAndDeletesTheFileBeforeTheToolRuns) {
    Session s;
    FakeDaemon daemon;
    s.fake.script("ensure", ensured(daemon.listen(), "pw", s.clients()));
    const std::string key = key_of(s.ensure());
    ASSERT_FALSE(key.empty());
    auto [a, channel_a] = s.connect(key);
    auto [b, channel_b] = s.connect(key);
    EXPECT_EQ(s.next_event(channel_a), R"({"kind":"open"})");
    EXPECT_EQ(s.next_event(channel_b), R"({"kind":"open"})");

    // The stop run hangs: what stop does before the tool is visible while it runs.
    s.fake.script("stop", R"({"ok":true,"stopped":true})", FakeTirzoCli::Behaviour::hang);
    int stop_id = s.next++;
    // Sent without waiting: the reply cannot come until the hanging tool is released further down,
    // so a plain call would only time out.
    s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_daemon_stop","window":"main","args":{{"request":["{}"]}}}})",
                           stop_id, key));
    // Up to 400 waits of 25 ms, ten seconds in all, for the tool to start. Checking the folder
    // earlier would not tell whether the file went before the run or because of it.
    for (int i = 0; i < 400 && s.fake.hanging() == 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(s.fake.hanging(), 1u);
    EXPECT_TRUE(files_in(s.clients()).empty());
    const std::string stopped = R"({"kind":"close","code":1001,"reason":"the runtime was stopped"})";
    EXPECT_EQ(s.next_event(channel_a), stopped);
    EXPECT_EQ(s.next_event(channel_b), stopped);
    // The page's events are not enough: the daemon must see both sockets end, each with a close
    // frame that carries 1001.
    ASSERT_TRUE(daemon.wait_until([](const auto& c) { return c.size() == 2 && c[0].ended && c[1].ended; }));
    for (const auto& connection : daemon.connections()) {
        ASSERT_TRUE(connection.close_frame());
        EXPECT_EQ(connection.close_frame()->code, 1001);
    }
    s.fake.release();
    EXPECT_EQ(outcome(s.app.reply(stop_id, 20s)), R"(ok: {"stopped":true})");
    // The entry is gone after the first stop, so the same key is no longer known.
    EXPECT_EQ(s.call("zorva_tirzo_daemon_stop", R"({"request":{"projectKey":")" + key + "\"}}"), kNotFound);

    // A tool that cannot run: the rejection comes after the entry is gone.
    s.fake.script("ensure", ensured(daemon.listen(), "pw", s.clients()));
    ASSERT_EQ(key_of(s.ensure()), key);
    // Without this file the app cannot find its tool. It is removed only after the ensure, which
    // still needs the tool.
    fs::remove(s.app.home() / ".vorlan" / "tools" / "bundled-runtime.json");
    EXPECT_TRUE(s.call("zorva_tirzo_daemon_stop", R"({"request":{"projectKey":")" + key + "\"}}")
                    .starts_with(R"(error: {"code":"runtime_missing")"));
    EXPECT_TRUE(files_in(s.clients()).empty());
    EXPECT_EQ(s.connect(key).first, "");
    EXPECT_EQ(s.call("zorva_tirzo_daemon_status", R"({"request":{"projectKey":")" + key + "\"}}"), kNotFound);
}

// Commands that need no running daemon. Each group scripts the tool's answer and compares the
// reply, then tries the refusals, which also pin the order of the checks.
TEST(StatusModeAndRotation, RepliesAndRefusals) {
    Session s;
    const std::string by_handle = R"({"request":{"repositoryHandleId":)" + json_quoted(s.handle) + "}}";
    s.fake.script("status", R"({"ok":true,"running":false})");
    // The tool named no mode, so the reply holds an explicit null, while a missing startedAt is
    // left out altogether.
    EXPECT_EQ(s.call("zorva_tirzo_daemon_status", by_handle), R"(ok: {"running":false,"executionMode":null})");
    s.fake.script("status", R"({"ok":true,"running":true,"executionMode":"os_sandbox","startedAt":"t0"})");
    EXPECT_EQ(s.call("zorva_tirzo_daemon_status", by_handle),
              R"(ok: {"running":true,"executionMode":"os_sandbox","startedAt":"t0"})");
    EXPECT_EQ(s.call("zorva_tirzo_daemon_status", R"({"request":{"projectKey":"pd_0"}})"), kNotFound);
    // A request names its project by key or by handle; both together fit neither form. The window
    // here is a forbidden one, so the argument error comes before the window check.
    EXPECT_EQ(s.call("zorva_tirzo_daemon_status", R"({"request":{"projectKey":"pd_0","repositoryHandleId":"h"}})", "other"),
              R"(error: "invalid args `request` for command `zorva_tirzo_daemon_status`: data did not match any variant of untagged enum StatusRequest")");
    EXPECT_EQ(s.call("zorva_tirzo_daemon_status", by_handle, "other"), kNotAllowed);

    const std::string bad_usage =
        R"(error: {"code":"bad_usage","message":"That choice isn't available for this project."})";
    // A mode has to match exactly: another letter case, an unknown word, a leading space and the
    // empty string are all refused.
    for (const char* mode : {"OS_SANDBOX", "sandbox", " none", ""}) {
        EXPECT_EQ(s.call("zorva_tirzo_project_mode_set",
                         R"({"request":[)" + json_quoted(s.handle) + "," + json_quoted(mode) + "]}"),
                  bad_usage)
            << mode;
    }
    // The mode is as wrong as those above, yet the answer is not_found: the handle is looked up
    // before the mode is judged.
    EXPECT_EQ(s.call("zorva_tirzo_project_mode_set", R"({"request":{"repositoryHandleId":"rh_unknown","mode":"OS_SANDBOX"}})"),
              kNotFound);
    s.fake.script("set-mode", R"({"ok":true,"executionMode":"none","chosen":true})");
    EXPECT_EQ(s.call("zorva_tirzo_project_mode_set", R"({"request":{"repositoryHandleId":)" + json_quoted(s.handle) +
                                                         R"(,"mode":"none"}})"),
              R"(ok: {"executionMode":"none","chosen":true})");
    // Finds a run by its action, the second argument, instead of by position. When there was none
    // the result is empty, and the comparison fails.
    auto run_of = [&](std::string_view action) {
        for (const auto& call : s.fake.calls())  // the calls are listed in no particular order
            if (call.argv.size() > 1 && call.argv[1] == action) return call.argv;
        return std::vector<std::string>{};
    };
    // The tool gets the canonical path of the repository, so a temporary folder reached through a
    // link has to be resolved on the expected side too.
    EXPECT_EQ(run_of("set-mode"), (std::vector<std::string>{"runtime-daemon", "set-mode", "--project",
                                                            fs::canonical(s.repo).native(), "--mode", "none", "--json"}));

    s.fake.script("forget-passwords", R"({"ok":true,"forgotten":0})");
    // The count before and after shows that the refused window did not start the tool.
    const auto before = s.fake.calls().size();
    EXPECT_EQ(s.call("zorva_phone_rotate_daemon_passwords", "{}", "other"), kNotAllowed);
    EXPECT_EQ(s.fake.calls().size(), before);
    EXPECT_EQ(s.call("zorva_phone_rotate_daemon_passwords"), R"(ok: {"forgotten":0})");
    EXPECT_EQ(run_of("forget-passwords"), (std::vector<std::string>{"runtime-daemon", "forget-passwords", "--json"}));
}

// Follows a connection from hello to close and compares both ends: the events the page gets and
// the frames the daemon records. Refused sends are mixed in between, and the frame count at the
// end shows that none of them reached the daemon.
TEST(Connections, EnsureConnectSendChannelLinesBackAndDisconnect) {
    Session s;
    FakeDaemon daemon;
    daemon.script({step::await_frames(1), step::echo()});
    s.fake.script("ensure", ensured(daemon.listen(), "pw-relay", s.clients()));
    const std::string key = key_of(s.ensure());
    ASSERT_FALSE(key.empty());

    auto [id, channel] = s.connect(key);
    ASSERT_FALSE(id.empty());
    // The page puts in an "auth" of its own; the recorded hello further down shows that it was
    // replaced by the daemon's password.
    EXPECT_EQ(s.send_text(id, R"({"type":"hello","auth":"mine"})"), "ok: null");
    EXPECT_EQ(s.send_text(id, "echo me"), "ok: null");
    // The array form is connection id, text, base64, so null stands for a text that was not given.
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":[")" + id + R"(",null,"AAH+/w=="]})"), "ok: null");
    // An empty text is still a frame: it is sent, echoed and counted like the others.
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":[")" + id + R"(",""]})"), "ok: null");
    const std::string either = R"(error: {"code":"invalid","message":"A frame is either text or binary."})";
    const std::string unreadable = R"(error: {"code":"invalid","message":"That frame couldn't be read."})";
    // An empty base64 counts as given, so this request has both kinds; the next one has neither,
    // since null counts as absent.
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","text":"a","base64":""}})"), either);
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","text":null,"base64":null}})"), either);
    // Base64 is read strictly. This one lacks its padding, and the next has bits set in its last
    // character that the padding says are unused.
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","base64":"AAH+/w"}})"), unreadable);
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","base64":"AAH+/x=="}})"), unreadable);
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","text":"a","x":1}})"),
              R"(error: "invalid args `request` for command `zorva_tirzo_send`: unknown field `x`, expected one of `connectionId`, `text`, `base64`")");
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":")" + id + R"(","text":"a"}})", "other"), kNotAllowed);
    EXPECT_EQ(s.call("zorva_tirzo_send", R"({"request":{"connectionId":"pc_never","text":"a"}})"), kNotRunning);
    // A code has to be a whole number that fits in 16 bits: -1, 65536 (one past 65535) and 1.5 are
    // rejected as arguments, before the 3000 to 4999 rule is applied.
    EXPECT_TRUE(s.call("zorva_tirzo_disconnect", R"({"request":[")" + id + R"(",-1]})").starts_with("error: \"invalid args"));
    EXPECT_TRUE(s.call("zorva_tirzo_disconnect", R"({"request":[")" + id + R"(",65536]})").starts_with("error: \"invalid args"));
    EXPECT_TRUE(s.call("zorva_tirzo_disconnect", R"({"request":[")" + id + R"(",1.5]})").starts_with("error: \"invalid args"));
    std::vector<std::string> events;
    // Four events: the open and three echoes. The hello has no echo, because the script only
    // awaits it.
    for (int i = 0; i < 4; ++i) events.push_back(s.next_event(channel));  // the echoes, before we close
    // Disconnecting an unknown connection succeeds without effect, so a page may disconnect twice
    // or too late.
    EXPECT_EQ(s.disconnect("pc_unknown"), "ok: null");
    EXPECT_EQ(s.disconnect(id, R"(,"code":4000)"), "ok: null");
    ASSERT_TRUE(daemon.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
    for (const auto& e : s.events_until_close(channel)) events.push_back(e);
    EXPECT_EQ(events, (std::vector<std::string>{R"({"kind":"open"})", R"({"kind":"text","data":"echo me"})",
                                                R"({"kind":"binary","base64":"AAH+/w=="})", R"({"kind":"text","data":""})",
                                                R"({"kind":"close","code":4000,"reason":""})"}));
    expect_rules(events, {"pw-relay"});
    auto frames = daemon.connections()[0].data_frames();
    // The hello, the text, the binary frame and the empty text; a fifth would be a send that was
    // refused to the page yet went out.
    ASSERT_EQ(frames.size(), 4u);
    // The page's "auth" is gone, and the hello is written anew with its members in name order,
    // "auth" before "type".
    EXPECT_EQ(frames[0].data, R"({"auth":{"kind":"password","password":"pw-relay"},"type":"hello"})");
    EXPECT_EQ(daemon.connections()[0].close_frame()->code, 4000);
    EXPECT_EQ(s.send_text(id, "after"), kNotRunning);
    EXPECT_EQ(s.disconnect(id), "ok: null");

    // Codes outside 3000 to 4999 become 1000; a reason of 200 bytes is cut to 123.
    struct Case {
        std::string members;
        int code;
        std::string reason;
    };
    // 2999 and 5000 lie just outside the allowed range, 3000 and 4999 are its ends. A WebSocket
    // close frame holds at most 125 bytes, two of them the code, which leaves 123 for the reason.
    const Case cases[] = {
        {R"(,"code":2999)", 1000, ""},
        {R"(,"code":5000,"reason":"r")", 1000, "r"},
        {R"(,"code":3000)", 3000, ""},
        {R"(,"code":4999,"reason":)" + json_quoted(std::string(200, 'z')), 4999, std::string(123, 'z')},
        {R"(,"code":null,"reason":null)", 1000, ""},
    };
    for (const auto& c : cases) {
        auto [other, other_channel] = s.connect(key);
        EXPECT_EQ(s.send_text(other, R"({"type":"hello"})"), "ok: null");
        EXPECT_EQ(s.disconnect(other, c.members), "ok: null");
        auto got = s.events_until_close(other_channel);
        ASSERT_FALSE(got.empty()) << c.members;
        EXPECT_EQ(got.back(), R"({"kind":"close","code":)" + std::to_string(c.code) + R"(,"reason":)" + json_quoted(c.reason) + "}")
            << c.members;
        expect_rules(got, {"pw-relay"});
        EXPECT_EQ(s.disconnect(other, c.members), "ok: null");  // a second time: nothing happens
    }

    // A daemon that drops TCP: 1006, then sends find the connection gone.
    FakeDaemon dropping;
    dropping.script({step::await_frames(1), step::drop_tcp()});
    // Another daemon under the same project: the ensure swaps address and password, and the key
    // stays.
    s.fake.script("ensure", ensured(dropping.listen(), "pw-relay-2", s.clients()));
    ASSERT_EQ(key_of(s.ensure()), key);
    auto [lost, lost_channel] = s.connect(key);
    EXPECT_EQ(s.send_text(lost, R"({"type":"hello"})"), "ok: null");
    auto got = s.events_until_close(lost_channel);
    EXPECT_EQ(got, (std::vector<std::string>{R"({"kind":"open"})",
                                             R"({"kind":"close","code":1006,"reason":"the runtime went away"})"}));
    std::string after;
    // The close event may be seen shortly before sends are refused, so the send is tried up to 200
    // times, 10 ms apart, about two seconds in all.
    for (int i = 0; i < 200 && (after = s.send_text(lost, "x")) != kNotRunning; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(after, kNotRunning);

    EXPECT_EQ(s.call("zorva_tirzo_connect", R"({"request":{"projectKey":"pd_none"},"channel":3})"), kNotRunning);
    EXPECT_EQ(s.call("zorva_tirzo_connect", R"({"request":{"projectKey":"pd_none"},"channel":3})", "other"), kNotAllowed);
    EXPECT_EQ(s.call("zorva_tirzo_disconnect", R"({"request":{"connectionId":"x"}})", "other"), kNotAllowed);
    EXPECT_EQ(s.app.stderr_text().find("pw-relay"), std::string::npos);
}

// ---- A daemon that stops reading ---------------------------------------------------------

// The app's resident memory, in KiB.
std::size_t resident_kib(pid_t pid) {
    // The line reads "VmRSS:", blanks, a number and "kB". Cutting six characters leaves the
    // number, since stoul skips leading blanks and stops at the unit.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0;
}

// Freed blocks go back at once under the address sanitizer (no quarantine), so the app's
// resident memory shows what it holds.
support::AppOptions measurable() {
    // The setting is joined with a colon to the options already in the environment, so those of
    // the caller stay in force.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}}};
}

// Plain letters need no escaping in JSON and take one byte each, so every send of this text is a
// frame of exactly 1 MiB.
const std::string kMebibyte(std::size_t{1} << 20, 'm');
const std::string kOpen = R"({"kind":"open"})";

// A project whose daemon reads the hello of each connection, then nothing more.
struct StuckDaemon {
    // Held by reference: the session must outlive this object, so declare it first.
    Session& s;
    FakeDaemon daemon;
    std::string key;

    explicit StuckDaemon(Session& session, std::vector<support::DaemonStep> after = {}) : s(session) {
        // AFTER runs once the daemon has stopped reading, so a daemon can still send while it
        // takes nothing in.
        std::vector<support::DaemonStep> steps{step::await_frames(1), step::stop_reading()};
        steps.insert(steps.end(), after.begin(), after.end());
        daemon.script(std::move(steps));
        s.fake.script("ensure", ensured(daemon.listen(), "pw-stuck", s.clients()));
        key = key_of(s.ensure());
        EXPECT_FALSE(key.empty());
    }
    // A connection signed in with the daemon, the daemon's record of it at INDEX.
    std::pair<std::string, std::uint32_t> connect(std::size_t index) {
        auto [id, channel] = s.connect(key);
        EXPECT_EQ(s.next_event(channel), kOpen);
        EXPECT_EQ(s.send_text(id, R"({"type":"hello"})"), "ok: null");
        // Waits until the daemon has recorded the hello, so that whatever is sent next meets a
        // daemon that no longer reads. INDEX is the place in the daemon's list, so connections
        // have to be made one after another and counted from 0.
        EXPECT_TRUE(daemon.wait_until([&](const auto& c) { return c.size() > index && c[index].frames.size() == 1; }));
        return {id, channel};
    }
    // ... with twelve MiB sent after the hello: more than the sockets' buffers take, less
    // than the page's queue holds, so a write is stuck.
    std::pair<std::string, std::uint32_t> connect_stuck(std::size_t index) {
        auto connection = connect(index);
        // All twelve are accepted, since the queue's 16 MiB is not reached; a refusal here would
        // mean that the connection ended too early.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(s.send_text(connection.first, kMebibyte), "ok: null") << i;
        return connection;
    }
    bool ended(std::size_t index, std::chrono::milliseconds within) {
        return daemon.wait_until([&](const auto& c) { return c.size() > index && c[index].ended; }, within);
    }
};

// What is left of one time limit shared by several waits: with a bound of 3000 ms and 1200 spent
// it gives 1800, and once the time is used up it gives 0, not a negative wait.
std::chrono::milliseconds left_of(std::chrono::steady_clock::time_point start, std::chrono::milliseconds bound) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max(bound - spent, std::chrono::milliseconds(0));
}

// A close frame cannot get out behind a write that is stuck, so the app may not wait for the
// daemon before it ends the connection. Both ways of ending are held to three seconds, for the
// page's event and for the socket itself.
TEST(StuckDaemon, DisconnectAndStopEndTheConnectionWithinThreeSeconds) {
    Session s;
    StuckDaemon stuck(s);
    auto [id, channel] = stuck.connect_stuck(0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(s.disconnect(id, R"(,"code":4000,"reason":"bye")"), "ok: null");
    auto message = s.app.channel_message(channel, 3s);
    ASSERT_TRUE(message) << "no close event within three seconds";
    EXPECT_EQ(compact(*message), R"({"kind":"close","code":4000,"reason":"bye"})");
    EXPECT_TRUE(stuck.ended(0, left_of(asked, 3000ms))) << "the socket outlived three seconds";
    EXPECT_EQ(s.send_text(id, "after"), kNotRunning);

    // Indexes 1 and 2: the connection that was just closed stays in the daemon's list at 0.
    auto [b, channel_b] = stuck.connect_stuck(1);
    auto [c, channel_c] = stuck.connect_stuck(2);
    s.fake.script("stop", R"({"ok":true,"stopped":true})");
    const int stop_id = s.next++;
    const auto stopping = std::chrono::steady_clock::now();
    // Sent without waiting for the reply, so that the three seconds cover the close events from
    // the moment the stop was asked for.
    s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_daemon_stop","window":"main","args":{{"request":["{}"]}}}})",
                           stop_id, stuck.key));
    for (auto stopped_channel : {channel_b, channel_c}) {
        auto stopped = s.app.channel_message(stopped_channel, left_of(stopping, 3000ms));
        ASSERT_TRUE(stopped) << "no close event within three seconds of the stop";
        EXPECT_EQ(compact(*stopped), R"({"kind":"close","code":1001,"reason":"the runtime was stopped"})");
    }
    EXPECT_TRUE(stuck.ended(1, left_of(stopping, 3000ms)));
    EXPECT_TRUE(stuck.ended(2, left_of(stopping, 3000ms)));
    EXPECT_EQ(outcome(s.app.reply(stop_id, 20s)), R"(ok: {"stopped":true})");
    EXPECT_EQ(s.send_text(b, "after"), kNotRunning);
    // Each connection gives one close event and nothing after it, though several parts of it may
    // be failing at once.
    for (auto quiet : {channel, channel_b, channel_c}) EXPECT_FALSE(s.app.channel_message(quiet, 200ms)) << quiet;
}

// The page's queue holds 16 MiB; past that the connection ends with 1008 and every later
// send is refused, so no frame goes out after one that was refused.
TEST(StuckDaemon, TwoHundredMebibytesOfSendsEndTheConnectionAndMemoryStaysBounded) {
    Session s(measurable());
    StuckDaemon stuck(s);
    auto [id, channel] = stuck.connect(0);
    const std::size_t before = resident_kib(s.app.pid());
    // Starts at the first reading and only grows, so the unsigned difference further down cannot
    // wrap.
    std::size_t peak = before;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        std::string got = s.send_text(id, kMebibyte);
        if (got == "ok: null") {
            // Acceptance must not come back after a refusal, or the daemon could get a stream of
            // frames with a hole in it.
            EXPECT_EQ(refused, 0) << "send " << i << " went in after a refusal";
            ++accepted;
        } else {
            EXPECT_EQ(got, kNotRunning) << i;
            ++refused;
        }
        peak = std::max(peak, resident_kib(s.app.pid()));
    }
    // The queue alone takes sixteen frames of 1 MiB. The upper limit leaves room for what the
    // sockets and the client hold, and is far below the 200 that are sent.
    EXPECT_GE(accepted, 16);
    EXPECT_LT(accepted, 40);
    // The open event was already taken in connect, so the close is all that is left.
    EXPECT_EQ(s.events_until_close(channel),
              (std::vector<std::string>{R"({"kind":"close","code":1008,"reason":"the runtime isn't keeping up"})"}));
    EXPECT_TRUE(stuck.ended(0, 5000ms));
    // The queue's 16 MiB, what the client holds unsent and the calls' own copies.
    constexpr std::size_t kBoundKib = 64 * 1024;
    EXPECT_LT(peak - before, kBoundKib) << "resident memory grew by " << (peak - before) / 1024 << " MiB";
    std::fprintf(stderr, "resident memory: %zu MiB, at most %zu MiB more during the sends\n", before / 1024,
                 (peak - before) / 1024);
}

// The page takes nothing (its output is not read), so the relay is stuck delivering: the
// daemon's flood stalls once the inbox holds 16 MiB, and arrives whole once the page reads.
TEST(StuckDaemon, AFloodIntoAStuckRelayStaysWithinTheInboxBound) {
    constexpr std::size_t kFrames = 48;
    Session s(measurable());
    StuckDaemon stuck(s, {step::flood(kFrames, kMebibyte)});
    // Connects through the session and not through the stuck daemon's own helper, because that one
    // sends the hello at once, and the hello sets off the flood before the output is paused.
    auto [id, channel] = s.connect(stuck.key);
    EXPECT_EQ(s.next_event(channel), kOpen);
    const std::size_t before = resident_kib(s.app.pid());
    s.app.pause_output(true);
    const int hello_id = s.next++;
    // The reply cannot be read while the output is paused, so it is collected after the page reads
    // again.
    s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_send","window":"main","args":{{"request":{{"connectionId":"{}","text":"{{\"type\":\"hello\"}}"}}}}}})",
                           hello_id, id));
    auto sent = [](const auto& c) { return c.empty() ? std::size_t{0} : c[0].sent; };
    // The check passes when the wait runs out: within five seconds the daemon must not get past 32
    // frames, twice the inbox's 16 MiB and well short of the 48 in the flood.
    EXPECT_FALSE(stuck.daemon.wait_until([&](const auto& c) { return sent(c) > 32; }, 5s))
        << "the daemon wrote " << sent(stuck.daemon.connections()) << " MiB past a stuck relay";
    // Taken while the relay is still stuck; after the output resumes the held frames drain and the
    // figure would prove nothing.
    const std::size_t during = resident_kib(s.app.pid());
    s.app.pause_output(false);
    EXPECT_EQ(outcome(s.app.reply(hello_id, 20s)), "ok: null");
    for (std::size_t i = 0; i < kFrames; ++i) {
        auto message = s.app.channel_message(channel, 20s);
        ASSERT_TRUE(message) << i;
        const base::json::Value* kind = message->find("kind");
        ASSERT_TRUE(kind && kind->as_string() == "binary") << i;
        // Base64 writes four characters for every three bytes or part of them: 1048576 bytes give
        // 349526 groups, which is 1398104 characters. A frame cut short on the way would be
        // shorter.
        EXPECT_EQ(message->find("base64")->as_string().size(), 4 * ((kMebibyte.size() + 2) / 3)) << i;
    }
    EXPECT_EQ(stuck.daemon.connections()[0].sent, kFrames);
    EXPECT_EQ(s.disconnect(id), "ok: null");
    EXPECT_EQ(s.events_until_close(channel), (std::vector<std::string>{R"({"kind":"close","code":1000,"reason":""})"}));
    constexpr std::size_t kBoundKib = 48 * 1024;  // the inbox's 16 MiB and one event's text
    EXPECT_LT(during - before, kBoundKib) << "resident memory grew by " << (during - before) / 1024 << " MiB";
    std::fprintf(stderr, "resident memory: %zu MiB, %zu MiB more while the relay was stuck\n", before / 1024,
                 (during - before) / 1024);
}

// Sends fired back to back, none waiting for its reply, reach each daemon connection in the
// order the page made them, the hello first (a frame that overtook it would end the
// connection with 4401).
TEST(Connections, SendsFiredBackToBackArriveInOrderOnNinetyConnections) {
    Session s;
    FakeDaemon daemon;
    s.fake.script("ensure", ensured(daemon.listen(), "pw-order", s.clients()));
    const std::string key = key_of(s.ensure());
    ASSERT_FALSE(key.empty());
    constexpr int kConnections = 90;
    std::vector<int> connect_calls;
    std::vector<std::uint32_t> channels;
    for (int c = 0; c < kConnections; ++c) {
        connect_calls.push_back(s.next++);
        channels.push_back(s.next_channel++);
        // All the connects are sent before any reply is read, so they overlap in the app. Replies
        // are then collected by id, which ties each connection id to its place in the list
        // whatever order they come in.
        s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_connect","window":"main","args":{{"request":{{"projectKey":"{}"}},"channel":{}}}}})",
                               connect_calls.back(), key, channels.back()));
    }
    std::vector<std::string> ids;
    for (int call : connect_calls) {
        auto reply = s.app.reply(call, 20s);
        ASSERT_TRUE(reply && reply->find("ok")->as_bool()) << outcome(reply);
        ids.push_back(reply->find("value")->find("connectionId")->as_string());
    }
    // The first connection gets 2,000 frames after its hello, the others ten each.
    auto frames_of = [](int c) { return c == 0 ? 2000 : 10; };
    std::vector<int> send_calls;
    // Round 0 sends every hello, and the later rounds go across the connections so that their
    // sends interleave. Connection 5 takes part in rounds 0 to 10, connection 0 in all of them: 90
    // hellos, 2000 frames and 89 times 10 make 2980 sends.
    for (int round = 0; round <= 2000; ++round) {
        for (int c = 0; c < kConnections; ++c) {
            if (round > frames_of(c)) continue;
            // The hello carries the number of its connection, because the daemon may list the
            // connections in another order than they were asked for. Every later text names its
            // connection and its place in it.
            std::string text = round == 0 ? fmt::format(R"({{"type":"hello","c":{}}})", c) : fmt::format("{}:{}", c, round);
            send_calls.push_back(s.next++);
            s.app.send(fmt::format(R"({{"id":{},"cmd":"zorva_tirzo_send","window":"main","args":{{"request":{{"connectionId":"{}","text":{}}}}}}})",
                                   send_calls.back(), ids[c], json_quoted(text)));
        }
    }
    for (int call : send_calls) ASSERT_EQ(outcome(s.app.reply(call, 20s)), "ok: null") << call;
    // Disconnect follows right after the last accepted send; the frame counts below show that what
    // was still queued goes out before the close.
    for (const auto& id : ids) EXPECT_EQ(s.disconnect(id), "ok: null");
    for (auto channel : channels)
        EXPECT_EQ(s.events_until_close(channel), (std::vector<std::string>{kOpen, R"({"kind":"close","code":1000,"reason":""})"}));
    // Waits for the daemon's end of all 90 connections, since its record of the frames is complete
    // only then.
    ASSERT_TRUE(daemon.wait_until([&](const auto& all) { return support::all_ended(all, kConnections); }, 30s));
    std::set<int> seen;
    for (const auto& connection : daemon.connections()) {
        auto frames = connection.data_frames();
        ASSERT_FALSE(frames.empty());
        auto hello = base::json::parse(frames[0].data);
        ASSERT_TRUE(hello && hello->find("auth")) << "the first frame is not the signed hello: " << frames[0].data;
        const int c = static_cast<int>(hello->find("c")->as_i64().value_or(-1));
        // The insert fails on a number already seen, so two connections cannot pass for the same
        // one.
        EXPECT_TRUE(seen.insert(c).second) << c;
        // One more than the numbered frames, for the hello at index 0; the loop below therefore
        // starts at 1, where text "c:1" belongs.
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(frames_of(c)) + 1) << c;
        for (int i = 1; i <= frames_of(c); ++i) ASSERT_EQ(frames[i].data, fmt::format("{}:{}", c, i)) << c;
        ASSERT_TRUE(connection.close_frame());
        EXPECT_EQ(connection.close_frame()->code, 1000);
    }
}

// The connect command itself succeeds and gives an id even though nothing answers at the address;
// the failure arrives on the channel as an error and a close with 1006, and no open event comes
// before them.
TEST(Connections, AnUnreachableDaemonGivesErrorThenClose) {
    Session s;
    FakeDaemon refusing({.mode = FakeDaemon::Mode::refuse_tcp});
    s.fake.script("ensure", ensured(refusing.listen(), "pw", s.clients()));
    const std::string key = key_of(s.ensure());
    auto [id, channel] = s.connect(key);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(s.events_until_close(channel),
              (std::vector<std::string>{R"({"kind":"error","message":"The project's agent runtime isn't answering."})",
                                        R"({"kind":"close","code":1006,"reason":"unreachable"})"}));
}

}  // namespace
