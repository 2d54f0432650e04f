// The headless shell: one JSON object a line on stdin, one a line on stdout.
//
//   in:  {"id":1,"cmd":"zorva_…","window":"main","args":{…}}   (or "bytes":"<base64>")
//        {"deepLink":"vorlan-zorva://…"}
//   out: {"id":1,"ok":true,"value":…} | {"id":1,"ok":false,"error":…} | {"event":"…","payload":…}
//        {"channel":id,"message":…}   (a message on a channel a page passed to a command)
//
// The folder and file dialogs have a stand-in that whoever drives the shell answers: a
// dialog shows as the event {"event":"headless-file-dialog","payload":{"dialog":N}} (a
// file dialog with "mode":"file" added), and the line
//   {"fileDialog":N,"path":"/some/folder"}   picks that folder or file (any other text, a
//                                            URL say, stands for a location that is not
//                                            a local file),
//   {"fileDialog":N,"path":null}             dismisses the dialog,
//   {"fileDialog":N}                         ends it without an answer (as a failed dialog).
// Dialogs still open when the input ends end without an answer.
//
// Lines are read on a thread of their own and handled on the main thread, as the GTK shell
// delivers calls. End of input ends the loop once every claimed call has been answered, or
// after a bounded wait for them: a call that never ends (a sign-in nobody finishes) must not
// keep the process, its relay and its instance socket alive without anyone to answer.
//
// A line longer than the bound gets one refusal and is skipped to its line feed; no part of
// it is ever read as a line of its own.
//
// Lines and replies carry secrets (keys, tokens, passwords): every buffer a line passes
// through here is overwritten with zeros once it has been handled, and replies are written
// straight from the text they were given, which is wiped once it has gone out.

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "headless_shell.hpp"
#include "plugin_host.hpp"
#include "zorva/base/json_reader.hpp"
#include "zorva/base/json_wipe.hpp"
#include "zorva/base/secure.hpp"

namespace platform {
namespace {

constexpr size_t kMaxLineBytes = 64u << 20;
constexpr std::chrono::seconds kInFlightGrace{5};

using DialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// Input not yet cut into lines: a block it outgrows is wiped before it is freed.
using PendingInput = std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char>>;

// One line on its way to the main thread, wiped with every copy of it.
struct WipedLine {
    std::string text;
    explicit WipedLine(std::string_view line) : text(line) {}
    WipedLine(const WipedLine&) = default;
    WipedLine(WipedLine&&) noexcept = default;
    WipedLine& operator=(const WipedLine&) = delete;
    WipedLine& operator=(WipedLine&&) = delete;
    ~WipedLine() { base::wipe(text); }
};

// Wipes a parsed document when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(base::json::Value* value) : value_(value) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        if (value_) base::json::wipe_document(*value_);
    }

private:
    base::json::Value* value_;
};

// Main thread only, like the GTK dialog: it is opened from posted tasks and answered by
// input lines, both handled on the main thread.
class HeadlessFileDialog final : public FileDialog {
public:
    explicit HeadlessFileDialog(std::function<void(std::string_view, std::string)> emit) : emit_(std::move(emit)) {}

    void pick_folder(std::string, DialogDone done) override {
        uint64_t id = next_++;
        open_.emplace(id, std::move(done));
        emit_("headless-file-dialog", fmt::format(R"({{"dialog":{}}})", id));
    }
    void pick_file(DialogDone done) override {
        uint64_t id = next_++;
        open_.emplace(id, std::move(done));
        emit_("headless-file-dialog", fmt::format(R"({{"dialog":{},"mode":"file"}})", id));
    }

    // False when no such dialog is open or the answer is malformed.
    bool answer(const base::json::Value& line) {
        const base::json::Value* id = line.find("fileDialog");
        auto number = id ? id->as_u64() : std::nullopt;
        auto it = number ? open_.find(*number) : open_.end();
        if (it == open_.end()) return false;
        const base::json::Value* path = line.find("path");
        if (path && !path->is_null() && !path->is_string()) return false;
        DialogDone done = std::move(it->second);
        open_.erase(it);
        if (!path) return true;  // dropped unanswered
        if (path->is_null()) done(std::nullopt);
        else done(std::filesystem::path(path->as_string()));
        return true;
    }

    void end_all() { open_.clear(); }

private:
    std::function<void(std::string_view, std::string)> emit_;
    std::map<uint64_t, DialogDone> open_;
    uint64_t next_ = 1;
};

// The id of a message refused for its nesting alone: its members are stepped over on the
// reader's own stack with no depth limit, so that the caller hears under its own id why
// the message was refused. Any other fault leaves the id unknown.
std::string id_past_the_depth_limit(std::string_view line) {
    base::json::ParseOptions unbounded;
    unbounded.max_depth = std::numeric_limits<std::size_t>::max();
    unbounded.duplicate_keys = base::json::DuplicateKeys::KeepAll;
    base::json::Reader reader(line, unbounded);
    std::optional<std::string_view> id_text;
    if (reader.begin_object()) {
        for (std::string_view key; reader.member(key);) {
            std::string_view text;
            if (!reader.skip(&text)) break;
            if (key == "id") id_text = text;  // the last, as the lenient reading keeps it
        }
    }
    if (!id_text || !reader.end()) return "null";
    auto id = base::json::parse(*id_text);
    return id ? base::json::write(*id) : std::string("null");
}

class HeadlessShell final : public Shell {
public:
    HeadlessShell(ShellConfig config, int in_fd, int out_fd)
        : config_(std::move(config)),
          plugins_(config_, [this](std::string_view event, std::string payload) {
              emit(event, std::move(payload));
          }),
          dialog_([this](std::string_view event, std::string payload) { emit(event, std::move(payload)); }),
          in_fd_(in_fd),
          out_fd_(out_fd) {}

    const ShellConfig& config() const override { return config_; }
    void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }
    base::Result<void> open_windows() override { return {}; }
    DeepLinks& deep_links() override { return links_; }
    FileDialog& file_dialog() override { return dialog_; }

    int run() override;
    void request_exit(int status) override;
    void post(std::function<void()> task) override;
    void emit(std::string_view event, std::string payload_json) override;

    bool has_window(std::string_view label) override { return remote_.count(std::string(label)) != 0; }
    base::Result<void> open_web_window(WebWindowSpec spec, NavigationHandler on_navigate) override;
    base::Result<void> set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
    base::Result<void> focus_window(std::string_view label) override;
    base::Result<void> close_window(std::string_view label) override;
    void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
    std::shared_ptr<ChannelSink> channel_sink(std::string_view label, std::uint32_t id) override;
    void write_channel(std::uint32_t id, std::string message_json);

    void deliver(const std::string& id, bool ok, std::string value);

private:
    void read_input();
    void handle_line(const std::string& line);
    // Writes the pieces as one line, without joining them into a copy first.
    void write_line(std::initializer_list<std::string_view> pieces);
    void write_error(const std::string& id, std::string_view text);
    void write_window(std::string_view label, std::string_view what, const std::string& detail_json);
    void navigate(const base::json::Value& request);
    void destroy_window(const std::string& label);

    // The stand-ins of remote-page windows: what was asked for, and their handlers. Tests
    // drive them with {"navigate":{"window":…,"url":…}} and {"closeWindow":…}.
    struct RemoteWindow {
        WebWindowSpec spec;
        NavigationHandler on_navigate;
        WindowEventHandler on_event;
    };
    std::map<std::string, RemoteWindow> remote_;  // main thread only

    ShellConfig config_;
    PluginHost plugins_;
    InvokeHandler handler_;
    DeepLinks links_;
    HeadlessFileDialog dialog_;
    int in_fd_;
    int out_fd_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool exit_requested_ = false;
    int exit_status_ = 0;
    bool input_ended_ = false;
    size_t outstanding_ = 0;

    std::mutex out_mutex_;
};

class HeadlessReply final : public ReplySink {
public:
    HeadlessReply(HeadlessShell* shell, std::string id) : shell_(shell), id_(std::move(id)) {}
    void deliver(bool ok, std::string json_value) override { shell_->deliver(id_, ok, std::move(json_value)); }

private:
    HeadlessShell* shell_;
    std::string id_;
};

int HeadlessShell::run() {
    std::thread([this] { read_input(); }).detach();
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> give_up;
    for (;;) {
        auto ready = [this] { return exit_requested_ || !tasks_.empty() || (input_ended_ && outstanding_ == 0); };
        if (input_ended_ && !give_up) give_up = std::chrono::steady_clock::now() + kInFlightGrace;
        if (give_up) {
            if (!wake_.wait_until(lock, *give_up, ready)) return 0;  // calls still in flight: not waited for
        } else {
            // The end of input may arrive while calls are still out: it starts the grace
            // period, so it has to wake this wait even though nothing is ready yet.
            wake_.wait(lock, [&] { return ready() || input_ended_; });
            if (!ready()) continue;
        }
        if (exit_requested_) return exit_status_;
        if (tasks_.empty()) return 0;  // input ended and every call answered
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void HeadlessShell::request_exit(int status) {
    std::lock_guard lock(mutex_);
    if (!exit_requested_) {
        exit_requested_ = true;
        exit_status_ = status;
    }
    wake_.notify_all();
}

void HeadlessShell::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

// The reader never touches shell state directly: every line becomes a task on the main
// thread. The thread is detached; it may still sit in read() when the process ends.
void HeadlessShell::read_input() {
    PendingInput pending;
    size_t scanned = 0;       // bytes of `pending` known to hold no line feed
    bool skipping = false;    // inside a line already refused as too long
    char buffer[65536];
    auto refuse = [this] { post([this] { write_error("null", "input line too long"); }); };
    auto hand_over = [this](std::string_view text) {
        post([this, line = WipedLine(text)] { handle_line(line.text); });
    };
    // Drops the first `count` bytes; the bytes given up are zeroed where they lay.
    auto drop_front = [&pending](size_t count) {
        const size_t left = pending.size() - count;
        std::memmove(pending.data(), pending.data() + count, left);
        base::secure_zero(pending.data() + left, count);
        pending.resize(left);
    };
    for (;;) {
        ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<size_t>(n));
        if (skipping) {
            size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                base::secure_zero(buffer, static_cast<size_t>(n));
                continue;
            }
            skipping = false;
            chunk.remove_prefix(nl + 1);
        }
        pending.append(chunk);
        base::secure_zero(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
            scanned = nl + 1;
            if (nl - start > kMaxLineBytes) refuse();
            else hand_over(std::string_view(pending).substr(start, nl - start));
        }
        drop_front(start);
        scanned = pending.size();
        if (pending.size() > kMaxLineBytes) {
            drop_front(pending.size());
            scanned = 0;
            skipping = true;
            refuse();
        }
    }
    if (!pending.empty()) hand_over(pending);
    drop_front(pending.size());
    post([this] { dialog_.end_all(); });  // nobody is left to answer them
    links_.close();  // the grace for calls in flight is part of the ending
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    wake_.notify_all();
}

void HeadlessShell::handle_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    // Read leniently first, only to find the id and a deep link: a call whose arguments
    // repeat a key is still refused (strictly, below) but answered under its own id.
    base::json::ParseOptions lenient;
    lenient.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    lenient.secret_text = true;
    auto parsed = base::json::parse(line, lenient);
    WipeOnExit wipe_parsed(parsed ? &*parsed : nullptr);
    if (parsed && parsed->is_object()) {
        if (const base::json::Value* link = parsed->find("deepLink")) {
            if (link->is_string()) {
                // A sign-in redirect carries its code: the one copy handed on (no list
                // initialiser, whose own copy would go unwiped) goes with the line.
                std::vector<std::string> urls;
                urls.push_back(link->as_string());
                links_.notify(urls);
                for (std::string& url : urls) base::wipe(url);
            } else {
                write_error("null", "deepLink must be a string");
            }
            return;
        }
        if (const base::json::Value* request = parsed->find("navigate")) {
            navigate(*request);
            return;
        }
        if (const base::json::Value* label = parsed->find("closeWindow")) {
            if (label->is_string() && has_window(label->as_string())) destroy_window(label->as_string());
            else write_error("null", "closeWindow must name an open window");
            return;
        }
        if (parsed->find("fileDialog")) {
            if (!dialog_.answer(*parsed)) write_error("null", "no such file dialog");
            return;
        }
    }
    std::string id = "null";
    if (parsed && parsed->is_object()) {
        if (const base::json::Value* id_value = parsed->find("id")) id = base::json::write(*id_value);
    } else if (!parsed) {
        id = id_past_the_depth_limit(line);
    }
    auto call = read_call_message(line);
    if (!call) {
        write_error(id, call.error());
        base::wipe(call.error());
        return;
    }
    WipeOnExit wipe_message(&call->message);
    Invocation invocation;
    invocation.command = std::move(call->command);
    const base::json::Value* window = call->message.find("window");
    if (window && !window->is_string()) {
        write_error(id, "window must be a string");
        return;
    }
    invocation.window = window ? window->as_string() : "main";
    if (has_window(invocation.window)) {
        // A remote page has no bridge: the call never reaches the invoke handler.
        write_error(id, "this window has no IPC bridge");
        return;
    }
    invocation.origin = config_.app_origin();
    invocation.payload = std::move(call->payload);
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
    }
    invocation.reply = Reply(std::make_shared<HeadlessReply>(this, id));
    route_invocation(config_, plugins_, handler_, invocation);
}

void HeadlessShell::deliver(const std::string& id, bool ok, std::string value) {
    write_line({R"({"id":)", id, ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)", value, "}"});
    base::wipe(value);
    std::lock_guard lock(mutex_);
    // Only the end of the input waits for the last answer; before it, a wake-up here would
    // find nothing to do.
    if (--outstanding_ == 0 && input_ended_) wake_.notify_all();
}

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
    const std::string name = json_quote(event);
    write_line({R"({"event":)", name, R"(,"payload":)", payload_json, "}"});
    base::wipe(payload_json);
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    const std::string name = json_quote(event), window = json_quote(label);
    write_line({R"({"event":)", name, R"(,"window":)", window, R"(,"payload":)", payload_json, "}"});
    base::wipe(payload_json);
}

// Channel messages are lines of their own: {"channel":id,"message":…}, in the order sent.
class HeadlessChannelSink final : public ChannelSink {
public:
    explicit HeadlessChannelSink(HeadlessShell* shell) : shell_(shell) {}
    void send(std::uint32_t id, std::string json_text) override { shell_->write_channel(id, std::move(json_text)); }

private:
    HeadlessShell* shell_;
};

std::shared_ptr<ChannelSink> HeadlessShell::channel_sink(std::string_view, std::uint32_t) {
    return std::make_shared<HeadlessChannelSink>(this);
}

void HeadlessShell::write_channel(std::uint32_t id, std::string message_json) {
    const std::string number = std::to_string(id);
    write_line({R"({"channel":)", number, R"(,"message":)", message_json, "}"});
    base::wipe(message_json);
}

base::Result<void> HeadlessShell::open_web_window(WebWindowSpec spec, NavigationHandler on_navigate) {
    if (has_window(spec.label)) return base::fail(fmt::format("a window labelled {} exists", spec.label));
    if (!on_navigate) return base::fail(std::string("a remote-page window needs a navigation handler"));
    std::string label = spec.label;
    write_window(label, "opened",
                 fmt::format(R"({{"url":{},"title":{},"width":{},"height":{}}})", json_quote(spec.url),
                             json_quote(spec.title), spec.width, spec.height));
    std::string url = spec.url;
    NavigationHandler& handler = remote_[label].on_navigate = std::move(on_navigate);
    remote_[label].spec = std::move(spec);
    // The first load is a navigation like any other, as in the web view.
    bool allowed = handler(url);
    write_window(label, "navigation", fmt::format(R"({{"url":{},"allowed":{}}})", json_quote(url), allowed));
    return {};
}

base::Result<void> HeadlessShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
    auto it = remote_.find(std::string(label));
    if (it == remote_.end()) return base::fail(std::string("no such window"));
    it->second.on_event = std::move(handler);
    return {};
}

base::Result<void> HeadlessShell::focus_window(std::string_view label) {
    if (!has_window(label)) return base::fail(std::string("no such window"));
    write_window(label, "focused", "true");
    return {};
}

base::Result<void> HeadlessShell::close_window(std::string_view label) {
    if (!has_window(label)) return base::fail(std::string("no such window"));
    // The web view closes on a later turn of the loop, not inside the caller.
    post([this, label = std::string(label)] {
        if (has_window(label)) destroy_window(label);
    });
    return {};
}

void HeadlessShell::destroy_window(const std::string& label) {
    auto node = remote_.extract(label);
    write_window(label, "destroyed", "true");
    if (node.mapped().on_event) node.mapped().on_event(WindowEvent::destroyed);
}

void HeadlessShell::navigate(const base::json::Value& request) {
    const base::json::Value* label = request.find("window");
    const base::json::Value* url = request.find("url");
    if (!label || !label->is_string() || !url || !url->is_string() || !has_window(label->as_string())) {
        write_error("null", "navigate needs an open window and a url");
        return;
    }
    bool allowed = remote_[label->as_string()].on_navigate(url->as_string());
    write_window(label->as_string(), "navigation",
                 fmt::format(R"({{"url":{},"allowed":{}}})", json_quote(url->as_string()), allowed));
}

void HeadlessShell::write_window(std::string_view label, std::string_view what, const std::string& detail_json) {
    const std::string window = json_quote(label);
    write_line({R"({"window":)", window, R"(,")", what, R"(":)", detail_json, "}"});
}

void HeadlessShell::write_error(const std::string& id, std::string_view text) {
    std::string error = json_quote(text);
    write_line({R"({"id":)", id, R"(,"ok":false,"error":)", error, "}"});
    base::wipe(error);
}

void HeadlessShell::write_line(std::initializer_list<std::string_view> pieces) {
    constexpr size_t kMaxPieces = 8;  // the lines above have at most seven
    assert(pieces.size() <= kMaxPieces);
    iovec parts[kMaxPieces + 1];
    size_t count = 0;
    for (std::string_view piece : pieces)
        if (!piece.empty() && count < kMaxPieces)
            parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    static const char kNewline = '\n';
    parts[count++] = {const_cast<char*>(&kNewline), 1};
    std::lock_guard lock(out_mutex_);
    iovec* next = parts;
    while (count > 0) {
        ssize_t n = ::writev(out_fd_, next, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader went away; nothing more to say
        auto written = static_cast<size_t>(n);
        while (count > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
}

}  // namespace

std::unique_ptr<Shell> make_headless_shell(ShellConfig config, int in_fd, int out_fd) {
    return std::make_unique<HeadlessShell>(std::move(config), in_fd, out_fd);
}

}  // namespace platform
