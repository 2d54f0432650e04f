#include <arpa/inet.h>

#include "zorva/base/text.hpp"
#include "zorva/tirzo_daemon/replies.hpp"

namespace tirzo_daemon {
namespace {

constexpr base::json::RecordPolicy kReplyPolicy{base::json::UnknownFields::Ignore, true};
constexpr std::string_view kNoReason = "Vorlan's agent runtime couldn't start, and didn't say why.";

// "127.0.0.1:9000" or "[::1]:9000": a literal address and a port, nothing around them.
struct SocketAddress {
    bool v6 = false;
    unsigned char bytes[16] = {};
    unsigned port = 0;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress out;
    std::string host;
    std::string_view port;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    if (port.empty()) return std::nullopt;
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
        if (number > 65535) return std::nullopt;
    }
    out.port = number;
    if (host.find('%') != std::string::npos) return std::nullopt;  // no scope ids
    if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.bytes) != 1) return std::nullopt;
    if (!out.v6) {
        // inet_pton accepts exactly four decimal parts; leading zeros ("01") are refused too.
        for (std::size_t i = 0; i < host.size(); ++i)
            if (host[i] == '0' && (i == 0 || host[i - 1] == '.') && i + 1 < host.size() && host[i + 1] != '.')
                return std::nullopt;
    }
    return out;
}

bool is_loopback(const SocketAddress& address) {
    if (!address.v6) return address.bytes[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (address.bytes[i] != 0) return false;
    return address.bytes[15] == 1;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

CommandError unreadable_reply_error() {
    return base::command_error("start_failed",
                               "Vorlan's agent runtime gave an answer the app couldn't read. Run \"vorlan setup "
                               "runtime\" to set it up again.");
}

CommandError unreachable_daemon_error() {
    return base::command_error("start_failed",
                               "Vorlan's agent runtime started somewhere the app won't connect to. Run \"vorlan setup "
                               "runtime\" to set it up again.");
}

base::json::Status decode_json(const base::json::Value& v, EnsuredWire& out) {
    return base::json::Record("struct EnsuredWire", kReplyPolicy)
        .field("listen", out.listen)
        .field("password", out.password)
        .field("startedAt", out.startedAt)
        .field("started", out.started)
        .field("executionMode", out.executionMode)
        .field("clients", out.clients)
        .field("notice", out.notice)
        .field("warning", out.warning)
        .decode(v);
}

base::json::Status decode_json(const base::json::Value& v, Status& out) {
    return base::json::Record("struct Status", kReplyPolicy)
        .field("running", out.running)
        .field("executionMode", out.executionMode)
        .field("startedAt", out.startedAt)
        .decode(v);
}

base::json::Status decode_json(const base::json::Value& v, Stopped& out) {
    return base::json::Record("struct Stopped", kReplyPolicy).field("stopped", out.stopped).decode(v);
}

base::json::Status decode_json(const base::json::Value& v, ModeReply& out) {
    return base::json::Record("struct ModeReply", kReplyPolicy)
        .field("executionMode", out.executionMode)
        .field("chosen", out.chosen)
        .decode(v);
}

base::json::Status decode_json(const base::json::Value& v, ForgottenReply& out) {
    return base::json::Record("struct ForgottenReply", kReplyPolicy).field("forgotten", out.forgotten).decode(v);
}

namespace detail {

base::Result<base::json::Value, CommandError> read_envelope(std::string_view output,
                                                            std::span<const std::string_view> accepted,
                                                            std::string_view fallback, bool lifecycle_run) {
    if (!base::is_valid_utf8(output)) return base::fail(unreadable_reply_error());
    std::string_view text = base::trim_white_space(output);
    if (text.empty()) return base::fail(unreadable_reply_error());
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) return base::fail(unreadable_reply_error());
    const base::json::Value* ok = parsed->find("ok");
    if (!ok || !ok->is_bool()) return base::fail(unreadable_reply_error());
    if (ok->as_bool()) return std::move(*parsed);

    std::string code(fallback);
    if (const base::json::Value* given = parsed->find("code"); given && given->is_string()) {
        for (std::string_view known : accepted)
            if (given->as_string() == known) code = known;
    }
    std::string message(kNoReason);
    if (const base::json::Value* given = parsed->find("message"); given && given->is_string()) {
        std::string_view trimmed = base::trim_white_space(given->as_string());
        if (!trimmed.empty()) message = trimmed;
    }
    if (lifecycle_run && code == "mode_refused") {
        const base::json::Value* mode = parsed->find("executionMode");
        if (mode && mode->is_null()) code = "mode_unchosen";
    }
    return base::fail(base::command_error(code, message));
}

base::Result<void, CommandError> check_reachable(EnsuredWire& reply) {
    auto blank = [](const std::optional<std::string>& text) {
        return text && base::trim_white_space(*text).empty();
    };
    if (blank(reply.notice)) reply.notice.reset();
    if (blank(reply.warning)) reply.warning.reset();
    auto address = parse_socket_address(reply.listen);
    if (!address || !is_loopback(*address) || address->port == 0 || reply.password.empty() ||
        !is_absolute(reply.clients))
        return base::fail(unreachable_daemon_error());
    return {};
}

}  // namespace detail
}  // namespace tirzo_daemon
