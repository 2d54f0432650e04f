#pragma once
// Managed browser sessions: a Chromium-family browser started with a fresh private profile
// and remote debugging on 127.0.0.1, proved to be the process answering on the debugging
// port before its session is handed out, and ended (its profile removed) on close.
//
//   auto reply = broker::launch_browser_session(state);   // needs a live browser_control grant
//   auto report = broker::close_browser_session_command(state, reply->sessionId);
//
// The launch goes through three small interfaces (locator, launcher, prober) so that each
// step can be driven on its own; the system's implementations are at the bottom.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/broker/state.hpp"

namespace broker {

enum class BrowserSessionError : uint8_t {
    IdentityProductMismatch = 0,
    IdentityEndpointMismatch = 1,
    DiscoveryFailed = 2,
    ProfileUnready = 3,
    CdpProbeFailed = 4,
};
[[nodiscard]] std::string_view browser_session_error_code(BrowserSessionError error);

inline constexpr std::string_view kBrowserSessionUnknown = "browser_session_unknown";
inline constexpr std::string_view kBrowserProfileCleanupFailed = "browser_profile_cleanup_failed";
inline constexpr std::string_view kBrowserSessionsFolder = "chromium-sessions";

struct BrowserIdentity {
    std::string executableSha256;
    std::string cdpWebsocketPath;
    uint16_t cdpPort = 0;
    std::string profileDirName;
    bool operator==(const BrowserIdentity&) const = default;
};
void write_json(base::json::Writer& w, const BrowserIdentity& identity);

struct BrowserLaunchReply {
    std::string sessionId;
    BrowserIdentity identity;
};
void write_json(base::json::Writer& w, const BrowserLaunchReply& reply);

struct BrowserSessionCloseReport {
    bool terminated = false;
    bool profileRemoved = false;
    std::optional<std::string> profileError;  // only when profileRemoved is false
    bool operator==(const BrowserSessionCloseReport&) const = default;
};
void write_json(base::json::Writer& w, const BrowserSessionCloseReport& report);

// ---- the launch's interfaces ----------------------------------------------------------------

struct LocatedBrowser {
    std::filesystem::path executable;
    std::string digest;  // "sha256:" + hex of the whole file
    // The descriptor the digest was computed from, when the locator kept it: the launcher
    // then runs exactly that file. Empty: the launcher runs `executable` by path.
    base::UniqueFd fd;
};

class BrowserLocator {
public:
    virtual ~BrowserLocator() = default;
    [[nodiscard]] virtual base::Result<LocatedBrowser, BrowserSessionError> locate(
        const std::vector<std::filesystem::path>& candidates) = 0;
};

class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    [[nodiscard]] virtual base::Result<pid_t, BrowserSessionError> spawn(const LocatedBrowser& browser,
                                                                         const std::vector<std::string>& arguments) = 0;
    // Until the browser `pid` has announced its DevTools endpoint in `profile`; fails at once
    // when it has ended.
    [[nodiscard]] virtual base::Result<void, BrowserSessionError> wait_for_active_port(
        pid_t pid, const std::filesystem::path& profile) = 0;
    virtual void end(pid_t pid) = 0;
};

struct DevToolsVersion {
    std::string product;       // "Browser"
    std::string websocketUrl;  // "webSocketDebuggerUrl"
};

class DevToolsProber {
public:
    virtual ~DevToolsProber() = default;
    [[nodiscard]] virtual base::Result<DevToolsVersion, BrowserSessionError> probe(uint16_t port) = 0;
};

// The running browser of a session.
class ManagedBrowserProcess {
public:
    virtual ~ManagedBrowserProcess() = default;
    [[nodiscard]] virtual pid_t process_id() const = 0;
    // Forced termination, then a wait for the exit; true when the exit was seen.
    [[nodiscard]] virtual bool terminate() = 0;
};

// A session as the broker state keeps it.
class BrowserSession final : public ManagedBrowserSession {
public:
    BrowserSession(std::filesystem::path profile, std::string digest, std::unique_ptr<ManagedBrowserProcess> process)
        : profileFolder(std::move(profile)), executableDigest(std::move(digest)), process(std::move(process)) {}
    // A session dropped without a close (the state released at exit) still ends its browser:
    // nothing of ours is left running once the application is gone.
    ~BrowserSession() override;

    std::filesystem::path profileFolder;
    std::string executableDigest;
    std::unique_ptr<ManagedBrowserProcess> process;
};

// ---- the steps ------------------------------------------------------------------------------

struct DevToolsActivePort {
    uint16_t port = 0;
    std::string websocketPath;
    bool operator==(const DevToolsActivePort&) const = default;
};
// The announced port (first line) and WebSocket path (second line).
[[nodiscard]] std::optional<DevToolsActivePort> parse_devtools_active_port(std::string_view text);
[[nodiscard]] base::Result<DevToolsActivePort, BrowserSessionError> read_devtools_active_port(
    const std::filesystem::path& file);

// The body of a /json/version response: what follows the first blank line, a JSON object
// with the string members "Browser" and "webSocketDebuggerUrl". The status line and the
// headers are not looked at.
[[nodiscard]] base::Result<DevToolsVersion, BrowserSessionError> parse_devtools_version_response(
    std::string_view response);
[[nodiscard]] base::Result<void, BrowserSessionError> verify_browser_identity(const DevToolsVersion& version,
                                                                              const DevToolsActivePort& announced);

[[nodiscard]] std::vector<std::filesystem::path> join_paths_under(const std::vector<std::string>& names,
                                                                  const std::filesystem::path& base);
// The browser executables of this platform, in the order they are preferred.
[[nodiscard]] std::vector<std::filesystem::path> managed_browser_candidates();

// <state root>/<the record store's native-state folder>/chromium-sessions
[[nodiscard]] std::filesystem::path browser_sessions_folder(const BrokerRuntimeState& state);
// "p" + 24 lowercase hex digits; "sess_" + 32.
[[nodiscard]] base::Result<std::string, std::string> draw_profile_name();
[[nodiscard]] base::Result<std::string, std::string> draw_browser_session_id();

struct LaunchedBrowser {
    BrowserIdentity identity;
    pid_t pid = -1;
};
// Switches placed before the fixed ones, which this platform needs to start a browser
// here at all: "--no-sandbox" for root (Chromium refuses to run as root with its sandbox),
// and a headless browser without any display to draw on.
[[nodiscard]] std::vector<std::string> platform_browser_switches();

[[nodiscard]] base::Result<LaunchedBrowser, BrowserSessionError> launch_managed_browser(
    BrowserLocator& locator, BrowserLauncher& launcher, DevToolsProber& prober,
    const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& sessions_folder,
    std::string_view profile_name, const std::vector<std::string>& leading_switches = {});

// Removes the session from the map and ends it; nothing when the id is unknown.
[[nodiscard]] std::optional<BrowserSessionCloseReport> close_browser_session(
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>>& sessions, std::string_view session_id);
[[nodiscard]] std::vector<std::pair<std::string, BrowserSessionCloseReport>> close_all_browser_sessions(
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>>& sessions);

// ---- command bodies --------------------------------------------------------------------------


// What a launch uses of the machine; the default is the system's.
struct BrowserLaunchSetup {
    std::vector<std::filesystem::path> candidates = managed_browser_candidates();
    std::vector<std::string> leadingSwitches = platform_browser_switches();
};

[[nodiscard]] base::Result<BrowserLaunchReply, std::string> launch_browser_session(BrokerStateMutex& state,
                                                                                   const BrowserLaunchSetup& setup = {});
[[nodiscard]] base::Result<BrowserSessionCloseReport, std::string> close_browser_session_command(
    BrokerStateMutex& state, std::string_view session_id);

// ---- the system's implementations ----------------------------------------------------------

// The first candidate that is a readable regular file, pinned (hashed from one descriptor
// that it keeps), or DiscoveryFailed.
class SystemBrowserLocator final : public BrowserLocator {
public:
    base::Result<LocatedBrowser, BrowserSessionError> locate(const std::vector<std::filesystem::path>& candidates) override;
};

// A child in a process group of its own with its standard streams on /dev/null; killed
// (with the group) when the application's thread that started it goes away.
class SystemBrowserProcess final : public ManagedBrowserProcess {
public:
    explicit SystemBrowserProcess(pid_t pid) : pid_(pid) {}
    ~SystemBrowserProcess() override;
    pid_t process_id() const override { return pid_; }
    bool terminate() override;

private:
    pid_t pid_;
    bool reaped_ = false;
};

class SystemBrowserLauncher final : public BrowserLauncher {
public:
    ~SystemBrowserLauncher() override;  // ends whatever it still holds
    base::Result<pid_t, BrowserSessionError> spawn(const LocatedBrowser& browser,
                                                   const std::vector<std::string>& arguments) override;
    base::Result<void, BrowserSessionError> wait_for_active_port(pid_t pid,
                                                                const std::filesystem::path& profile) override;
    void end(pid_t pid) override;
    // Hands the child over to its session.
    [[nodiscard]] std::unique_ptr<ManagedBrowserProcess> take(pid_t pid);

private:
    std::vector<std::unique_ptr<SystemBrowserProcess>> children_;
};

// HTTP/1.1 GET /json/version over TCP to 127.0.0.1, read timeout 2 seconds, at most 65,536
// bytes read.
class SystemDevToolsProber final : public DevToolsProber {
public:
    base::Result<DevToolsVersion, BrowserSessionError> probe(uint16_t port) override;
};

}  // namespace broker
