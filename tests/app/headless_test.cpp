// The real binary, driven through its headless shell.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <random>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/process_memory.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/json.hpp"

namespace {

using support::HeadlessApp;
using namespace std::chrono_literals;

std::string headless_line_text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

TEST(Invocation, McpIsRefusedWithStatusTwo) {
    const std::string line =
        "Vorlan Zorva: invalid invocation. The app has no MCP server; Vorlan's tools are `vorlan mcp`.\n";
    auto mcp = support::run_app_once({"mcp"});
    EXPECT_EQ(mcp.status, 2);
    EXPECT_EQ(mcp.err, line);

    auto too_many = support::run_app_once(std::vector<std::string>(65, "a"));
    EXPECT_EQ(too_many.status, 2);
    EXPECT_EQ(too_many.err, line);

    auto too_long = support::run_app_once({std::string(16385, 'a')});
    EXPECT_EQ(too_long.status, 2);
}

TEST(Invocation, SixtyFourArgumentsStartTheApp) {
    auto run = support::run_app_once(std::vector<std::string>(64, "a"));
    EXPECT_EQ(run.status, 0);  // end of input ends the event loop
    EXPECT_EQ(run.err.find("invalid invocation"), std::string::npos);
}

TEST(Invocation, ACallbackLaunchThatIsNotTakenSaysWhyAndFails) {
    // An instance holds the lock but never answers: the redirect cannot be handed over, and
    // the launch must neither pretend it was nor open the state itself.
    support::TempDir home("zorva-app");
    auto folder = home.path() / "run" / "com.vorlanzorva.app";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    support::AppOptions options;
    options.home = home.path();
    options.args = {"vorlan-zorva://oauth/callback?code=c&state=s"};
    HeadlessApp app(options);
    EXPECT_EQ(app.wait_exit(20s), 1);
    EXPECT_NE(app.stderr_until_closed().find("Vorlan Zorva: the sign-in redirect was not handed to the running "
                                             "instance: another instance is running but does not answer\n"),
              std::string::npos)
        << app.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
    ::close(lock);

    // An instance folder others may enter is not ours to trust, held or not: its socket
    // could be anyone's.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    HeadlessApp open_folder(options);
    EXPECT_EQ(open_folder.wait_exit(20s), 1);
    EXPECT_NE(open_folder.stderr_until_closed().find("Vorlan Zorva: the sign-in redirect was not handed to the running "
                                                     "instance: the instance folder is not a private folder of this "
                                                     "user\n"),
              std::string::npos)
        << open_folder.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

TEST(Invocation, ADisplayThatCannotBeOpenedIsNamed) {
    // A display number nothing serves on this machine.
    auto run = support::run_app_once({}, {{"VORLAN_ZORVA_SHELL", "gtk"},
                                          {"DISPLAY", ":139"},
                                          {"WAYLAND_DISPLAY", ""},
                                          {"ASAN_OPTIONS", "detect_leaks=0"}});  // the toolkit's own allocations
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Vorlan Zorva: cannot open the display (DISPLAY=:139); without a display "
                           "VORLAN_ZORVA_SHELL=headless runs the headless shell\nVorlan Zorva failed to start.\n"),
              std::string::npos)
        << run.err;
}

TEST(Invocation, ABlockingThreadCountThatIsNoCountEndsStartUp) {
    auto run = support::run_app_once({}, {{"VORLAN_ZORVA_BLOCKING_THREADS", "0"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Vorlan Zorva: VORLAN_ZORVA_BLOCKING_THREADS must be a whole number from 1 to 1024\n"
                           "Vorlan Zorva failed to start.\n"),
              std::string::npos)
        << run.err;
}

TEST(Invocation, ACallbackLaunchWithNothingToDeliverEndsWithZero) {
    // No window and no sign-in to hand the redirect to: the process must not linger.
    support::AppOptions options;
    options.args = {"vorlan-zorva://oauth/callback?code=c&state=s"};
    HeadlessApp app(options);
    EXPECT_EQ(app.wait_exit(10s), 0);
}

class Headless : public ::testing::Test {
protected:
    HeadlessApp app;
};

TEST_F(Headless, KeepAwakeAnswersHeldFalseWithoutAnInhibitor) {
    EXPECT_EQ(headless_line_text(app.call(1, "zorva_keep_awake_set", R"({"request":{"awake":true}})")),
              R"({"id":1,"ok":true,"value":{"held":false}})");
    EXPECT_EQ(headless_line_text(app.call(2, "zorva_keep_awake_set", R"({"request":[false]})")),
              R"({"id":2,"ok":true,"value":{"held":false}})");
}

TEST_F(Headless, KeepAwakeRejectsBadArgumentsWithTheirTexts) {
    struct Case {
        const char* window;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"main", R"({"request":{"awake":true,"extra":1}})",
         R"("invalid args `request` for command `zorva_keep_awake_set`: unknown field `extra`, expected `awake`")"},
        {"main", R"({"request":{}})",
         R"("invalid args `request` for command `zorva_keep_awake_set`: missing field `awake`")"},
        {"main", R"({"request":[]})",
         R"("invalid args `request` for command `zorva_keep_awake_set`: invalid length 0, expected struct KeepAwakeRequest with 1 element")"},
        {"main", R"({"request":"yes"})",
         R"("invalid args `request` for command `zorva_keep_awake_set`: invalid type: string \"yes\", expected struct KeepAwakeRequest")"},
        {"main", R"({})", R"("command zorva_keep_awake_set missing required key request")"},
        {"settings", R"({"request":{"awake":true}})",
         R"({"code":"not_allowed","message":"Only the app's main window can do that."})"},
        {"main ", R"({"request":{"awake":true}})",
         R"({"code":"not_allowed","message":"Only the app's main window can do that."})"},
    };
    int id = 10;
    for (const auto& c : cases) {
        auto reply = app.call(++id, "zorva_keep_awake_set", c.args, c.window);
        EXPECT_EQ(headless_line_text(reply), "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + c.error + "}") << c.args;
    }
}

TEST_F(Headless, RenderFailureWritesOneStampedLine) {
    EXPECT_EQ(headless_line_text(app.call(1, "zorva_render_failure_log",
                            R"({"request":{"name":"TypeError","message":"x is\nnot\t\tdefined","componentStack":"  at App\n  at Root"}})")),
              R"({"id":1,"ok":true,"value":null})");
    ASSERT_TRUE(app.wait_stderr("component_stack="));
    std::regex line(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z vorlan_zorva_render_failed name=TypeError )"
                    R"(message=x is not defined component_stack=at App at Root\n)");
    EXPECT_TRUE(std::regex_search(app.stderr_text(), line)) << app.stderr_text();

    EXPECT_EQ(headless_line_text(app.call(2, "zorva_render_failure_log", R"({"request":{"name":"vorlan_zorva_chunk","message":"m","componentStack":""}})")),
              R"({"id":2,"ok":true,"value":null})");
    ASSERT_TRUE(app.wait_stderr("Z vorlan_zorva_chunk m\n")) << app.stderr_text();

    EXPECT_EQ(headless_line_text(app.call(3, "zorva_render_failure_log", R"({"request":{"name":"a","message":"b"}})")),
              R"({"id":3,"ok":false,"error":"invalid args `request` for command `zorva_render_failure_log`: missing field `componentStack`"})");
    EXPECT_EQ(headless_line_text(app.call(4, "zorva_render_failure_log", R"({"other":1})")),
              R"({"id":4,"ok":false,"error":"command zorva_render_failure_log missing required key request"})");
}

TEST_F(Headless, CustodyTakeAnswersFalseWhenNothingWasSetAside) {
    EXPECT_EQ(headless_line_text(app.call(1, "zorva_native_auth_custody_set_aside_take")), R"({"id":1,"ok":true,"value":false})");
    EXPECT_EQ(headless_line_text(app.call(2, "zorva_native_auth_custody_set_aside_take")), R"({"id":2,"ok":true,"value":false})");
}

TEST_F(Headless, UnknownCommandsAreNotFound) {
    for (const char* name : {"zorva_Keep_awake_set", "zorva_keep_awake_set ", "keep_awake_set", "zorva_nothing"}) {
        auto reply = app.call(1, name);
        EXPECT_EQ(headless_line_text(reply), std::string(R"({"id":1,"ok":false,"error":"Command )") + name + R"( not found"})");
    }
}

TEST_F(Headless, ARawBytesPayloadHasNoKeys) {
    app.send(R"({"id":7,"cmd":"zorva_render_failure_log","bytes":"AAEC"})");
    EXPECT_EQ(headless_line_text(app.reply(7)),
              R"({"id":7,"ok":false,"error":"command zorva_render_failure_log expected a value for key request but the IPC call used a bytes payload"})");
}

TEST_F(Headless, RepeatedArgumentKeysAreRefused) {
    app.send(R"({"id":8,"cmd":"zorva_keep_awake_set","args":{"request":{"awake":true,"awake":false}}})");
    auto reply = app.reply(8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(headless_line_text(reply->find("ok") ? std::optional(*reply->find("ok")) : std::nullopt), "false");
    EXPECT_NE(headless_line_text(reply).find("duplicate field `awake`"), std::string::npos) << headless_line_text(reply);
}

TEST_F(Headless, EventsReachThePageAndPluginCommandsPassTheAcl) {
    auto id = app.call(1, "plugin:event|listen", R"({"event":"zorva://pairing-link","handler":1})");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->find("value") && id->find("value")->is_integer()) << headless_line_text(id);
    EXPECT_EQ(headless_line_text(app.call(2, "plugin:event|emit", R"({"event":"zorva-test","payload":{"b":1,"a":[true]}})")),
              R"({"id":2,"ok":true,"value":null})");
    EXPECT_EQ(headless_line_text(app.event("zorva-test")), R"({"event":"zorva-test","payload":{"b":1,"a":[true]}})");
    EXPECT_EQ(headless_line_text(app.call(3, "plugin:app|name")), R"({"id":3,"ok":true,"value":"Vorlan Zorva"})");
    EXPECT_EQ(headless_line_text(app.call(4, "plugin:app|version")), R"({"id":4,"ok":true,"value":"1.2.4"})");
    auto fs = app.call(5, "plugin:fs|read_file", R"({"path":"/etc/passwd"})");
    EXPECT_NE(headless_line_text(fs).find("not allowed by ACL"), std::string::npos) << headless_line_text(fs);

    app.send(R"({"deepLink":"vorlan-zorva://pair#code-1"})");
    EXPECT_EQ(headless_line_text(app.event("zorva://pairing-link")),
              R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#code-1"})");
}

TEST(DeepLinks, StartUpPairingLinkIsAnEvent) {
    support::AppOptions options;
    options.args = {"vorlan-zorva://pair#", "vorlan-zorva://pair#second"};
    HeadlessApp app(options);
    EXPECT_EQ(headless_line_text(app.event("zorva://pairing-link")), R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#"})");
    EXPECT_EQ(headless_line_text(app.event("zorva://pairing-link")),
              R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#second"})");
}

TEST(SingleInstance, ASecondLaunchHandsItsLinksToTheFirst) {
    HeadlessApp first;
    // The first instance answers once it is listening.
    ASSERT_TRUE(first.call(1, "zorva_native_auth_custody_set_aside_take"));
    support::AppOptions options;
    options.home = first.home();
    options.args = {"vorlan-zorva://pair#from-second"};
    HeadlessApp second(options);
    EXPECT_EQ(second.wait_exit(support::kAnswerWait), 0);
    // The first is headless: its own input is where commands go, not a window.
    const std::string err = second.stderr_until_closed();
    EXPECT_NE(err.find("Vorlan Zorva: already running headless on this data folder (pid " + std::to_string(first.pid()) +
                       "); handed this start's links over to it.\nVorlan Zorva: this start's input is not read; send "
                       "its commands to the running instance.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(headless_line_text(first.event("zorva://pairing-link")),
              R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#from-second"})");
    auto socket = first.home() / "run" / "com.vorlanzorva.app" / "instance.sock";
    EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A sign-in redirect's launch from the desktop, while the instance runs from a login
// without a runtime folder: it finds the instance through the data folder.
TEST(SingleInstance, ASignInRedirectFromAnotherSessionReachesTheInstanceOnItsDataFolder) {
    support::AppOptions first_options;
    first_options.unset_env = {"XDG_RUNTIME_DIR"};
    HeadlessApp first(first_options);
    ASSERT_TRUE(first.call(1, "zorva_native_auth_custody_set_aside_take"));
    support::AppOptions options;
    options.home = first.home();
    options.args = {"vorlan-zorva://oauth/callback?code=c&state=s", "vorlan-zorva://pair#with-the-redirect"};
    HeadlessApp launch(options);
    EXPECT_EQ(launch.wait_exit(), 0);
    EXPECT_EQ(headless_line_text(first.event("zorva://pairing-link")),
              R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#with-the-redirect"})");
    EXPECT_FALSE(std::filesystem::exists(first.home() / "run" / "com.vorlanzorva.app"));  // no session claimed
}

// Everything under a folder with its mode, size and change time: what a start wrote, made or moved.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        tree[it->path().string()] = fmt::format("{} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return tree;
}

// A Unix socket listening at PATH, standing in for a holder's; -1 when it cannot be made.
int listening_socket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A program that holds the data folder but takes no hand-over: one whose socket takes the
// connection and never answers, or one that never named a socket at all.
TEST(SingleInstance, AHolderThatTakesNoHandOverIsNamedAndTheStateIsLeftAlone) {
    support::TempDir sockets("zorva-silent");
    const std::filesystem::path silent = sockets.path() / "silent.sock";
    int listener = listening_socket(silent);
    ASSERT_GE(listener, 0);

    struct Case {
        const char* what;
        std::string holder;
    };
    const Case cases[] = {
        {"a silent socket", fmt::format("pid {}\nendpoint {}\n", ::getpid(), silent.string())},
        {"no socket named", fmt::format("pid {}\n", ::getpid())},
    };
    for (const Case& c : cases) {
        support::TempDir home("zorva-app");
        const auto data = home.path() / "data" / "com.vorlanzorva.app";
        std::filesystem::create_directories(data / "state");
        int lock = ::open((data / "state" / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock whole{};
        whole.l_type = F_WRLCK;
        ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &whole), 0);
        ASSERT_EQ(::write(lock, c.holder.data(), c.holder.size()), static_cast<ssize_t>(c.holder.size()));
        const auto before = tree_of(data);

        support::AppOptions options;
        options.home = home.path();
        options.unset_env = {"XDG_RUNTIME_DIR"};
        auto start = std::make_unique<HeadlessApp>(options);
        start->send(R"({"id":1,"cmd":"zorva_native_auth_custody_set_aside_take","args":{}})");
        EXPECT_EQ(start->wait_exit(20s), 1) << c.what;
        std::string err = start->stderr_until_closed();
        EXPECT_NE(err.find(fmt::format("Vorlan Zorva: Vorlan Zorva (pid {}) already runs on the data folder {} and "
                                       "this start could not be handed to it (",
                                       ::getpid(), data.string())),
                  std::string::npos)
            << c.what << "\n" << err;
        EXPECT_NE(err.find("give this start a data folder of its own (XDG_DATA_HOME=...).\n"), std::string::npos) << err;
        EXPECT_TRUE(start->take_all().empty()) << c.what;
        start.reset();

        options.args = {"vorlan-zorva://oauth/callback?code=c&state=s"};
        options.unset_env = {};
        HeadlessApp launch(options);
        EXPECT_EQ(launch.wait_exit(20s), 1) << c.what;
        err = launch.stderr_until_closed();
        EXPECT_NE(err.find(fmt::format("Vorlan Zorva: the sign-in redirect was not handed to the running instance: "
                                       "Vorlan Zorva (pid {}) runs on the data folder {}, and ",
                                       ::getpid(), data.string())),
                  std::string::npos)
            << c.what << "\n" << err;
        // Neither opened, made, set aside or wrote anything, the lock's own text included.
        EXPECT_EQ(tree_of(data), before) << c.what;
        ::close(lock);
    }
    ::close(listener);
}

// Two starts at the same moment on a new data folder, one with a runtime folder and one
// without, each with a write on its input: exactly one runs and answers; the other hands
// over and answers nothing.
TEST(SingleInstance, TwoStartsAtOnceFromTwoSessionsRunOnce) {
    for (int round = 0; round < 3; ++round) {
        support::TempDir home("zorva-app");
        support::AppOptions with_runtime;
        with_runtime.home = home.path();
        support::AppOptions without = with_runtime;
        without.unset_env = {"XDG_RUNTIME_DIR"};
        HeadlessApp a(with_runtime);
        HeadlessApp b(without);
        const std::string bind = R"({"id":1,"cmd":"zorva_local_repository_setup_bind","args":{"request":{"accountRef":"acct-1","deviceRef":"dev-1"}}})";
        a.send(bind);
        b.send(bind);
        int ran = 0;
        for (HeadlessApp* app : {&a, &b}) {
            auto reply = app->reply(1, 15s);
            if (reply) {
                ++ran;
                EXPECT_EQ(headless_line_text(reply), R"({"id":1,"ok":true,"value":{"status":"bound"}})");
            } else {
                EXPECT_EQ(app->wait_exit(), 0);
                EXPECT_NE(app->stderr_until_closed().find("on this data folder (pid "), std::string::npos)
                    << app->stderr_text();
            }
        }
        EXPECT_EQ(ran, 1) << "round " << round;
    }
}

// A holder names its socket a moment after it holds the data folder: a start waits for
// that name, and hands over as soon as it is there, not at the end of its patience.
TEST(SingleInstance, AStartWaitsForTheHolderToNameItsSocketAndNoLonger) {
    support::TempDir home("zorva-app");
    const auto data = home.path() / "data" / "com.vorlanzorva.app";
    std::filesystem::create_directories(data / "state");
    const std::filesystem::path socket_path = home.path() / "holder.sock";
    int listener = listening_socket(socket_path);
    ASSERT_GE(listener, 0);
    int lock = ::open((data / "state" / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &whole), 0);
    const std::string pid_line = fmt::format("pid {}\n", ::getpid());
    ASSERT_EQ(::write(lock, pid_line.data(), pid_line.size()), static_cast<ssize_t>(pid_line.size()));

    // The holder's side of a hand-over: the links up to their empty line, the answer, the
    // start's acknowledgement.
    std::string received;
    std::chrono::steady_clock::time_point connected;
    std::thread holder([&] {
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        connected = std::chrono::steady_clock::now();
        timeval tv{5, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[256];
        while (received.find("\n\n") == std::string::npos) {
            ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        (void)!::send(peer, "ok headless\n", 12, MSG_NOSIGNAL);
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        ::close(peer);
    });

    support::AppOptions options;
    options.home = home.path();
    options.unset_env = {"XDG_RUNTIME_DIR"};
    options.args = {"vorlan-zorva://pair#named-late"};
    const auto launched = std::chrono::steady_clock::now();
    HeadlessApp start(options);
    std::this_thread::sleep_for(800ms);
    const std::string endpoint_line = "endpoint " + socket_path.string() + "\n";
    ASSERT_EQ(::pwrite(lock, endpoint_line.data(), endpoint_line.size(), static_cast<off_t>(pid_line.size())),
              static_cast<ssize_t>(endpoint_line.size()));
    EXPECT_EQ(start.wait_exit(20s), 0) << start.stderr_text();
    ::shutdown(listener, SHUT_RDWR);
    holder.join();
    EXPECT_EQ(received, "vorlan-zorva://pair#named-late\n\nack\n");
    // The start's own patience for the name is 3 s: it went on at the name, well before.
    EXPECT_LT(connected - launched, 2500ms) << "the start waited out its patience";
    ::close(lock);
    ::close(listener);
}

// A holder that is stopped (SIGSTOP, a debugger) answers no hand-over: the start is told
// it could not be handed over and ends, and its link is not acted on once the holder goes
// on, from this session or from another.
TEST(SingleInstance, AStartToldTheHandOverFailedNeverHasItsLinkDelivered) {
    HeadlessApp holder;
    ASSERT_TRUE(holder.call(1, "zorva_native_auth_custody_set_aside_take"));
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    for (const bool same_session : {true, false}) {
        support::AppOptions options;
        options.home = holder.home();
        options.args = {same_session ? "vorlan-zorva://pair#while-stopped" : "vorlan-zorva://pair#while-stopped-far"};
        if (!same_session) options.unset_env = {"XDG_RUNTIME_DIR"};
        HeadlessApp start(options);
        EXPECT_EQ(start.wait_exit(30s), 1) << same_session;
        EXPECT_NE(start.stderr_until_closed().find("could not be handed to it"), std::string::npos)
            << start.stderr_text();
    }
    ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
    EXPECT_EQ(headless_line_text(holder.call(2, "zorva_native_auth_custody_set_aside_take")), R"({"id":2,"ok":true,"value":false})");
    EXPECT_FALSE(holder.event("zorva://pairing-link", 1500ms)) << "a link the start was told failed arrived";
}

// A holder killed outright leaves its pid and socket named in the lock file, but no lock:
// the next start, from any session, runs and names itself there.
TEST(SingleInstance, AKilledHolderLeavesTheDataFolderToTheNextStart) {
    support::TempDir home("zorva-app");
    support::AppOptions options;
    options.home = home.path();
    {
        HeadlessApp killed(options);
        ASSERT_TRUE(killed.call(1, "zorva_native_auth_custody_set_aside_take"));
        ::kill(killed.pid(), SIGKILL);
        EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
    }
    options.unset_env = {"XDG_RUNTIME_DIR"};
    HeadlessApp next(options);
    EXPECT_EQ(headless_line_text(next.call(1, "zorva_native_auth_custody_set_aside_take")), R"({"id":1,"ok":true,"value":false})")
        << next.stderr_text();
    std::ifstream lock(home.path() / "data" / "com.vorlanzorva.app" / "state" / "instance.lock");
    std::string named((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
    EXPECT_EQ(named, fmt::format("pid {}\nendpoint {}\n", next.pid(),
                                 (home.path() / "data" / "com.vorlanzorva.app" / "instance" / "instance.sock").string()));
}

// The holder's socket is named in the lock file byte for byte: a runtime folder whose name
// begins with "-" and holds a line feed, a tab and a byte that is not UTF-8 is still found.
TEST(SingleInstance, AnySocketPathIsFoundThroughTheDataFolder) {
    support::TempDir home("zorva-app");
    const std::filesystem::path runtime = home.path() / "-run\n\t\xff";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    support::AppOptions first_options;
    first_options.home = home.path();
    first_options.env = {{"XDG_RUNTIME_DIR", runtime.string()}};
    HeadlessApp first(first_options);
    ASSERT_TRUE(first.call(1, "zorva_native_auth_custody_set_aside_take"));
    support::AppOptions options;
    options.home = home.path();
    options.unset_env = {"XDG_RUNTIME_DIR"};
    options.args = {"vorlan-zorva://pair#odd-runtime"};
    HeadlessApp second(options);
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
    EXPECT_EQ(headless_line_text(first.event("zorva://pairing-link")),
              R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#odd-runtime"})");
}

// A runtime folder whose socket path the platform cannot take: the start holds the data
// folder while it finds that out, and ends; a later one from such a folder hands over.
TEST(SingleInstance, ASocketPathTooLongNeverRunsBesideTheFirst) {
    support::TempDir home("zorva-app");
    const std::string too_long = (home.path() / std::string(120, 'r')).string();
    support::AppOptions options;
    options.home = home.path();
    options.env = {{"XDG_RUNTIME_DIR", too_long}};
    {
        HeadlessApp alone(options);
        alone.send(R"({"id":1,"cmd":"zorva_native_auth_custody_set_aside_take","args":{}})");
        EXPECT_EQ(alone.wait_exit(20s), 1);
        const std::string err = alone.stderr_until_closed();
        EXPECT_NE(err.find("Vorlan Zorva: the instance socket path is too long\nVorlan Zorva failed to start.\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(alone.take_all().empty());
    }
    support::AppOptions first_options;
    first_options.home = home.path();
    HeadlessApp first(first_options);
    ASSERT_TRUE(first.call(1, "zorva_native_auth_custody_set_aside_take"));
    options.args = {"vorlan-zorva://pair#from-far"};
    HeadlessApp second(options);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(second.take_all().empty());
    EXPECT_EQ(headless_line_text(first.event("zorva://pairing-link")),
              R"({"event":"zorva://pairing-link","payload":"vorlan-zorva://pair#from-far"})");
}

}  // namespace

TEST(HeadlessInput, AnOverLongLineIsRefusedOnceAndNoneOfItRuns) {
    HeadlessApp app;
    // Twice the bound of spaces, then a call on the same line: the call is part of the
    // refused line and must never run, and the line is refused once.
    std::string line(129u << 20, ' ');
    line += R"({"id":5,"cmd":"zorva_render_failure_log","args":{"request":{"name":"a","message":"b","componentStack":"c"}}})";
    app.send(line);
    EXPECT_EQ(headless_line_text(app.call(6, "zorva_native_auth_custody_set_aside_take", "{}", "main", 30s)),
              R"({"id":6,"ok":true,"value":false})");
    app.close_input();
    EXPECT_EQ(app.wait_exit(15s), 0);
    int refusals = 0;
    for (const auto& got : app.take_all()) {
        std::string written = base::json::write(got);
        EXPECT_EQ(written.find(R"("id":5)"), std::string::npos) << written;
        if (written == R"({"id":null,"ok":false,"error":"input line too long"})") ++refusals;
    }
    EXPECT_EQ(refusals, 1);
}

TEST_F(Headless, AWindowThatIsNotAStringIsRefused) {
    int id = 1;
    for (const char* window : {"5", "null", "{}", R"(["main"])", "true"}) {
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_native_auth_custody_set_aside_take","window":{},"args":{{}}}})",
                             id, window));
        EXPECT_EQ(headless_line_text(app.reply(id)), fmt::format(R"({{"id":{},"ok":false,"error":"window must be a string"}})", id))
            << window;
        ++id;
    }
    // Without a window the call is the main window's.
    app.send(R"({"id":9,"cmd":"zorva_native_auth_custody_set_aside_take","args":{}})");
    EXPECT_EQ(headless_line_text(app.reply(9)), R"({"id":9,"ok":true,"value":false})");
}

namespace {

std::string unique_needle(std::string_view what) {
    return fmt::format("{}-{:016x}-{}", what,
                       static_cast<unsigned long long>(std::random_device{}()) << 32 | std::random_device{}(),
                       static_cast<int>(::getpid()));
}

// What a line carried is gone from the running program once the line is handled: a line
// that is not JSON (whose refusal names where it went wrong) and a deep link carrying a
// sign-in redirect's code, with no sign-in waiting for it.
TEST(HeadlessInput, NoCopyOfALinesSecretStaysInMemory) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& secret)> line;
    };
    const Case cases[] = {
        {"a line that is not JSON", [](const std::string& secret) { return "apiKey=" + secret; }},
        {"a string that does not end",
         [](const std::string& secret) { return R"({"id":7,"cmd":"x","args":{"apiKey":")" + secret; }},
        {"a control byte ending a string",
         [](const std::string& secret) { return R"({"id":8,"cmd":"x","args":{"apiKey":")" + secret + "\x01\"}}"; }},
        {"a call with an unknown member",
         [](const std::string& secret) {
             return R"({"id":9,"cmd":"zorva_native_auth_custody_set_aside_take","args":{},"note":")" + secret + "\"}";
         }},
        {"a member repeated after it",
         [](const std::string& secret) {
             return R"({"id":10,"cmd":"zorva_native_auth_custody_set_aside_take","args":{},"note":")" + secret +
                    R"(","note":"again"})";
         }},
        {"a deep link that is not a string",
         [](const std::string& secret) { return R"({"deepLink":[")" + secret + "\"]}"; }},
        {"a deep link with a code",
         [](const std::string& secret) {
             return R"({"deepLink":"vorlan-zorva://oauth/callback?code=)" + secret + R"(&state=s"})";
         }},
    };
    HeadlessApp app;
    int id = 1;
    for (const Case& c : cases) {
        const std::string secret = unique_needle("line-secret");
        app.send(c.line(secret));
        // Lines are handled in order: once this answers, the one before it was handled.
        ASSERT_TRUE(app.call(++id, "zorva_native_auth_custody_set_aside_take")) << c.what;
        // A redirect is delivered on a task of its own: it may hold its copy a moment longer.
        auto hits = support::find_in_process_memory(app.pid(), {secret});
        for (auto end = std::chrono::steady_clock::now() + 3s; hits[0].count != 0 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(100ms);
            hits = support::find_in_process_memory(app.pid(), {secret});
        }
        std::string places;
        for (const auto& where : hits[0].where) places += " " + where;
        EXPECT_EQ(hits[0].count, 0u) << c.what << ": found in" << places;
    }
    for (const auto& got : app.take_all()) {
        const std::string written = base::json::write(got);
        EXPECT_EQ(written.find("line-secret"), std::string::npos) << written;
    }
}

// A message nested deeper than the reader goes is refused under its own id: the caller
// waiting on that id gets its answer.
TEST(HeadlessInput, AMessageNestedTooDeeplyIsRefusedUnderItsId) {
    HeadlessApp app;
    for (const int depth : {127, 129, 100000}) {
        const std::string nested = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
        for (const bool id_first : {true, false}) {
            const int id = depth + (id_first ? 1 : 2);
            const std::string call = R"("cmd":"zorva_native_auth_custody_set_aside_take","args":{"deep":)" + nested + "}";
            app.send(id_first ? fmt::format(R"({{"id":{},{}}})", id, call) : fmt::format(R"({{{},"id":{}}})", call, id));
            auto reply = app.reply(id, 10s);
            ASSERT_TRUE(reply) << "depth " << depth << (id_first ? ", id first" : ", id last");
            EXPECT_EQ(reply->find("ok")->as_bool(), false) << headless_line_text(reply);
        }
    }
    EXPECT_EQ(headless_line_text(app.call(1, "zorva_native_auth_custody_set_aside_take")), R"({"id":1,"ok":true,"value":false})");
}

}  // namespace

