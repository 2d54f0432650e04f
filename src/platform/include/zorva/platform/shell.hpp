#pragma once
// The desktop shell: the main-thread event loop, windows that host the front end, the IPC
// bridge into the invoke handler, events out to pages, deep links and the file dialog.
//
// Two backends implement it: GTK + WebKitGTK (a display is set) and headless (JSON lines on
// stdin/stdout, for machines without a display and for end-to-end tests). Everything here
// may be called from any thread unless it says "main thread".

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorva/base/result.hpp"
#include "zorva/platform/channel.hpp"
#include "zorva/platform/ipc.hpp"

namespace platform {

struct WindowSpec {
    std::string label;  // "main" for the main window
    std::string title;
    std::string url;    // path on the app's origin, such as "/index.html"
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool center = false;  // centred on its monitor when it opens
};

// One file served to the web view on the app's own scheme.
struct Asset {
    std::string mime_type;
    std::string body;  // decompressed bytes
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;           // reverse-domain application identifier
    std::string scheme = "zorva";     // the custom scheme the front end is served on
    std::string host = "localhost";   // its host; the app origin is scheme://host
    std::vector<WindowSpec> windows;
    // The windows' icon as PNG bytes; empty: the toolkit's own.
    std::vector<std::uint8_t> window_icon_png;
    // The embedded asset for a path ("/index.html"), or nothing: nothing else is served.
    std::function<std::optional<Asset>(std::string_view path)> fetch_asset;
    // The access-control decision for every call, made before anything else: `command` is
    // the name as sent ("zorva_…" or "plugin:<plug-in>|<command>"), `origin_is_app` whether
    // the calling page is one of the app's own. The error is the text the page gets. Without
    // a decision, built-in plug-in commands are refused.
    std::function<base::Result<void>(std::string_view window, bool origin_is_app, std::string_view command)>
        check_access;
    // Hands a web or mail link that a page tried to follow to the user's own program.
    std::function<void(std::string_view url)> open_external;
    // Tests only: a PEM file of a further CA whose certificates remote-page windows accept
    // (a loopback server standing in for a remote site). Never set by the program.
    std::optional<std::string> test_extra_ca_file;

    std::string app_origin() const { return scheme + "://" + host; }
};

// Deep links of the application's URL scheme: those the process was started with and those
// that arrive while it runs (handed over by a second launch).
class DeepLinks {
public:
    using Handler = std::function<void(const std::string& json_text)>;

    void set_startup_links(std::vector<std::string> links);
    // The start-up links in the order given on the command line.
    std::vector<std::string> startup_links() const;
    // Subscribes to "deep-link://new-url"; the handler receives a JSON array of URL texts.
    void subscribe(Handler handler);
    // The same links as URL texts, with no JSON text made of them: a sign-in redirect
    // carries its authorisation code, and every copy of it is a copy to wipe.
    using UrlHandler = std::function<void(const std::vector<std::string>& urls)>;
    void subscribe_urls(UrlHandler handler);
    // Announces links that arrived while the application runs; before the first subscription
    // they are kept and handed to it. The kept copies are wiped once handed on.
    void notify(const std::vector<std::string>& urls);
    // Once the application is ending it takes no more links: a later launch that would
    // hand its links over is told so.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    std::atomic<bool> closed_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> startup_;
    std::vector<Handler> handlers_;
    std::vector<UrlHandler> url_handlers_;
    std::vector<std::vector<std::string>> early_;
};

// The deep links among command-line arguments: those naming the "vorlan-zorva" scheme.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args);

// A further window that shows a remote page (the hosted billing pages): it has no IPC bridge
// at all, and every navigation it makes is put to its navigation handler first.
struct WebWindowSpec {
    std::string label;
    std::string title;
    std::string url;  // an absolute URL
    int width = 800;  // inner size, logical units
    int height = 600;
};

enum class WindowEvent : std::uint8_t { destroyed };

// True lets the navigation proceed. Called on the main thread, before every navigation of
// the window (its first load included).
using NavigationHandler = std::function<bool(std::string_view url)>;
using WindowEventHandler = std::function<void(WindowEvent event)>;

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Asks the user for a folder; `done` gets the folder or nothing when cancelled.
    // Main thread.
    virtual void pick_folder(std::string title,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // Asks the user for one file (no filter, no title, no starting folder); `done` gets its
    // path (or the text of a location that is not a local file), or nothing when cancelled.
    // A dialog that cannot be shown drops `done` without calling it. Main thread.
    virtual void pick_file(std::function<void(std::optional<std::filesystem::path>)> done) { (void)done; }
};

class Shell {
public:
    virtual ~Shell() = default;

    virtual const ShellConfig& config() const = 0;
    // Installs the handler that every command call goes to. Before `run`.
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Creates the configured windows. Main thread, before `run`.
    [[nodiscard]] virtual base::Result<void> open_windows() = 0;
    // Runs the event loop on the main thread until `request_exit`; returns its status.
    virtual int run() = 0;
    // Ends the event loop with `status`.
    virtual void request_exit(int status) = 0;
    // Runs `task` on the main thread.
    virtual void post(std::function<void()> task) = 0;
    // Sends the event to every window's page; `payload_json` is JSON text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    virtual DeepLinks& deep_links() = 0;
    virtual FileDialog& file_dialog() = 0;

    // ---- Further windows by label (main thread unless noted) ----
    // Whether a window with this label exists.
    virtual bool has_window(std::string_view) { return false; }
    // Builds and shows a remote-page window; a label already in use is refused.
    [[nodiscard]] virtual base::Result<void> open_web_window(WebWindowSpec spec, NavigationHandler on_navigate) {
        (void)spec, (void)on_navigate;
        return base::fail(std::string("this shell has no further windows"));
    }
    // Registers the handler of a further window's events; it is released with the window.
    [[nodiscard]] virtual base::Result<void> set_window_event_handler(std::string_view label,
                                                                      WindowEventHandler handler) {
        (void)label, (void)handler;
        return base::fail(std::string("no such window"));
    }
    // Brings the window to the front and gives it the focus.
    [[nodiscard]] virtual base::Result<void> focus_window(std::string_view label) {
        (void)label;
        return base::fail(std::string("no such window"));
    }
    // Closes the window as its close button would; it is then destroyed.
    [[nodiscard]] virtual base::Result<void> close_window(std::string_view label) {
        (void)label;
        return base::fail(std::string("no such window"));
    }
    // Sends the event to the page of the window with this label only. Any thread.
    virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) {
        (void)label;
        emit(event, std::move(payload_json));
    }
    // The sending end of channel `id` of the page in window `label`. By default its messages
    // travel as the event kChannelEvent to that window's page, in order. Any thread.
    virtual std::shared_ptr<ChannelSink> channel_sink(std::string_view label, std::uint32_t id);
};

enum class ShellKind { gtk, headless };

// `VORLAN_ZORVA_SHELL` when set ("gtk" or "headless"), else gtk with a display and
// headless without one. An unknown value is an error.
[[nodiscard]] base::Result<ShellKind> choose_shell_kind();

// Initialises the toolkit (GTK: needs the display) and makes the shell. Main thread.
[[nodiscard]] base::Result<std::unique_ptr<Shell>> create_shell(ShellKind kind, ShellConfig config);

}  // namespace platform
