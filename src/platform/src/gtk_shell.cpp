// The GTK 3 + WebKitGTK shell. The only file that includes GTK or WebKit headers; every
// call into them happens on the main thread (other threads come in through `post`).
//
// The front end is served on the app's own scheme from the embedded table and nothing
// else. Only the main window's content manager has the "zorva" message handler, and a
// message is answered only while that window shows a page of the app's origin.

#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "gtk_shell.hpp"
#include "plugin_host.hpp"
#include "zorva/base/json_wipe.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/platform/navigation.hpp"

namespace platform {
namespace {

// The body of the function that hands an event to the page. Name and payload arrive as
// arguments, never as script text.
constexpr const char* kEventBody =
    "if (typeof window.__zorvaEvent === 'function') window.__zorvaEvent(name, JSON.parse(payload));";

// A test-only probe, run when VORLAN_ZORVA_TEST_PROBE names a file prefix: once the main
// page has loaded it tries an inline script (the content security policy must refuse it),
// calls a command through the bridge, and reports what it saw. A test that drives the page
// further puts its own body in <prefix>.probe.js. Besides the report (<prefix>.json) and a
// screenshot (<prefix>.png), the window's placement goes to <prefix>.window.json. With the
// probe, VORLAN_ZORVA_TEST_WINDOW_SIZE ("640x480") opens the main window at that size.
// With the probe, too, a test can talk to the page while it runs: each line on standard
// input is handed to the page's window.__zorvaProbeFeed(line), and the main window's pages
// get a "zorvaProbe" handler whose messages are written to standard output, one a line.
constexpr const char* kProbeBody = R"JS(
const until = async (check) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 25));
  return check();
};
const inline = document.createElement('script');
inline.textContent = 'window.__zorvaInlineRan = true;';
document.documentElement.appendChild(inline);
const call = (cmd, args) =>
    window.webkit.messageHandlers.zorva.postMessage(JSON.stringify({cmd, args}));
const ready = await until(() => document.getElementById('status')?.textContent === 'Ready');
const form = document.querySelector('form');
const outcome = document.getElementById('outcome');
const filter = document.getElementById('filter');
if (form && outcome && filter) {
  filter.value = 'zorva_keep_awake_set';
  filter.dispatchEvent(new Event('input'));
  filter.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
  form.requestSubmit();
  await until(() => /\b(ok|rejected)\b/.test(outcome.className));
}
const reply = await call('zorva_keep_awake_set', {request: {awake: false}});
const unknown = await call('zorva_no_such_command', {});
await call('plugin:event|emit', {event: 'zorva://pairing-link', payload: 'vorlan-zorva://pair#probe'});
const eventShown = await until(() => (document.querySelector('.events')?.textContent ?? '').includes('pair#probe'));
console.log('bridge reply: ' + reply);
return JSON.stringify({location: location.href, title: document.title, ready,
                       inlineRan: window.__zorvaInlineRan === true,
                       console: outcome ? document.getElementById('outcome-shape').textContent + ': ' + outcome.textContent : null,
                       reply, unknown, eventShown});
)JS";

class GtkFolderDialog final : public FileDialog {
public:
    void pick_folder(std::string title,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
    void pick_file(std::function<void(std::optional<std::filesystem::path>)> done) override;
};

struct Window {
    class GtkShell* shell;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Set for remote-page windows: they decide their own navigations and have no bridge.
    NavigationHandler on_navigate;
    WindowEventHandler on_event;
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellConfig config)
        : config_(std::move(config)),
          plugins_(config_, [this](std::string_view event, std::string payload) {
              emit(event, std::move(payload));
          }) {
        if (const char* probe = std::getenv("VORLAN_ZORVA_TEST_PROBE"); probe && *probe) {
            probe_ = probe;
            std::ifstream body(probe_ + ".probe.js", std::ios::binary);
            probe_body_.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
            if (const char* size = std::getenv("VORLAN_ZORVA_TEST_WINDOW_SIZE"); size && *size) {
                int width = 0, height = 0;
                char rest = 0;
                if (std::sscanf(size, "%dx%d%c", &width, &height, &rest) == 2 && width > 0 && height > 0)
                    probe_size_ = {width, height};
            }
        }
    }

    const ShellConfig& config() const override { return config_; }
    void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }
    base::Result<void> open_windows() override;
    int run() override {
        gtk_main();
        return exit_status_;
    }
    void request_exit(int status) override {
        post([this, status] {
            if (quitting_) return;
            quitting_ = true;
            exit_status_ = status;
            gtk_main_quit();
        });
    }
    void post(std::function<void()> task) override;
    void emit(std::string_view event, std::string payload_json) override;
    DeepLinks& deep_links() override { return links_; }
    FileDialog& file_dialog() override { return dialog_; }

    bool has_window(std::string_view label) override { return find(label) != nullptr; }
    base::Result<void> open_web_window(WebWindowSpec spec, NavigationHandler on_navigate) override;
    base::Result<void> set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
    base::Result<void> focus_window(std::string_view label) override;
    base::Result<void> close_window(std::string_view label) override;
    void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;

private:
    Window* find(std::string_view label) const {
        for (const auto& window : windows_)
            if (window->spec.label == label) return window.get();
        return nullptr;
    }
    void send_event(Window& window, const std::string& name, const std::string& payload);
    static void on_remote_destroyed(GtkWidget*, gpointer window);
    static gboolean on_tls_error(WebKitWebView*, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                                 gpointer window);

    WebKitWebContext* context();
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer window);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer window);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
    void handle_message(Window& window, std::string_view text, WebKitScriptMessageReply* reply, JSCContext* js);
    void run_probe(Window& window);
    static void on_probe_output(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);
    static gboolean on_probe_input(gint fd, GIOCondition condition, gpointer self);

    ShellConfig config_;
    PluginHost plugins_;
    InvokeHandler handler_;
    DeepLinks links_;
    GtkFolderDialog dialog_;
    WebKitWebContext* context_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;
    int exit_status_ = 0;
    bool quitting_ = false;
    std::string probe_;
    std::string probe_body_;  // the test's own probe, or empty for the built-in one
    bool probed_ = false;
    std::string probe_input_;  // a line from standard input not yet complete
    std::optional<std::pair<int, int>> probe_size_;  // the main window's size for the probe
    gint64 loaded_at_us_ = 0;  // CLOCK_MONOTONIC, for the start-up benchmark
};

// Answers one bridge message. The reply goes back on the main thread whichever thread
// answers, and carries JSON text: key order and exact bytes survive only as text.
class BridgeReply final : public ReplySink {
public:
    BridgeReply(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* js)
        : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
    ~BridgeReply() override {
        if (reply_) release(reply_, js_);  // only reached when deliver never ran
    }

    // The reply may carry secrets: its text is built in one block of the right size (no
    // copies left behind by growth) and wiped once handed to the page.
    void deliver(bool ok, std::string json_value) override {
        std::string_view head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
        std::string text;
        text.reserve(head.size() + json_value.size() + 1);
        text.append(head).append(json_value).push_back('}');
        base::wipe(json_value);
        auto* reply = std::exchange(reply_, nullptr);
        auto* js = std::exchange(js_, nullptr);
        shell_.post([reply, js, text = std::move(text)]() mutable {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            base::wipe(text);
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            release(reply, js);
        });
    }

private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* js) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    Shell& shell_;
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
};

// Always queued, never run in place: before gtk_main owns the context, invoking on it would
// run the task on the caller's thread (WebKit off the main thread, a quit that is lost).
void GtkShell::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A folder only the user may enter, whatever the umask: made so, or narrowed when it is ours.
void make_private_folder(const char* parent, const char* name) {
    if (!parent || !name || !*name) return;
    gchar* path = g_build_filename(parent, name, nullptr);
    struct stat info{};
    if (g_mkdir_with_parents(path, 0700) == 0 && ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::getuid() && (info.st_mode & 077) != 0)
        ::chmod(path, 0700);
    g_free(path);
}

WebKitWebContext* GtkShell::context() {
    if (context_) return context_;
    // The web view keeps the page's storage and caches in folders named after the program,
    // under the user's data and cache homes, made as the umask allows: they are made first.
    make_private_folder(g_get_user_data_dir(), g_get_prgname());
    make_private_folder(g_get_user_cache_dir(), g_get_prgname());
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkShell::serve, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    return context_;
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (uri && path && is_on_origin(uri, self->config_.app_origin()) && self->config_.fetch_asset)
        asset = self->config_.fetch_asset(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The icon from its PNG bytes, or nullptr (the toolkit's own) when they do not decode.
GdkPixbuf* decode_icon(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always closed, even after a failed write
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

base::Result<void> GtkShell::open_windows() {
    GdkPixbuf* icon = decode_icon(config_.window_icon_png);
    if (icon) gtk_window_set_default_icon(icon);  // every window of the program, the remote ones too
    if (icon) g_object_unref(icon);
    for (const auto& spec : config_.windows) {
        auto window = std::make_unique<Window>(Window{this, spec});
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Only the main window's pages get the bridge; every other
        // window (remote pages such as billing) has no message handler at all.
        if (spec.label == "main") {
            webkit_user_content_manager_register_script_message_handler_with_reply(content, "zorva", nullptr);
            g_signal_connect(content, "script-message-with-reply-received::zorva", G_CALLBACK(&GtkShell::on_message),
                             window.get());
            if (!probe_.empty()) {
                webkit_user_content_manager_register_script_message_handler(content, "zorvaProbe");
                g_signal_connect(content, "script-message-received::zorvaProbe",
                                 G_CALLBACK(&GtkShell::on_probe_output), nullptr);
                g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              &GtkShell::on_probe_input, this);
            }
        }
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                                    "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), window.get());
        g_signal_connect(window->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), window.get());

        window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window->window), spec.title.c_str());
        auto [width, height] = spec.label == "main" && probe_size_ ? *probe_size_ : std::pair{spec.width, spec.height};
        gtk_window_set_default_size(GTK_WINDOW(window->window), width, height);
        gtk_window_set_resizable(GTK_WINDOW(window->window), spec.resizable);
        if (spec.center) gtk_window_set_position(GTK_WINDOW(window->window), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
        if (spec.label == "main") {
            g_signal_connect(window->window, "destroy",
                             G_CALLBACK(+[](GtkWidget*, gpointer shell) { static_cast<GtkShell*>(shell)->request_exit(0); }),
                             this);
        }
        std::string url = config_.app_origin() + (spec.url.starts_with("/") ? spec.url : "/" + spec.url);
        webkit_web_view_load_uri(window->view, url.c_str());
        gtk_widget_show_all(window->window);
        windows_.push_back(std::move(window));
    }
    return {};
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer window_ptr) {
    auto& window = *static_cast<Window*>(window_ptr);
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the message must be JSON text");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    window.shell->handle_message(window, text, reply, jsc_value_get_context(value));
    base::secure_zero(text, std::strlen(text));  // the message may carry secrets
    g_free(text);
    return TRUE;
}

void GtkShell::handle_message(Window& window, std::string_view text, WebKitScriptMessageReply* reply,
                              JSCContext* js) {
    const char* uri = webkit_web_view_get_uri(window.view);
    if (!uri || !is_on_origin(uri, config_.app_origin())) {
        webkit_script_message_reply_return_error_message(reply, "not available on this page");
        return;
    }
    Invocation invocation;
    invocation.window = window.spec.label;
    invocation.origin = config_.app_origin();
    invocation.reply = Reply(std::make_shared<BridgeReply>(*this, reply, js));
    auto call = read_call_message(text);
    if (!call) {
        invocation.reply.reject_text(call.error());
        return;
    }
    invocation.command = std::move(call->command);
    invocation.payload = std::move(call->payload);
    base::json::wipe_document(call->message);
    route_invocation(config_, plugins_, handler_, invocation);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer window_ptr) {
    auto& window = *static_cast<Window*>(window_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const ShellConfig& config = window.shell->config_;
    if (window.on_navigate) {
        // A remote page opens no windows of its own; its navigations are its handler's call.
        bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && window.on_navigate(uri ? uri : "");
        if (allowed) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (classify_navigation(uri ? uri : "", config.app_origin())) {
        case NavigationVerdict::stay:
            // A new window on our own origin is not something the front end asks for.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) webkit_policy_decision_ignore(decision);
            else webkit_policy_decision_use(decision);
            return TRUE;
        case NavigationVerdict::open_external:
            if (config.open_external) config.open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case NavigationVerdict::block:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window_ptr) {
    auto& window = *static_cast<Window*>(window_ptr);
    GtkShell& shell = *window.shell;
    if (event == WEBKIT_LOAD_FINISHED && window.spec.label == "main" && !shell.probe_.empty() && !shell.probed_) {
        shell.probed_ = true;
        shell.loaded_at_us_ = g_get_monotonic_time();
        shell.run_probe(window);
    }
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) return;
    post([this, name = std::string(event), payload = std::move(payload_json)]() mutable {
        for (const auto& window : windows_) send_event(*window, name, payload);
        base::wipe(payload);
    });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) return;
    post([this, label = std::string(label), name = std::string(event), payload = std::move(payload_json)]() mutable {
        if (Window* window = find(label)) send_event(*window, name, payload);
        base::wipe(payload);
    });
}

// Events reach only pages of the app's own origin: never a remote page.
void GtkShell::send_event(Window& window, const std::string& name, const std::string& payload) {
    const char* uri = webkit_web_view_get_uri(window.view);
    if (window.on_navigate || !uri || !is_on_origin(uri, config_.app_origin())) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(window.view, kEventBody, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

base::Result<void> GtkShell::open_web_window(WebWindowSpec spec, NavigationHandler on_navigate) {
    if (find(spec.label)) return base::fail(fmt::format("a window labelled {} exists", spec.label));
    if (!on_navigate) return base::fail(std::string("a remote-page window needs a navigation handler"));
    auto window = std::make_unique<Window>(Window{this, WindowSpec{spec.label, spec.title, spec.url, spec.width,
                                                                   spec.height, true}});
    window->on_navigate = std::move(on_navigate);
    // A content manager of its own with no message handler: the page has no bridge at all.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), window.get());
    if (config_.test_extra_ca_file)
        g_signal_connect(window->view, "load-failed-with-tls-errors", G_CALLBACK(&GtkShell::on_tls_error),
                         window.get());
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkShell::on_remote_destroyed), window.get());
    webkit_web_view_load_uri(window->view, spec.url.c_str());
    gtk_widget_show_all(window->window);
    windows_.push_back(std::move(window));
    return {};
}

base::Result<void> GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
    Window* window = find(label);
    if (!window || !window->on_navigate) return base::fail(std::string("no such window"));
    window->on_event = std::move(handler);
    return {};
}

base::Result<void> GtkShell::focus_window(std::string_view label) {
    Window* window = find(label);
    if (!window) return base::fail(std::string("no such window"));
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
}

base::Result<void> GtkShell::close_window(std::string_view label) {
    Window* window = find(label);
    if (!window) return base::fail(std::string("no such window"));
    gtk_window_close(GTK_WINDOW(window->window));
    return {};
}

// The window is gone: its handler hears it once, then the window and both handlers are
// released (after this signal returns, since GTK still holds the widget).
void GtkShell::on_remote_destroyed(GtkWidget*, gpointer window_ptr) {
    auto* window = static_cast<Window*>(window_ptr);
    GtkShell& shell = *window->shell;
    WindowEventHandler handler = std::move(window->on_event);
    auto it = std::find_if(shell.windows_.begin(), shell.windows_.end(),
                           [window](const auto& owned) { return owned.get() == window; });
    if (it != shell.windows_.end()) {
        std::shared_ptr<Window> released(std::move(*it));
        shell.windows_.erase(it);
        shell.post([released] {});
    }
    if (handler) handler(WindowEvent::destroyed);
}

// Tests only: a certificate that the configured extra CA issued is accepted for its host.
gboolean GtkShell::on_tls_error(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                                gpointer window_ptr) {
    auto* window = static_cast<Window*>(window_ptr);
    GtkShell& shell = *window->shell;
    GError* error = nullptr;
    GTlsCertificate* ca = g_tls_certificate_new_from_file(shell.config_.test_extra_ca_file->c_str(), &error);
    if (!ca) {
        g_clear_error(&error);
        return FALSE;
    }
    GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, nullptr, ca);
    g_object_unref(ca);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (flags != 0 || !parsed) {
        if (parsed) g_uri_unref(parsed);
        return FALSE;
    }
    webkit_web_context_allow_tls_certificate_for_host(shell.context(), certificate, g_uri_get_host(parsed));
    g_uri_unref(parsed);
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

// Where the window sits on its monitor and whether it carries an icon, for the probe.
void write_window_facts(GtkWidget* widget, const std::string& path) {
    GtkWindow* window = GTK_WINDOW(widget);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    GdkRectangle monitor{};
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (GdkMonitor* m = display && surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr)
        gdk_monitor_get_geometry(m, &monitor);
    GList* icons = gtk_window_get_default_icon_list();
    bool has_icon = gtk_window_get_icon(window) != nullptr || icons != nullptr;
    int icon_width = icons ? gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)) : 0;
    g_list_free(icons);
    std::ofstream(path) << fmt::format(
        R"({{"x":{},"y":{},"width":{},"height":{},"monitorWidth":{},"monitorHeight":{},"icon":{},"iconWidth":{}}})",
        x, y, width, height, monitor.width, monitor.height, has_icon ? "true" : "false", icon_width)
                        << "\n";
}

// The probe page's line, to standard output.
void GtkShell::on_probe_output(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string line = std::string(text) + "\n";
    g_free(text);
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Lines from standard input, each to the probe page as an argument (never as script text),
// once the page has loaded.
gboolean GtkShell::on_probe_input(gint fd, GIOCondition, gpointer self_ptr) {
    auto& shell = *static_cast<GtkShell*>(self_ptr);
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) return G_SOURCE_REMOVE;
    shell.probe_input_.append(buffer, static_cast<std::size_t>(n));
    Window* main = shell.find("main");
    for (std::size_t nl; (nl = shell.probe_input_.find('\n')) != std::string::npos;) {
        std::string line = shell.probe_input_.substr(0, nl);
        shell.probe_input_.erase(0, nl + 1);
        if (!main || !shell.probed_ || !g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
            continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "line", g_variant_new_string(line.c_str()));
        webkit_web_view_call_async_javascript_function(
            main->view, "if (typeof window.__zorvaProbeFeed === 'function') window.__zorvaProbeFeed(line);", -1,
            g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_CONTINUE;
}

struct ProbeRun;
struct ProbeRun {
    GtkShell* shell;
    Window* window;
    std::string prefix;
    std::string report;
};

void GtkShell::run_probe(Window& window) {
    auto* run = new ProbeRun{this, &window, probe_, {}};
    const char* body = probe_body_.empty() ? kProbeBody : probe_body_.c_str();
    webkit_web_view_call_async_javascript_function(
        window.view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* run = static_cast<ProbeRun*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value && jsc_value_is_string(value)) {
                char* text = jsc_value_to_string(value);
                run->report = text;
                g_free(text);
            } else {
                run->report = fmt::format(R"({{"probeError":{}}})", json_quote(error ? error->message : "no result"));
            }
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            webkit_web_view_get_snapshot(
                WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    auto* run = static_cast<ProbeRun*>(data);
                    cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                    if (surface) {
                        cairo_surface_write_to_png(surface, (run->prefix + ".png").c_str());
                        cairo_surface_destroy(surface);
                    }
                    std::ofstream(run->prefix + ".json") << run->report << "\n";
                    write_window_facts(run->window->window, run->prefix + ".window.json");
                    std::ofstream(run->prefix + ".loaded") << run->shell->loaded_at_us_ << "\n";
                    run->shell->request_exit(0);
                    delete run;
                },
                run);
        },
        run);
}

namespace {

// Shows a native chooser. For a file, an accepted choice with no local file name (a
// location on a remote mount, say) is handed on as its URI, for the caller to refuse.
void show_chooser(const std::string& title, GtkFileChooserAction action,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), nullptr, action, nullptr, nullptr);
    auto* callback = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* callback = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
                             char* name = gtk_file_chooser_get_filename(files);
                             if (!name && gtk_file_chooser_get_action(files) == GTK_FILE_CHOOSER_ACTION_OPEN)
                                 name = gtk_file_chooser_get_uri(files);
                             if (name) {
                                 chosen = std::filesystem::path(name);
                                 g_free(name);
                             }
                         }
                         (*callback)(std::move(chosen));
                         delete callback;
                         g_object_unref(dialog);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkFolderDialog::pick_folder(std::string title,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
    show_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(done));
}

void GtkFolderDialog::pick_file(std::function<void(std::optional<std::filesystem::path>)> done) {
    show_chooser({}, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done));
}

}  // namespace

// Which display the toolkit was told to open, for the line that says it could not.
static std::string display_named_by_env() {
    std::string named;
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string text(value);
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        named += fmt::format("{}{}={}", named.empty() ? "" : ", ", variable, text);
    }
    return named.empty() ? std::string("neither DISPLAY nor WAYLAND_DISPLAY is set") : named;
}

base::Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config) {
    if (!gtk_init_check(nullptr, nullptr))
        return base::fail(fmt::format("cannot open the display ({}); without a display VORLAN_ZORVA_SHELL=headless "
                                      "runs the headless shell",
                                      display_named_by_env()));
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(config)));
}

}  // namespace platform
