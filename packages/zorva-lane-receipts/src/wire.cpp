/*
 * Builds the JSON frames for the daemon and interprets the frames that come back, doing no I/O and
 * keeping no state between calls. Both agent requests go through one session envelope and carry
 * the caller's request id. A reply is matched on its type and that same id, and the payload this
 * yields is what the agent parser and the subscription check are written to read.
 */
#include "zorva/lane_receipts/wire.hpp"

#include <array>

#include "zorva/base/codec.hpp"
#include "zorva/base/random.hpp"

namespace lane_receipts {

namespace {

// Null stands for both a missing key and a value of another type, so callers need a single test.
const Value* string_member(const Value& v, std::string_view key) {
    const Value* found = v.find(key);
    return found && found->is_string() ? found : nullptr;
}

bool member_equals(const Value& v, std::string_view key, std::string_view text) {
    const Value* found = string_member(v, key);
    return found && found->as_string() == text;
}

// `write_message` must write exactly one complete JSON value, because it fills the slot opened by
// `key("message")`.
std::string session_envelope(auto&& write_message) {
    base::json::Writer w;
    w.begin_object().key("message");
    write_message(w);
    w.member("type", "session").end_object();
    return std::move(w).take();
}

}  // namespace

// Twelve random bytes become "rx_" plus 24 hex digits. If the random source fails, the caller gets
// that error and no id.
base::Result<std::string> new_rx_id() {
    std::array<uint8_t, 12> bytes{};
    TRY(base::random_bytes(bytes));
    return "rx_" + base::hex_encode(bytes);
}

base::Result<std::string> new_client_id() {
    std::string rx = TRY(new_rx_id());
    return std::string(kClientName) + "-" + rx;
}

std::string hello_frame(std::string_view client_id, std::string_view password) {
    base::json::Writer w;
    w.begin_object()
        .key("auth")
        .begin_object()
        .member("kind", "password")
        .member("password", password)
        .end_object()
        .member("clientId", client_id)
        .member("clientType", "cli")
        .member("protocolVersion", 1)
        .member("type", "hello")
        .end_object();
    return std::move(w).take();
}

std::string fetch_agent_request(std::string_view agent_id, std::string_view request_id) {
    return session_envelope([&](base::json::Writer& w) {
        w.begin_object()
            .member("agentId", agent_id)
            .member("requestId", request_id)
            .member("type", "fetch_agent_request")
            .end_object();
    });
}

std::string set_subscription_request(std::string_view agent_id, std::string_view request_id) {
    return session_envelope([&](base::json::Writer& w) {
        w.begin_object().key("agentIds").begin_array().value(agent_id).end_array();
        w.member("requestId", request_id).member("type", "agent.timeline.set_subscription.request").end_object();
    });
}

// A session frame whose payload status is not "server_info" passes both tests and yields NoAnswer,
// not Refused.
HelloStatus daemon_hello_status(const Value& frame) {
    if (member_equals(frame, "type", "session")) {
        const Value* message = frame.find("message");
        const Value* payload = message ? message->find("payload") : nullptr;
        if (payload && member_equals(*payload, "status", "server_info")) return HelloStatus::Accepted;
    }
    if (member_equals(frame, "type", "hello.rejected")) return HelloStatus::Refused;
    return HelloStatus::NoAnswer;
}

// Null means only that the frame is not the awaited reply. The id is looked up inside the payload,
// whereas requests carry it directly in the message.
const Value* match_session_response(const Value& frame, std::string_view reply_type, std::string_view request_id) {
    const Value* message = frame.find("message");
    if (!message || !member_equals(frame, "type", "session")) return nullptr;
    if (!member_equals(*message, "type", reply_type)) return nullptr;
    const Value* payload = message->find("payload");
    if (!payload || !member_equals(*payload, "requestId", request_id)) return nullptr;
    return payload;
}

base::Result<std::optional<DaemonAgent>, std::string> parse_fetch_agent_response(const Value& payload) {
    // An explicit null counts as no error; any other value fails with the fixed text, and its
    // details are dropped.
    if (const Value* error = payload.find("error"); error && !error->is_null())
        return base::fail(std::string(kAgentReadRefused));
    const Value* agent = payload.find("agent");
    // A missing agent is a success with an empty optional, distinct from a failed read.
    if (!agent || agent->is_null()) return std::optional<DaemonAgent>();
    DaemonAgent out;
    // Absent, null and "" do not mark the agent archived, any non-empty string does, and a number
    // such as 0 is an error.
    if (const Value* archived = agent->find("archivedAt"); archived && !archived->is_null()) {
        if (!archived->is_string()) return base::fail(std::string(kArchivedAtMalformed));
        out.archived = !archived->as_string().empty();
    }
    // `cwd` and `provider` must be strings, though empty ones pass.
    const Value* cwd = string_member(*agent, "cwd");
    if (!cwd) return base::fail(std::string(kAgentWithoutCwd));
    const Value* provider = string_member(*agent, "provider");
    if (!provider) return base::fail(std::string(kAgentWithoutProvider));
    out.cwd = cwd->as_string();
    out.provider = provider->as_string();
    // A missing or non-string status reads as not closed.
    out.closed = member_equals(*agent, "status", "closed");
    return std::optional<DaemonAgent>(std::move(out));
}

// Other ids may be listed too; non-string entries are skipped, and a missing list gives false.
bool subscription_holds(const Value& payload, std::string_view agent_id) {
    const Value* ids = payload.find("agentIds");
    if (!ids || !ids->is_array()) return false;
    for (const Value& id : ids->as_array())
        if (id.is_string() && id.as_string() == agent_id) return true;
    return false;
}

}  // namespace lane_receipts
