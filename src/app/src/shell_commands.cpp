/*
 * Keeps the computer awake on request, writes page render failures to stderr, and exposes both to
 * the front end as commands, along with a flag about the sign-in custody. A keep-awake request
 * lives on its own detached thread, which shares a channel with the holder kept in the state:
 * destroying the holder closes the channel, and the thread then drops the hold. Failure reports
 * have their fields clipped, are joined into one line and are written under the stream's lock.
 */
#include "zorva/app/shell_commands.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "zorva/auth/runtime.hpp"
#include "zorva/base/clock.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/base/text.hpp"

namespace app {

// ---- keep-awake ------------------------------------------------------------------------

KeepAwakeHolder::~KeepAwakeHolder() {
    if (!channel_) return;  // moved from
    std::lock_guard lock(channel_->mutex);
    // Set under the mutex, so the waiting thread either sees it before sleeping or gets the
    // signal. Nothing joins the thread, so the hold may outlast this destructor briefly.
    channel_->closed = true;
    channel_->closed_signal.notify_all();
}

namespace {

// Acquires and drops the hold on the same thread. A null backend or a failed acquire reports false
// and ends the thread at once.
void keep_awake_thread_main(std::promise<bool> report, std::shared_ptr<KeepAwakeHolder::Channel> release,
                            std::shared_ptr<platform::KeepAwakeBackend> backend) {
    std::unique_ptr<platform::KeepAwakeHold> hold = backend ? backend->acquire() : nullptr;
    // Reported before the wait, because the spawning caller blocks on this answer.
    report.set_value(hold != nullptr);
    if (!hold) return;
    // Declared after the hold, so on return the mutex is unlocked before the hold is destroyed.
    std::unique_lock lock(release->mutex);
    release->closed_signal.wait(lock, [&] { return release->closed; });
    // The request ends with the hold.
}

}  // namespace

// Blocks until the new thread has reported, and returns a holder only if the hold was really
// acquired.
std::optional<KeepAwakeHolder> spawn_keep_awake_thread(std::shared_ptr<platform::KeepAwakeBackend> backend) {
    std::promise<bool> report;
    std::future<bool> first_report = report.get_future();
    auto release = std::make_shared<KeepAwakeHolder::Channel>();
    try {
        // The lambda copies the channel pointer, leaving this function's own for the holder; it is
        // mutable so that the promise can be moved out.
        std::thread thread([report = std::move(report), release, backend = std::move(backend)]() mutable {
            ::pthread_setname_np(::pthread_self(), "zorva-keep-awak");  // 15 bytes is the kernel's limit
            keep_awake_thread_main(std::move(report), std::move(release), std::move(backend));
        });
        thread.detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    try {
        if (first_report.get()) return KeepAwakeHolder(std::move(release));
    } catch (const std::future_error&) {
        // the thread ended without reporting
    }
    return std::nullopt;  // dropping the channel end releases nothing: nothing is held
}

// Returns whether a hold exists afterwards; an error comes only from the window check. The mutex
// stays locked while the thread starts, so concurrent calls cannot create two holds.
base::Result<bool, base::CommandError> keep_awake_set(std::string_view window, KeepAwakeState& state, bool awake) {
    TRY(commands::require_main_window(window));
    std::lock_guard lock(state.mutex);
    if (!awake) {
        state.holder.reset();
        return false;
    }
    // A repeated request keeps the existing hold, and a failed one leaves the holder empty, so the
    // next call tries again.
    if (!state.holder) state.holder = spawn_keep_awake_thread(state.backend);
    return state.holder.has_value();
}

// ---- render-failure log ------------------------------------------------------------------

namespace {

bool is_space_or_control(char32_t c) {
    return c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// Collapses runs of spaces and control characters to one space, trims both ends, and counts the
// limit in code points, not bytes. With limit 4, "ab  cde" joins to six code points and comes out
// as "ab " plus the ellipsis.
std::string clip_log_field(std::string_view text, size_t limit) {
    std::string joined;
    std::string word;
    size_t count = 0;
    bool pending_space = false;
    for (char32_t c : base::Scalars(text)) {
        if (is_space_or_control(c)) {
            // Stays false while nothing has been written, which drops leading blanks; trailing
            // ones are dropped because only a following character writes the space.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined.push_back(' ');
            ++count;
            pending_space = false;
        }
        base::append_utf8(joined, c);
        ++count;
    }
    if (count <= limit) return joined;
    std::string clipped;
    size_t kept = 0;
    if (limit > 0) {
        for (char32_t c : base::Scalars(joined)) {
            // One place is left for the ellipsis, so the result never exceeds the limit.
            if (kept == limit - 1) break;
            base::append_utf8(clipped, c);
            ++kept;
        }
        clipped += "\u2026";
    }
    return clipped;
}

std::string render_failure_line(const RenderFailureReport& report) {
    // A name that already carries the prefix serves as the event name itself, unless a component
    // stack has to be logged too.
    bool short_form = report.name.size() >= 13 && report.name.starts_with("vorlan_zorva_") &&
                      report.component_stack.empty();
    if (short_form) return clip_log_field(report.name, 80) + " " + clip_log_field(report.message, 400);
    return "vorlan_zorva_render_failed name=" + clip_log_field(report.name, 64) +
           " message=" + clip_log_field(report.message, 400) +
           " component_stack=" + clip_log_field(report.component_stack, 800);
}

void log_render_failure(const RenderFailureReport& report) {
    std::string line = base::format_rfc3339_millis(base::SystemClock::instance().now_millis());
    line += ' ';
    line += render_failure_line(report);
    line += '\n';
    // One locked write, so concurrent writers cannot split the line.
    ::flockfile(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    ::funlockfile(stderr);
}

// ---- the command table entries -------------------------------------------------------------

void register_shell_commands(CommandTable& table) {
    table.add_sync("zorva_keep_awake_set", [](CommandCall& call) {
        auto state = TRY_REJECT(call, call.state<KeepAwakeState>("state"));
        auto request = TRY_REJECT(call, call.arg<KeepAwakeRequest>("request"));
        auto held = keep_awake_set(call.window(), *state, request.awake);
        if (!held) {
            call.reject(held.error());
            return;
        }
        // Failing to get a hold is a normal reply with false, not a rejection.
        call.reply(*held ? R"({"held":true})" : R"({"held":false})");
    }, {{"request"}, R"({"request":{"awake":true}})", "Keeps the computer from sleeping, or lets it sleep again."});
    table.add_sync("zorva_render_failure_log", [](CommandCall& call) {
        auto report = TRY_REJECT(call, call.arg<RenderFailureReport>("request"));
        log_render_failure(report);
        call.reply("null");
    }, {{"request"}, R"({"request":{"name":"ConsoleCheck","message":"sent from the command console","componentStack":""}})",
        "Writes a rendering failure of the page to the program's log."});
    table.add_sync("zorva_native_auth_custody_set_aside_take", [](CommandCall& call) {
        auto runtime = TRY_REJECT(call, call.state<auth::NativeAuthRuntime>("state"));
        call.reply(runtime->take_custody_set_aside() ? "true" : "false");
    }, {{}, "{}", "Answers true once after the installation identity had to be reset, false after that."});
}

}  // namespace app
