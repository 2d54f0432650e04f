#pragma once
// The tool's one JSON reply, read strictly into a typed record or a CommandError.
//
// The whole standard output is one object (white space around it allowed) with a boolean
// "ok": true puts the reply's own members beside it, false makes it a refusal with "code"
// and "message". Anything else is the one "couldn't read" answer; the detail is dropped.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/json_wipe.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/validators.hpp"

namespace tirzo_daemon {

using base::CommandError;

enum class ExecutionMode { os_sandbox, none };
constexpr auto json_words(ExecutionMode) {
    return base::json::words<ExecutionMode>({{"os_sandbox", ExecutionMode::os_sandbox}, {"none", ExecutionMode::none}});
}

// The ensure run's reply.
struct EnsuredWire {
    std::string listen;  // IP address and port
    std::string password;
    std::string startedAt;
    bool started = false;
    ExecutionMode executionMode = ExecutionMode::none;
    std::string clients;  // the daemon's registration folder
    std::optional<std::string> notice;
    std::optional<std::string> warning;
};

struct Status {
    bool running = false;
    std::optional<std::string> executionMode;  // the runtime's text, passed on as is
    std::optional<std::string> startedAt;
};

struct Stopped {
    bool stopped = false;
};

struct ModeReply {
    std::string executionMode;
    bool chosen = false;
};

struct ForgottenReply {
    std::uint32_t forgotten = 0;
};

base::json::Status decode_json(const base::json::Value& v, EnsuredWire& out);
base::json::Status decode_json(const base::json::Value& v, Status& out);
base::json::Status decode_json(const base::json::Value& v, Stopped& out);
base::json::Status decode_json(const base::json::Value& v, ModeReply& out);
base::json::Status decode_json(const base::json::Value& v, ForgottenReply& out);
// The page's copies of the status, stop, mode and forget replies: the same members (the
// status without a start time it does not have).
void write_json(base::json::Writer& w, const Status& reply);
void write_json(base::json::Writer& w, const Stopped& reply);
void write_json(base::json::Writer& w, const ModeReply& reply);
void write_json(base::json::Writer& w, const ForgottenReply& reply);

[[nodiscard]] CommandError unreadable_reply_error();
[[nodiscard]] CommandError unreachable_daemon_error();

// The refusal codes the lifecycle runs (ensure, status, stop) pass through.
inline constexpr std::string_view kDaemonReplyCodes[] = {"busy", "mode_refused", "start_failed", "runtime_missing",
                                                          "sandbox_unavailable"};

namespace detail {
// The reply object when "ok" is true; the refusal or the unreadable error otherwise.
[[nodiscard]] base::Result<base::json::Value, CommandError> read_envelope(std::string_view output,
                                                                          std::span<const std::string_view> accepted,
                                                                          std::string_view fallback,
                                                                          bool lifecycle_run);
// The listen address, password and clients folder of an ensure reply are ones we connect to.
[[nodiscard]] base::Result<void, CommandError> check_reachable(EnsuredWire& reply);
}  // namespace detail

// A reply read with its run's accepted refusal codes and fallback code.
template <class T>
[[nodiscard]] base::Result<T, CommandError> parse_agent_reply(std::string_view output,
                                                              std::span<const std::string_view> accepted,
                                                              std::string_view fallback) {
    base::json::Value object = TRY(detail::read_envelope(output, accepted, fallback, false));
    auto record = base::json::decode<T>(object);
    if (!record) return base::fail(unreadable_reply_error());
    return std::move(*record);
}

// A lifecycle run's reply (EnsuredWire, Status, Stopped).
// An ensure reply carries the daemon's password: the document it was read from is wiped.
template <class T>
[[nodiscard]] base::Result<T, CommandError> parse_daemon_reply(std::string_view output) {
    base::json::Value object = TRY(detail::read_envelope(output, kDaemonReplyCodes, "start_failed", true));
    auto record = base::json::decode<T>(object);
    base::json::wipe_document(object);
    if (!record) return base::fail(unreadable_reply_error());
    if constexpr (std::is_same_v<T, EnsuredWire>) {
        if (auto reachable = detail::check_reachable(*record); !reachable) {
            base::wipe(record->password);
            return base::fail(std::move(reachable).error());
        }
    }
    return std::move(*record);
}

}  // namespace tirzo_daemon
