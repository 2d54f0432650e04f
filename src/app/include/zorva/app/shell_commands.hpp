#pragma once
// The three commands the dispatcher answers at once: keep-awake, the render-failure log and
// the one-time custody set-aside flag.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/app/setup.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/platform/keep_awake.hpp"

namespace app {

struct KeepAwakeRequest {
    bool awake = false;
};
constexpr auto json_record(const KeepAwakeRequest*) {
    return base::json::record<KeepAwakeRequest>("struct KeepAwakeRequest",
                                                base::json::field("awake", &KeepAwakeRequest::awake));
}

struct RenderFailureReport {
    std::string name;
    std::string message;
    std::string component_stack;
};
constexpr auto json_record(const RenderFailureReport*) {
    using R = RenderFailureReport;
    namespace json = base::json;
    return json::record<R>("struct RenderFailureReport", json::field("name", &R::name),
                           json::field("message", &R::message), json::field("componentStack", &R::component_stack));
}

// The sending end of a keep-awake thread's release channel: dropping it releases the thread.
class KeepAwakeHolder {
public:
    struct Channel {
        std::mutex mutex;
        std::condition_variable closed_signal;
        bool closed = false;
    };
    explicit KeepAwakeHolder(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    KeepAwakeHolder(KeepAwakeHolder&&) noexcept = default;
    KeepAwakeHolder& operator=(KeepAwakeHolder&&) noexcept = default;
    ~KeepAwakeHolder();

private:
    std::shared_ptr<Channel> channel_;
};

// The shared keep-awake slot: empty, or the holder of the one running keep-awake thread.
struct KeepAwakeState {
    explicit KeepAwakeState(std::shared_ptr<platform::KeepAwakeBackend> backend) : backend(std::move(backend)) {}
    std::shared_ptr<platform::KeepAwakeBackend> backend;
    std::mutex mutex;
    std::optional<KeepAwakeHolder> holder;
};

[[nodiscard]] base::Result<bool, base::CommandError> keep_awake_set(std::string_view window, KeepAwakeState& state,
                                                                     bool awake);
// Starts the keep-awake thread and waits for its report: a holder when it holds the request.
std::optional<KeepAwakeHolder> spawn_keep_awake_thread(std::shared_ptr<platform::KeepAwakeBackend> backend);

// White space and control runs become one space, the ends are trimmed, and a text longer
// than `limit` characters is cut to limit-1 characters and "…".
std::string clip_log_field(std::string_view text, size_t limit);
// The line without its time stamp, as written after "<time> ".
std::string render_failure_line(const RenderFailureReport& report);
// Writes "<UTC time> <line>\n" to standard error in one write.
void log_render_failure(const RenderFailureReport& report);

// Adds "zorva_keep_awake_set", "zorva_native_auth_custody_set_aside_take" and
// "zorva_render_failure_log".
void register_shell_commands(CommandTable& table);

}  // namespace app
