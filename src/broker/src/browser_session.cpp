/*
 * Launches a browser under a private profile, checks that the process answering on the debugging
 * port is the one started, and later ends it and deletes the profile. A launch runs in a fixed
 * order: locate and hash a binary, create the profile folder, spawn, wait for DevToolsActivePort,
 * probe the version over HTTP, compare the two accounts. The locator, launcher and prober are
 * passed in as interfaces, with the system implementations at the end. Ownership of the process
 * moves from the launcher to a BrowserSession in the broker state, and whichever object holds it
 * ends it on destruction.
 */
#include "zorva/broker/browser_session.hpp"

#include "zorva/base/json_record.hpp"
#include "zorva/base/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/random.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/executable_pin.hpp"

extern char** environ;

namespace broker {
namespace {

// The pauses alone add up to 10,000 x 2 ms = 20 s, so a browser that stays alive without
// announcing itself holds up a launch at least that long.
constexpr int kActivePortChecks = 10'000;
constexpr auto kActivePortPause = std::chrono::milliseconds(2);
constexpr size_t kActivePortMaxBytes = 64 * 1024;
constexpr size_t kProbeMaxBytes = 65'536;

// The name becomes a single folder below the sessions folder. Neither "/" nor "." is accepted, so
// a name such as ".." cannot lead out of it.
bool is_profile_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Every missing folder from the state root down is made private (0700): profiles hold the
// browser's cookies and history.
bool make_private_folders(const std::filesystem::path& root, const std::filesystem::path& leaf) {
    if (!base::create_private_dirs(root)) return false;
    std::error_code ec;
    std::filesystem::path current = root;
    for (const auto& part : std::filesystem::relative(leaf, root, ec)) {
        // A ".." part means the leaf does not lie below the root; nothing is created outside it.
        if (ec || part == "..") return false;
        current /= part;
        if (!base::create_private_dir(current)) return false;
    }
    // On an error relative() yields an empty path and the loop body does not run, so this check is
    // what reports that failure.
    return !ec;
}

// Removes a folder tree; a folder that is already gone counts as removed.
bool remove_tree(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) return false;
    struct stat st{};
    // Success needs proof that the path is gone. lstat does not follow links, so a leftover
    // dangling link still counts as present.
    return ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

// Accepts 1 to 65535 with surrounding white space, one leading "+" and leading zeros: " +0080"
// gives 80, while "0", "-1" and "65536" give nothing.
std::optional<uint16_t> parse_port_line(std::string_view line) {
    line = base::trim_white_space(line);
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so the value never gets past 65535 * 10 + 9 = 655359 and a
        // long line cannot wrap the uint32_t.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Chromium's debugging server keeps the connection open after its answer, whatever the
// request's "Connection: close" says, so waiting for the close alone would always end in
// the read timeout. A response whose headers declare a Content-Length is complete once
// that many body bytes have arrived.
bool holds_whole_response(std::string_view response) {
    size_t blank = response.find("\r\n\r\n");
    if (blank == std::string_view::npos) return false;
    // Keeps the "\r\n" that ends the last header, so each header line has an end to find. For
    // "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" the blank is at 34 and the body starts
    // at 38; with all 43 bytes in, 43 - 38 = 5 meets the declared length.
    std::string_view headers = response.substr(0, blank + 2);
    size_t line_start = headers.find("\r\n");
    while (line_start != std::string_view::npos && line_start + 2 < headers.size()) {
        size_t begin = line_start + 2;
        size_t end = headers.find("\r\n", begin);
        std::string_view line = headers.substr(begin, end - begin);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            base::ascii_lowercase(base::trim_white_space(line.substr(0, colon))) == "content-length") {
            std::string_view digits = base::trim_white_space(line.substr(colon + 1));
            uint64_t length = 0;
            // Nine digits stay far below the uint64_t limit. A length that cannot be read gives
            // false, which leaves the reader waiting for the close of the connection.
            if (digits.empty() || digits.size() > 9) return false;
            for (char c : digits) {
                if (c < '0' || c > '9') return false;
                length = length * 10 + static_cast<uint64_t>(c - '0');
            }
            return response.size() - (blank + 4) >= length;
        }
        line_start = end;
    }
    // Without a Content-Length the end cannot be told from the bytes, so the reader goes on until
    // the peer closes, its buffer is full or a receive fails.
    return false;
}

}  // namespace

std::string_view browser_session_error_code(BrowserSessionError error) {
    switch (error) {
        case BrowserSessionError::IdentityProductMismatch: return "browser_identity_product_mismatch";
        case BrowserSessionError::IdentityEndpointMismatch: return "browser_identity_endpoint_mismatch";
        case BrowserSessionError::DiscoveryFailed: return "browser_discovery_failed";
        case BrowserSessionError::ProfileUnready: return "browser_profile_unready";
        case BrowserSessionError::CdpProbeFailed: return "browser_cdp_probe_failed";
    }
    // Reached only by a value outside the enumerators, since each named one returns above.
    return "browser_profile_unready";
}

// The pointer parameter is unnamed and never read; its type alone selects the overload that
// describes the record.
constexpr auto json_record(const BrowserIdentity*) {
    using R = BrowserIdentity;
    namespace json = base::json;
    return json::record<R>("struct BrowserIdentity", json::field("executableSha256", &R::executableSha256),
                           json::field("cdpWebsocketPath", &R::cdpWebsocketPath), json::field("cdpPort", &R::cdpPort),
                           json::field("profileDirName", &R::profileDirName));
}

constexpr auto json_record(const BrowserLaunchReply*) {
    using R = BrowserLaunchReply;
    namespace json = base::json;
    return json::record<R>("struct BrowserLaunchReply", json::field("sessionId", &R::sessionId),
                           json::field("identity", &R::identity));
}

void write_json(base::json::Writer& w, const BrowserIdentity& identity) { base::json::write_record(w, identity); }

void write_json(base::json::Writer& w, const BrowserLaunchReply& reply) { base::json::write_record(w, reply); }

// By hand: the profile's error is written only beside a profile that was not removed.
void write_json(base::json::Writer& w, const BrowserSessionCloseReport& report) {
    w.begin_object().member("terminated", report.terminated).member("profileRemoved", report.profileRemoved);
    if (!report.profileRemoved && report.profileError) w.member("profileError", *report.profileError);
    w.end_object();
}

// Covers a session dropped without close_browser_session. That function moves the process out
// first, so on its path there is nothing left to end here. The profile folder is not touched by
// this destructor.
BrowserSession::~BrowserSession() {
    if (process) (void)process->terminate();
}

// ---- DevToolsActivePort, the version document, the identity ---------------------------------

std::optional<DevToolsActivePort> parse_devtools_active_port(std::string_view text) {
    if (!base::is_valid_utf8(text)) return std::nullopt;
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Collects at most two lines and ignores the rest. A "\r" is cut only where a "\n" followed
    // it.
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos || lines.size() == 2) break;
        start = end + 1;
    }
    // A file holding just "9222" has one line and is refused, which keeps wait_for_active_port
    // polling. "9222\n/devtools/browser/ab" gives port 9222 and the path "/devtools/browser/ab".
    if (lines.size() < 2) return std::nullopt;
    auto port = parse_port_line(lines[0]);
    if (!port) return std::nullopt;
    std::string_view path_line = lines[1];
    // The second line may be the file's last, without "\n": a "\r" then stays in it and
    // is removed by the trim below.
    if (base::scalar_count(path_line) < 10 || !path_line.starts_with("/devtools/")) return std::nullopt;
    return DevToolsActivePort{*port, std::string(base::trim_white_space(path_line))};
}

// A failed read and a text that does not parse give the same error. While polling,
// wait_for_active_port takes it as "not yet"; after the wait, launch_managed_browser takes it as a
// failed launch.
base::Result<DevToolsActivePort, BrowserSessionError> read_devtools_active_port(const std::filesystem::path& file) {
    auto text = base::read_file_bounded(file, kActivePortMaxBytes, base::FollowLinks::No);
    if (!text) return base::fail(BrowserSessionError::ProfileUnready);
    auto parsed = parse_devtools_active_port(*text);
    if (!parsed) return base::fail(BrowserSessionError::ProfileUnready);
    return std::move(*parsed);
}

base::Result<DevToolsVersion, BrowserSessionError> parse_devtools_version_response(std::string_view response) {
    size_t blank = response.size() < 4 ? std::string_view::npos : response.find("\r\n\r\n");
    if (blank == std::string_view::npos) return base::fail(BrowserSessionError::CdpProbeFailed);
    // The status line is not looked at. What decides is the body: a JSON object with both members
    // present as strings.
    auto body = base::json::parse(response.substr(blank + 4));
    if (!body || !body->is_object()) return base::fail(BrowserSessionError::CdpProbeFailed);
    const base::json::Value* product = body->find("Browser");
    const base::json::Value* url = body->find("webSocketDebuggerUrl");
    if (!product || !product->is_string() || !url || !url->is_string())
        return base::fail(BrowserSessionError::CdpProbeFailed);
    return DevToolsVersion{product->as_string(), url->as_string()};
}

base::Result<void, BrowserSessionError> verify_browser_identity(const DevToolsVersion& version,
                                                                const DevToolsActivePort& announced) {
    if (!version.product.starts_with("Chrome/") && !version.product.starts_with("HeadlessChrome/"))
        return base::fail(BrowserSessionError::IdentityProductMismatch);
    std::string_view path = announced.websocketPath;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (version.websocketUrl != fmt::format("ws://127.0.0.1:{}/{}", announced.port, path))
        return base::fail(BrowserSessionError::IdentityEndpointMismatch);
    return {};
}

// ---- folders, names, candidates ---------------------------------------------------------------

std::vector<std::filesystem::path> join_paths_under(const std::vector<std::string>& names,
                                                    const std::filesystem::path& base) {
    std::vector<std::filesystem::path> out;
    out.reserve(names.size());
    // For an absolute name, operator/ would discard the base, so names are written without a
    // leading slash.
    for (const auto& name : names) out.push_back(base / name);
    return out;
}

// The order is the preference, because the system locator takes the first candidate it can pin:
// the stable Chrome comes before beta and unstable, and Chromium comes last.
std::vector<std::filesystem::path> managed_browser_candidates() {
    // The browser binaries themselves, not the distributions' shell wrappers: a wrapper
    // script cannot be run from the descriptor it was hashed from.
    return join_paths_under({"opt/google/chrome/chrome", "opt/google/chrome-beta/chrome",
                             "opt/google/chrome-unstable/chrome", "usr/lib/chromium/chromium",
                             "usr/lib/chromium-browser/chromium-browser"},
                            "/");
}

// launch_managed_browser climbs two parents from this folder to find where private folders begin,
// so a level added or removed here must be matched there.
std::filesystem::path browser_sessions_folder(const BrokerRuntimeState& state) {
    std::string label = state.localStore ? state.localStore->label() : std::string();
    return state.stateRoot / base::native_state_id(label, kLocalStorePurpose) / std::string(kBrowserSessionsFolder);
}

// Twelve bytes become 24 hex digits, so a name has 25 characters and passes is_profile_name.
base::Result<std::string, std::string> draw_profile_name() {
    std::array<uint8_t, 12> bytes{};
    if (!base::random_bytes(bytes)) return base::fail(std::string("browser_profile_unready"));
    return "p" + base::hex_encode(bytes);
}

base::Result<std::string, std::string> draw_browser_session_id() {
    auto id = base::random_hex_id("sess_");
    if (!id) return base::fail(std::string("browser_profile_unready"));
    return std::move(*id);
}

std::vector<std::string> platform_browser_switches() {
    std::vector<std::string> out;
    // Chromium refuses to start as root while its sandbox is on.
    if (::geteuid() == 0) out.emplace_back("--no-sandbox");
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        // Nowhere to draw: a headless browser that stays off the network on its own.
        for (const char* s : {"--headless", "--disable-gpu", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync"})
            out.emplace_back(s);
    }
    return out;
}

// ---- the launch -------------------------------------------------------------------------------

base::Result<LaunchedBrowser, BrowserSessionError> launch_managed_browser(
    BrowserLocator& locator, BrowserLauncher& launcher, DevToolsProber& prober,
    const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& sessions_folder,
    std::string_view profile_name, const std::vector<std::string>& leading_switches) {
    // Checked before anything is located, created or started, because the name goes straight into
    // a path.
    if (!is_profile_name(profile_name)) return base::fail(BrowserSessionError::ProfileUnready);
    LocatedBrowser browser = TRY(locator.locate(candidates));

    std::filesystem::path profile = sessions_folder / std::string(profile_name);
    // Two levels above the sessions folder is the state root when the folder comes from
    // browser_sessions_folder. The folders from there down to the profile are the ones created
    // private.
    if (!make_private_folders(sessions_folder.parent_path().parent_path(), profile))
        return base::fail(BrowserSessionError::ProfileUnready);

    std::vector<std::string> arguments = leading_switches;
    // Port 0 lets the browser take a free port, which it then writes to DevToolsActivePort inside
    // the user data directory. The wait and the read below depend on both switches.
    for (std::string a : {std::string("--no-first-run"), std::string("--no-default-browser-check"),
                          "--user-data-dir=" + profile.string(), std::string("--remote-debugging-address=127.0.0.1"),
                          std::string("--remote-debugging-port=0"),
                          std::string("about:blank")})
        arguments.push_back(std::move(a));
    pid_t pid = TRY(launcher.spawn(browser, arguments));

    // From here on a child is running, so each failure goes through this helper, which ends the
    // child before reporting the error.
    auto fail_ended = [&](BrowserSessionError error) -> base::Result<LaunchedBrowser, BrowserSessionError> {
        launcher.end(pid);
        return base::fail(error);
    };
    if (!launcher.wait_for_active_port(pid, profile)) return fail_ended(BrowserSessionError::ProfileUnready);
    auto announced = read_devtools_active_port(profile / "DevToolsActivePort");
    if (!announced) return fail_ended(BrowserSessionError::ProfileUnready);
    auto version = prober.probe(announced->port);
    if (!version) return fail_ended(BrowserSessionError::CdpProbeFailed);
    if (auto verified = verify_browser_identity(*version, *announced); !verified) return fail_ended(verified.error());

    // The launcher still owns the child at this point. The caller must take() it before the
    // launcher is destroyed, or the launcher's destructor ends the browser.
    return LaunchedBrowser{
        BrowserIdentity{browser.digest, announced->websocketPath, announced->port, std::string(profile_name)}, pid};
}

// ---- closing ---------------------------------------------------------------------------------

std::optional<BrowserSessionCloseReport> close_browser_session(
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>>& sessions, std::string_view session_id) {
    auto it = sessions.find(std::string(session_id));
    if (it == sessions.end()) return std::nullopt;
    // Taken out of the map before any ending is tried, so the id is gone whatever the report says
    // and a second close finds nothing.
    std::unique_ptr<ManagedBrowserSession> session = std::move(it->second);
    sessions.erase(it);

    BrowserSessionCloseReport report;
    // A session of another kind has no process or folder known here. It is dropped, and the report
    // says neither terminated nor removed.
    auto* browser = dynamic_cast<BrowserSession*>(session.get());
    if (!browser) {
        report.profileError = std::string(kBrowserProfileCleanupFailed);
        return report;
    }
    std::unique_ptr<ManagedBrowserProcess> process = std::move(browser->process);
    // The browser is ended before its folder is deleted, since a live one could go on writing
    // there. Removal is tried even when the ending failed, and a session without a process reports
    // terminated as false.
    report.terminated = process && process->terminate();
    report.profileRemoved = remove_tree(browser->profileFolder);
    if (!report.profileRemoved) report.profileError = std::string(kBrowserProfileCleanupFailed);
    return report;
}

std::vector<std::pair<std::string, BrowserSessionCloseReport>> close_all_browser_sessions(
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>>& sessions) {
    // The ids are copied first because each close erases from the map being walked.
    std::vector<std::string> ids;
    for (const auto& [id, session] : sessions) ids.push_back(id);
    std::vector<std::pair<std::string, BrowserSessionCloseReport>> out;
    for (const auto& id : ids)
        if (auto report = close_browser_session(sessions, id)) out.emplace_back(id, std::move(*report));
    sessions.clear();
    return out;
}

// ---- command bodies --------------------------------------------------------------------------

base::Result<BrowserLaunchReply, std::string> launch_browser_session(BrokerStateMutex& mutex,
                                                                     const BrowserLaunchSetup& setup) {
    // Held until the function returns, so other bodies that need the state wait for as long as the
    // browser takes to start.
    auto guard = TRY(lock_broker_state_mutex(mutex));
    BrokerContext context = TRY(current_broker_context(*guard));

    GrantDispatchContext dispatch{context.accountRef, context.deviceRef, context.planWorkspaceRef, std::nullopt};
    GrantDispatchScope scope;
    scope.action = GrantAction::BrowserControl;
    scope.kind = std::string(scope_kind_name(ResourceScopeKind::BrowserOrigin));
    scope.value = context.planWorkspaceRef;
    scope.planWorkspaceRef = context.planWorkspaceRef;
    // Comes before the name is drawn and the browser started, so a refusal leaves no folder or
    // process behind.
    TRY(authorize_dispatch(guard, dispatch, scope));

    std::filesystem::path sessions_folder = browser_sessions_folder(*guard);
    std::string profile_name = TRY(draw_profile_name());

    SystemBrowserLocator locator;
    SystemBrowserLauncher launcher;
    SystemDevToolsProber prober;
    auto launched = launch_managed_browser(locator, launcher, prober, setup.candidates, sessions_folder, profile_name,
                                           setup.leadingSwitches);
    if (!launched) return base::fail(std::string(browser_session_error_code(launched.error())));

    // Moves the process out of the local launcher, whose destructor would otherwise end the
    // browser on return.
    std::unique_ptr<ManagedBrowserProcess> process = launcher.take(launched->pid);
    if (!process) return base::fail(std::string(kBrowserSessionUnknown));
    auto session_id = draw_browser_session_id();
    // The browser is already running but not yet in the state, so it has to be ended here or no id
    // would exist to close it by.
    if (!session_id) {
        (void)process->terminate();
        return base::fail(std::move(session_id.error()));
    }
    // The folder is kept with the session because closing needs it to delete the profile.
    guard->browserSessions[*session_id] = std::make_unique<BrowserSession>(
        sessions_folder / profile_name, launched->identity.executableSha256, std::move(process));
    return BrowserLaunchReply{std::move(*session_id), std::move(launched->identity)};
}

base::Result<BrowserSessionCloseReport, std::string> close_browser_session_command(BrokerStateMutex& mutex,
                                                                                   std::string_view session_id) {
    auto guard = TRY(lock_broker_state_mutex(mutex));
    auto report = close_browser_session(guard->browserSessions, session_id);
    if (!report) return base::fail(std::string(kBrowserSessionUnknown));
    return std::move(*report);
}

// ---- the system's locator -------------------------------------------------------------------

base::Result<LocatedBrowser, BrowserSessionError> SystemBrowserLocator::locate(
    const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat st{};
        // A missing candidate, or one that is not a regular file, is passed over like one that
        // cannot be pinned. Discovery fails only when none is left.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The browser finds its resources beside its own path: it runs from the hashed file.
        auto pinned = pin_executable_open(candidate, {}, PinnedBytes::File);
        if (!pinned) continue;
        // The open descriptor travels with the result, so spawn can execute the file that was
        // hashed even if the path is replaced meanwhile.
        return LocatedBrowser{candidate, std::move(pinned->pin.sha256), std::move(pinned->fd)};
    }
    return base::fail(BrowserSessionError::DiscoveryFailed);
}

// ---- the system's browser process -----------------------------------------------------------

SystemBrowserProcess::~SystemBrowserProcess() {
    if (!reaped_) (void)terminate();
}

bool SystemBrowserProcess::terminate() {
    // Once the child is reaped the system may give its id to another process, so a second kill
    // could hit a stranger. After a failed attempt reaped_ stays false and a later call tries
    // again.
    if (reaped_) return true;
    // The whole group: the browser's helpers (zygote, renderers, GPU) go with it.
    reaped_ = base::kill_and_reap(pid_);
    return reaped_;
}

// ---- the system's launcher -----------------------------------------------------------------

SystemBrowserLauncher::~SystemBrowserLauncher() {
    // Ends the children nobody took; take() and end() remove theirs from the list.
    for (auto& child : children_)
        if (child) (void)child->terminate();
}

base::Result<pid_t, BrowserSessionError> SystemBrowserLauncher::spawn(const LocatedBrowser& browser,
                                                                      const std::vector<std::string>& arguments) {
    // Everything the child needs is prepared before the fork: after it, only calls that
    // are safe in a child of a threaded process.
    std::string program = browser.executable.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // A copy, because argv needs writable char pointers. The vector is complete before its
    // addresses are taken and must not change until the exec.
    std::vector<std::string> owned = arguments;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return base::fail(BrowserSessionError::ProfileUnready);
    int exec_fd = browser.fd.get();
    // Read before the fork so the child can compare. If the parent died before the child set its
    // death signal, that signal would never come, and a changed getppid() is the sign of it.
    pid_t parent = ::getpid();
    // A script is run by its interpreter through /dev/fd/N: its descriptor must survive the
    // exec. Anything else reaches the browser with the three null streams only.
    bool keep_exec_fd = false;
    if (exec_fd >= 0) {
        char head[2] = {};
        keep_exec_fd = ::pread(exec_fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
    }
    // Bounds the fallback loop for kernels without close_range; the cap is 1 << 20 = 1,048,576
    // descriptors.
    const int open_max = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20));

    int ready[2];
    // With close-on-exec, a successful exec closes the child's write end and the parent reads end
    // of file. A failed start writes its errno instead, so the parent can tell the two apart
    // without a delay.
    if (::pipe2(ready, O_CLOEXEC) != 0) return base::fail(BrowserSessionError::ProfileUnready);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return base::fail(BrowserSessionError::ProfileUnready);
    }
    if (pid == 0) {
        // Every way of ending before the exec is told through the pipe: the parent takes
        // only its closing by the exec as a launch.
        auto fail_child = [&](int err) {
            (void)!::write(ready[1], &err, sizeof err);
            ::_exit(127);
        };
        ::close(ready[0]);
        ::setpgid(0, 0);
        // Ends with the thread of ours that started it, should we die without closing it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) fail_child(ESRCH);
        // A blocked signal mask and ignored signals survive an exec, so both are put back before
        // the browser inherits them.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The copies dup2 makes do not carry close-on-exec, so they stay open in the browser as
        // its standard streams.
        for (int target = 0; target <= 2; ++target)
            if (::dup2(null_fd.get(), target) < 0) fail_child(errno);
        // Nothing else of ours reaches the browser: sockets made without close-on-exec
        // (Asio's), the relay's listener, pipes of other children.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < open_max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Must follow the sweep above, which marks this descriptor too; the interpreter of a
        // script still has to open it after the exec.
        if (keep_exec_fd && ::fcntl(exec_fd, F_SETFD, 0) != 0) fail_child(errno);
        if (exec_fd >= 0)
            ::fexecve(exec_fd, argv.data(), environ);
        else
            ::execv(program.c_str(), argv.data());
        // An exec that works does not return, so reaching this line means it failed.
        fail_child(errno);
    }
    ::close(ready[1]);
    ::setpgid(pid, pid);  // also from here, so the group exists before any kill of ours
    base::record_started_child(pid);  // ended with us; its status stays the session's
    // The read sees end of file only because our own write end was closed above: 0 bytes mean the
    // exec happened, and a positive count carries the child's errno.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    // Wrapped before the result is judged, so that a child which failed to start is reaped as
    // well.
    auto child = std::make_unique<SystemBrowserProcess>(pid);
    if (n > 0) {
        (void)child->terminate();  // reaps the failed child
        return base::fail(BrowserSessionError::ProfileUnready);
    }
    children_.push_back(std::move(child));
    return pid;
}

base::Result<void, BrowserSessionError> SystemBrowserLauncher::wait_for_active_port(
    pid_t pid, const std::filesystem::path& profile) {
    const std::filesystem::path file = profile / "DevToolsActivePort";
    for (int i = 0; i < kActivePortChecks; ++i) {
        // A browser that has ended will never announce itself (looked at, not reaped: the
        // process object reaps it).
        siginfo_t info{};
        // With WNOHANG the call also returns 0 when the child is still running, leaving si_pid at
        // 0. Hence the zeroed struct and the comparison with pid.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return base::fail(BrowserSessionError::ProfileUnready);
        struct stat st{};
        // The browser writes the file in place, so a check can see it half written: wait
        // until what it holds reads as a whole announcement.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_devtools_active_port(file)) return {};
        std::this_thread::sleep_for(kActivePortPause);
    }
    return base::fail(BrowserSessionError::ProfileUnready);
}

// The emptied slot is erased at once, so the list holds no null entries between calls. A pid that
// is not in the list changes nothing.
void SystemBrowserLauncher::end(pid_t pid) {
    for (auto& child : children_)
        if (child && child->process_id() == pid) {
            (void)child->terminate();
            child.reset();
        }
    std::erase(children_, nullptr);
}

// After this the launcher no longer knows the child, and ending it is up to the new owner. An
// unknown pid gives nullptr.
std::unique_ptr<ManagedBrowserProcess> SystemBrowserLauncher::take(pid_t pid) {
    for (auto& child : children_)
        if (child && child->process_id() == pid) {
            std::unique_ptr<ManagedBrowserProcess> out = std::move(child);
            std::erase(children_, nullptr);
            return out;
        }
    return nullptr;
}

// ---- the system's prober --------------------------------------------------------------------

base::Result<DevToolsVersion, BrowserSessionError> SystemDevToolsProber::probe(uint16_t port) {
    base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return base::fail(BrowserSessionError::CdpProbeFailed);
    // Two seconds for each send or receive that blocks, not for the probe as a whole.
    timeval timeout{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return base::fail(BrowserSessionError::CdpProbeFailed);

    std::string request =
        fmt::format("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    for (size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // whole broker process. A partial send continues from the bytes already sent.
        ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::fail(BrowserSessionError::CdpProbeFailed);
        sent += static_cast<size_t>(n);
    }
    // A fixed ceiling on the answer: reading stops at 65,536 bytes, and what has arrived by then
    // goes to the parser.
    std::string response(kProbeMaxBytes, '\0');
    size_t got = 0;
    while (got < kProbeMaxBytes) {
        ssize_t n = ::recv(sock.get(), response.data() + got, kProbeMaxBytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(BrowserSessionError::CdpProbeFailed);  // the timeout included
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (holds_whole_response(std::string_view(response.data(), got))) break;
    }
    // Cuts off the unused zero bytes, which would otherwise follow the JSON body into the parser.
    response.resize(got);
    return parse_devtools_version_response(response);
}

}  // namespace broker
