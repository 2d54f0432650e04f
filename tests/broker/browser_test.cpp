/*
 * Tests the managed browser from its port announcement to its removal, in layers that need more
 * and more of the system. The first tests feed texts to the parsers and the identity check. Next,
 * launch_managed_browser runs against a fake locator, launcher and prober, which lets each step
 * fail on its own. Then the system launcher starts a small test program to show what a child
 * inherits and how its exit is noticed. The last tests drive an installed browser through the
 * broker state, and are skipped where there is none.
 */
#include <gtest/gtest.h>

#include "support/live_processes.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "store_state_fixture.hpp"
#include "zorva/broker/browser_session.hpp"

namespace {

namespace fs = std::filesystem;
using broker::BrowserSessionError;
using broker::DevToolsActivePort;

// Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, still means
// that it does. A zombie also counts as alive, so false means that the process has been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The mask removes the file type and keeps the permission and special bits. A path that cannot be
// read gives 0, which fails a comparison with 0700.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The first line is the port, from 1 to 65535, and the second a path that starts with
// "/devtools/". Surrounding spaces, carriage returns, a leading plus and further lines are
// tolerated; a missing path or invalid UTF-8 is not.
TEST(DevToolsActivePortFile, AnnouncementsAreReadStrictly) {
    struct Case {
        std::string text;
        std::optional<DevToolsActivePort> expected;
    } cases[] = {
        {"9222\n/devtools/browser/abc", DevToolsActivePort{9222, "/devtools/browser/abc"}},
        {"9222\r\n/devtools/browser/abc\r\nextra line\n", DevToolsActivePort{9222, "/devtools/browser/abc"}},
        {"  +9222  \n/devtools/browser/abc\n", DevToolsActivePort{9222, "/devtools/browser/abc"}},
        {"65535\n/devtools/\n", DevToolsActivePort{65535, "/devtools/"}},
        {"0\n/devtools/browser/abc", std::nullopt},
        {"-1\n/devtools/browser/abc", std::nullopt},
        {"65536\n/devtools/browser/abc", std::nullopt},
        {"+\n/devtools/browser/abc", std::nullopt},
        {"92x2\n/devtools/browser/abc", std::nullopt},
        {"9222\n/devtool", std::nullopt},
        {"9222\ndevtools/browser/abc", std::nullopt},
        {"9222\n", std::nullopt},
        {"9222", std::nullopt},
        {"", std::nullopt},
        {"9222\n/devtools/\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(broker::parse_devtools_active_port(c.text), c.expected) << c.text;

    // The folder is empty, so this reads a file that does not exist. It reports the same error as
    // a browser that is not ready yet.
    support::TempDir temp;
    EXPECT_EQ(broker::read_devtools_active_port(temp.path() / "DevToolsActivePort").error(),
              BrowserSessionError::ProfileUnready);
    EXPECT_EQ(broker::browser_session_error_code(BrowserSessionError::ProfileUnready), "browser_profile_unready");
}

TEST(DevToolsVersion, ResponseBodyAndIdentity) {
    const std::string body = R"({"Browser":"Chrome/120.0.0.0","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/abc"})";
    // What counts is the blank line that ends the headers and a complete JSON body with both
    // members as strings. The status is not consulted: the 404 with a good body passes. The last
    // case is one byte short of the separator.
    struct ResponseCase {
        std::string response;
        bool ok;
    } responses[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body, true},
        {"HTTP/1.1 404 Not Found\r\n\r\n" + body, true},
        {"HTTP/1.1 200 OK\r\n" + body, false},
        {"HTTP/1.1 200 OK\r\n\r\n" + body.substr(0, body.size() - 5), false},
        {"HTTP/1.1 200 OK\r\n\r\n{\"Browser\":\"Chrome/1\"}", false},
        {"HTTP/1.1 200 OK\r\n\r\n{\"Browser\":1,\"webSocketDebuggerUrl\":\"ws://x\"}", false},
        {"\r\n\r", false},
    };
    for (const auto& c : responses)
        EXPECT_EQ(broker::parse_devtools_version_response(c.response).has_value(), c.ok) << c.response;

    const DevToolsActivePort announced{9222, "/devtools/browser/abc"};
    const std::string url = "ws://127.0.0.1:9222/devtools/browser/abc";
    struct IdentityCase {
        std::string product, url;
        std::optional<BrowserSessionError> error;
    } identities[] = {
        {"Chrome/120.0.0.0", url, std::nullopt},
        {"HeadlessChrome/120.0.0.0", url, std::nullopt},
        {"Chromium/120", url, BrowserSessionError::IdentityProductMismatch},
        {"Chrome", url, BrowserSessionError::IdentityProductMismatch},
        {"Chrome/120", "ws://localhost:9222/devtools/browser/abc", BrowserSessionError::IdentityEndpointMismatch},
        {"Chrome/120", "ws://127.0.0.1:9223/devtools/browser/abc", BrowserSessionError::IdentityEndpointMismatch},
        {"Chrome/120", "ws://127.0.0.1:9222/devtools/browser/abd", BrowserSessionError::IdentityEndpointMismatch},
    };
    for (const auto& c : identities) {
        auto verified = broker::verify_browser_identity({c.product, c.url}, announced);
        // Turns the result into an optional error, so that success compares equal to nullopt and
        // one table serves both outcomes.
        EXPECT_EQ(verified ? std::nullopt : std::optional(verified.error()), c.error) << c.product << " " << c.url;
    }
}

// ---- the launch with stand-ins for each interface ----------------------------------------------

struct FakeLocator final : broker::BrowserLocator {
    bool found = true;
    base::Result<broker::LocatedBrowser, BrowserSessionError> locate(const std::vector<fs::path>&) override {
        if (!found) return base::fail(BrowserSessionError::DiscoveryFailed);
        // The empty braces are a descriptor that holds no file; FakeLauncher ignores the whole
        // argument.
        return broker::LocatedBrowser{"/opt/browser", "sha256:" + std::string(64, 'a'), {}};
    }
};

// Starts nothing: it reports a fixed pid, keeps the arguments for inspection and records each pid
// it is told to end.
struct FakeLauncher final : broker::BrowserLauncher {
    std::string announcement = "9222\n/devtools/browser/abc\n";
    std::vector<std::string> arguments;
    std::vector<pid_t> ended;
    base::Result<pid_t, BrowserSessionError> spawn(const broker::LocatedBrowser&,
                                                   const std::vector<std::string>& args) override {
        arguments = args;
        return 4242;
    }
    base::Result<void, BrowserSessionError> wait_for_active_port(pid_t, const fs::path& profile) override {
        if (announcement.empty()) return base::fail(BrowserSessionError::ProfileUnready);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the launch reads it. The write succeeds only if the profile folder already exists.
        std::ofstream(profile / "DevToolsActivePort") << announcement;
        return {};
    }
    void end(pid_t pid) override { ended.push_back(pid); }
};

// Answers with an identity that matches FakeLauncher's default announcement, so a launch with
// untouched fakes succeeds. Change one of the two and the other must follow.
struct FakeProber final : broker::DevToolsProber {
    std::optional<broker::DevToolsVersion> version =
        broker::DevToolsVersion{"Chrome/120.0.0.0", "ws://127.0.0.1:9222/devtools/browser/abc"};
    base::Result<broker::DevToolsVersion, BrowserSessionError> probe(uint16_t) override {
        if (!version) return base::fail(BrowserSessionError::CdpProbeFailed);
        return *version;
    }
};

TEST(ManagedBrowserLaunch, StepsFailuresAndWhatTheyLeave) {
    support::TempDir temp;
    const fs::path sessions = temp.path() / "state" / "store" / "chromium-sessions";
    FakeLocator locator;
    FakeLauncher launcher;
    FakeProber prober;

    auto launched = broker::launch_managed_browser(locator, launcher, prober, {}, sessions, "p0123", {"--lead"});
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->pid, 4242);
    EXPECT_EQ(launched->identity, (broker::BrowserIdentity{"sha256:" + std::string(64, 'a'), "/devtools/browser/abc",
                                                           9222, "p0123"}));
    // The caller's switches come first. Port 0 lets the browser choose a free port, which is why
    // the launch has to read the announcement to learn it.
    EXPECT_EQ(launcher.arguments,
              (std::vector<std::string>{"--lead", "--no-first-run", "--no-default-browser-check",
                                        "--user-data-dir=" + (sessions / "p0123").string(),
                                        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                                        "about:blank"}));
    // The store folder, the sessions folder and the profile are each private to the owner,
    // including those that the launch had to create on the way.
    for (const fs::path& folder : {sessions.parent_path(), sessions, sessions / "p0123"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_TRUE(launcher.ended.empty());

    // A bad profile name or a missing browser creates no folder at all.
    fs::remove_all(temp.path() / "state");
    // The separators would lead out of the profile's own folder, so the name is refused even
    // though the fakes are ready to succeed.
    EXPECT_EQ(broker::launch_managed_browser(locator, launcher, prober, {}, sessions, "p/../x").error(),
              BrowserSessionError::ProfileUnready);
    locator.found = false;
    EXPECT_EQ(broker::launch_managed_browser(locator, launcher, prober, {}, sessions, "p1").error(),
              BrowserSessionError::DiscoveryFailed);
    // Checked after both refusals, so it covers the name check and the browser search together:
    // both come before any folder is made.
    EXPECT_FALSE(fs::exists(temp.path() / "state"));
    locator.found = true;

    // Failures after the spawn end the browser and leave its folder.
    struct Case {
        const char* name;
        // Run inside the loop, after the fakes are renewed; the captures are references and act on
        // the fresh objects.
        std::function<void()> arrange;
        BrowserSessionError error;
    } cases[] = {
        {"never announced", [&] { launcher.announcement.clear(); }, BrowserSessionError::ProfileUnready},
        {"malformed announcement", [&] { launcher.announcement = "0\n/devtools/x\n"; }, BrowserSessionError::ProfileUnready},
        {"silent endpoint", [&] { prober.version.reset(); }, BrowserSessionError::CdpProbeFailed},
        {"another product", [&] { prober.version->product = "Firefox/1"; }, BrowserSessionError::IdentityProductMismatch},
        {"another endpoint", [&] { prober.version->websocketUrl = "ws://127.0.0.1:1/devtools/browser/abc"; },
         BrowserSessionError::IdentityEndpointMismatch},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Without fresh fakes, the fault set by one case would carry over to the next, and the
        // list of ended pids would grow.
        launcher = FakeLauncher{};
        prober = FakeProber{};
        c.arrange();
        // A new name for each case, q0 to q4, so the folder check below cannot be satisfied by an
        // earlier case's folder.
        std::string name = "q" + std::to_string(n++);
        auto failed = broker::launch_managed_browser(locator, launcher, prober, {}, sessions, name);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.error) << c.name;
        // Exactly one entry: the browser is ended, and not twice.
        EXPECT_EQ(launcher.ended, std::vector<pid_t>{4242}) << c.name;
        EXPECT_TRUE(fs::is_directory(sessions / name)) << c.name;
    }
}

// Stands for a process that confirms its end at once, so the close tests depend only on the
// session map and the folders.
struct FakeProcess final : broker::ManagedBrowserProcess {
    bool confirm = true;
    pid_t process_id() const override { return 77; }
    bool terminate() override { return confirm; }
};

TEST(ManagedBrowserClose, ReportsAndUnknownIds) {
    support::TempDir temp;
    std::map<std::string, std::unique_ptr<broker::ManagedBrowserSession>> sessions;
    fs::create_directory(temp.path() / "p1");
    // A file inside the profile means that an empty-folder removal would not be enough.
    std::ofstream(temp.path() / "p1" / "Cookies") << "x";
    sessions["sess_1"] = std::make_unique<broker::BrowserSession>(temp.path() / "p1", "d", std::make_unique<FakeProcess>());
    // The folder "gone" is never created.
    sessions["sess_2"] = std::make_unique<broker::BrowserSession>(temp.path() / "gone", "d", std::make_unique<FakeProcess>());

    auto first = broker::close_browser_session(sessions, "sess_1");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (broker::BrowserSessionCloseReport{true, true, std::nullopt}));
    EXPECT_FALSE(fs::exists(temp.path() / "p1"));
    // The first close took the entry out of the map, so the same id is now unknown.
    EXPECT_FALSE(broker::close_browser_session(sessions, "sess_1"));

    // A profile folder that is already gone counts as removed.
    auto second = broker::close_browser_session(sessions, "sess_2");
    ASSERT_TRUE(second);
    base::json::Writer w;
    broker::write_json(w, *second);
    // The third member of the report is empty and is left out of the JSON rather than written as
    // null.
    EXPECT_EQ(std::move(w).take(), R"({"terminated":true,"profileRemoved":true})");
    EXPECT_TRUE(sessions.empty());
}

// ---- the system's launcher with a stand-in browser ------------------------------------------

struct StandInLaunch : ::testing::Test {
    // Opens the test program anew on each call and moves the descriptor into the result, which
    // then owns it. The hash is made up.
    broker::LocatedBrowser standin() {
        base::UniqueFd fd(::open(ZORVA_STANDIN_BROWSER, O_RDONLY | O_CLOEXEC));
        return broker::LocatedBrowser{ZORVA_STANDIN_BROWSER, "sha256:" + std::string(64, 'b'), std::move(fd)};
    }
    support::TempDir temp;
    broker::SystemBrowserLauncher launcher;
};

TEST_F(StandInLaunch, OnlyTheThreeNullStreamsReachTheBrowser) {
    // What Asio makes: a listening socket and a pipe, neither close-on-exec.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so the system picks a free one and parallel test runs do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int loose[2];
    ASSERT_EQ(::pipe(loose), 0);

    const fs::path profile = temp.path() / "profile";
    fs::create_directories(profile);
    auto pid = launcher.spawn(standin(), {"--user-data-dir=" + profile.string(), "about:blank"});
    ASSERT_TRUE(pid);
    // Waiting for the announcement gives the child time to start before its list of descriptors is
    // read.
    ASSERT_TRUE(launcher.wait_for_active_port(*pid, profile));
    // The whole text is compared, so one extra descriptor, such as the listener or a pipe end,
    // fails the test.
    EXPECT_EQ(support::read_file(profile / "fds.txt"), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    launcher.end(*pid);
    for (int fd : {listener, loose[0], loose[1]}) ::close(fd);
}

TEST_F(StandInLaunch, ABrowserThatEndsEndsTheWaitAtOnceAndOneThatCannotRunFailsTheSpawn) {
    const fs::path profile = temp.path() / "profile";
    fs::create_directories(profile);
    ::setenv("ZORVA_STANDIN_EXIT", "1", 1);
    // The child gets its copy of the environment when it is started, so the variable can be
    // removed directly afterwards and does not reach later launches.
    auto pid = launcher.spawn(standin(), {"--user-data-dir=" + profile.string()});
    ::unsetenv("ZORVA_STANDIN_EXIT");
    ASSERT_TRUE(pid);
    // A steady clock is not moved by changes to the system time, so the measured wait is reliable.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(launcher.wait_for_active_port(*pid, profile));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the whole 20 s
    launcher.end(*pid);

    // Not a program: the exec fails in the child, which is a failed launch.
    auto text = temp.write("not-a-program", "plain text");
    ::chmod(text.c_str(), 0755);
    // The file is readable and has mode 0755, so it is its content that cannot be executed, not a
    // missing permission.
    base::UniqueFd fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
    auto refused = launcher.spawn(broker::LocatedBrowser{text, "sha256:" + std::string(64, 'c'), std::move(fd)}, {});
    ASSERT_FALSE(refused);
    // The failure comes back from spawn itself, so the caller has no pid to wait for or to end.
    EXPECT_EQ(refused.error(), BrowserSessionError::ProfileUnready);
}

// ---- the real browser ------------------------------------------------------------------------

// Live (not zombie) processes whose command line names the profile folder.
size_t live_processes_using(const fs::path& folder) { return support::live_processes_naming(folder.string()); }

class RealBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        const auto candidates = broker::managed_browser_candidates();
        // A skip in SetUp keeps the test body from running, so machines without a browser report a
        // skip and not a failure.
        if (std::none_of(candidates.begin(), candidates.end(), [](const fs::path& p) { return fs::is_regular_file(p); }))
            GTEST_SKIP() << "no Chromium-family browser installed";
        // As root under test: the sandbox cannot start, there is no display, no network.
        setup.leadingSwitches = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync"};
    }
    broker_test::StoreStateFixture f;
    broker::BrowserLaunchSetup setup;
};

// Follows one session through its life: refused without a context, refused without a grant,
// launched, probed, closed, and unknown after that. The order matters, because each refusal is
// checked before the next condition is met.
TEST_F(RealBrowser, LaunchNeedsALiveGrantAndCloseEndsItAndRemovesItsProfile) {
    EXPECT_EQ(broker::launch_browser_session(*f.state, setup).error(), "broker_context_unestablished");
    f.bind();
    // The lambda lets go of the lock when it returns; the launch calls that follow need the state
    // themselves.
    const fs::path sessions = [&] {
        auto guard = f.state->lock();
        return broker::browser_sessions_folder(**guard);
    }();
    EXPECT_EQ(broker::launch_browser_session(*f.state, setup).error(), "no_live_grant_matches_dispatch_scope");
    // A refused launch leaves no trace: neither a folder nor a process.
    EXPECT_FALSE(fs::exists(sessions));
    EXPECT_EQ(live_processes_using(sessions), 0u);

    f.issue("browser_control", "browser_origin", "plan-1");
    auto launched = broker::launch_browser_session(*f.state, setup);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(launched->sessionId.starts_with("sess_"));
    // "sess_" has 5 characters and is followed by 32 more.
    EXPECT_EQ(launched->sessionId.size(), 37u);
    const broker::BrowserIdentity& id = launched->identity;
    EXPECT_TRUE(id.cdpWebsocketPath.starts_with("/devtools/browser/"));
    EXPECT_GT(id.cdpPort, 0);
    EXPECT_EQ(id.profileDirName.size(), 25u);
    EXPECT_EQ(mode_of(sessions / id.profileDirName), 0700u);

    // The endpoint answers on loopback and is the browser we started.
    broker::SystemDevToolsProber prober;
    auto version = prober.probe(id.cdpPort);
    ASSERT_TRUE(version);
    // Comparing the full URL ties the answer on the port to the identity recorded at launch;
    // another browser on the port would have a different path.
    EXPECT_EQ(version->websocketUrl, "ws://127.0.0.1:" + std::to_string(id.cdpPort) + id.cdpWebsocketPath);

    pid_t pid = [&] {
        auto guard = f.state->lock();
        // Both at and the cast to a reference throw if the session is absent or of another type,
        // so the test fails here instead of using a bad pointer.
        auto& session = dynamic_cast<broker::BrowserSession&>(*(*guard)->browserSessions.at(launched->sessionId));
        return session.process->process_id();
    }();
    EXPECT_TRUE(alive(pid));
    // "sha256:" has 7 characters and the hex digest 64.
    EXPECT_EQ(id.executableSha256.size(), 71u);

    auto report = broker::close_browser_session_command(*f.state, launched->sessionId);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (broker::BrowserSessionCloseReport{true, true, std::nullopt}));
    // As a zombie would still count as alive, this also shows that the close has reaped the
    // process.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(sessions / id.profileDirName));
    EXPECT_EQ(broker::close_browser_session_command(*f.state, launched->sessionId).error(), "browser_session_unknown");
    // The browser's helpers die with it (they share its process group).
    for (int i = 0; i < 200 && live_processes_using(sessions / id.profileDirName) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Helpers may end slightly later than the main process, so the loop above polls for up to 200
    // times 25 ms, 5 seconds, before this final check.
    EXPECT_EQ(live_processes_using(sessions / id.profileDirName), 0u);
}

// No close is requested here: the browser must end merely because the state that owns its session
// is destroyed.
TEST_F(RealBrowser, ReleasingTheStateLeavesNoBrowserRunning) {
    f.bind();
    f.issue("browser_control", "browser_origin", "plan-1");
    auto launched = broker::launch_browser_session(*f.state, setup);
    ASSERT_TRUE(launched) << launched.error();
    pid_t pid = [&] {
        auto guard = f.state->lock();
        return dynamic_cast<broker::BrowserSession&>(*(*guard)->browserSessions.at(launched->sessionId))
            .process->process_id();
    }();
    // Without this check, a browser that had already died by itself would let the test pass.
    ASSERT_TRUE(alive(pid));
    f.state.reset();  // what the application's exit does to its shared state
    // Checked without waiting, so the process must be gone by the time the reset returns.
    EXPECT_FALSE(alive(pid));
}

}  // namespace
