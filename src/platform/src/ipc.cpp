/*
 * Turns one JSON message into a command with its payload, and carries the answer back through a
 * sink. read_call_message checks the message's shape and fills a CallMessage. A Reply holds the
 * sink until an answer, a replacement or its destruction goes through send, which gives the sink
 * up.
 */
#include "zorva/platform/ipc.hpp"

#include "zorva/base/codec.hpp"
#include "zorva/base/json_wipe.hpp"

namespace platform {

Payload& Payload::operator=(Payload&& other) noexcept {
    if (this != &other) {
        // Wiped before the move, because assigning over the old contents would release their
        // memory without zeroing it.
        wipe();
        data = std::move(other.data);
    }
    return *this;
}

void Payload::wipe() noexcept {
    if (auto* object = std::get_if<base::json::Value>(&data)) base::json::wipe_document(*object);
    else if (auto* raw = std::get_if<std::vector<std::uint8_t>>(&data)) base::wipe(*raw);
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call being replaced is refused first; otherwise its sink would be dropped and its
        // caller left without an answer.
        if (sink_) send(false, json_quote("the call was replaced before it was answered"));
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) send(false, json_quote("the command ended without a reply"));
}

void Reply::resolve(std::string json_value) { send(true, std::move(json_value)); }
void Reply::reject(std::string json_value) { send(false, std::move(json_value)); }
void Reply::reject_text(std::string_view text) { send(false, json_quote(text)); }

void Reply::send(bool ok, std::string json_value) {
    // The member is emptied before deliver runs, so a second resolve or reject, or the destructor,
    // finds no sink and does nothing.
    auto sink = std::move(sink_);
    sink_ = nullptr;
    if (sink) sink->deliver(ok, std::move(json_value));
}

std::string json_quote(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

base::Result<CallMessage, std::string> read_call_message(std::string_view text) {
    // A message carries keys and tokens: neither a refused one nor its refusal keeps a copy.
    base::json::ParseOptions options;
    options.secret_text = true;
    auto parsed = base::json::parse(text, options);
    if (!parsed) return base::fail("the message is not JSON: " + parsed.error());
    CallMessage call;
    call.message = std::move(*parsed);
    auto refuse = [&call](const char* why) -> base::Result<CallMessage, std::string> {
        base::json::wipe_document(call.message);
        return base::fail(std::string(why));
    };
    if (!call.message.is_object()) return refuse("the message must be a JSON object");
    const base::json::Value* cmd = call.message.find("cmd");
    if (!cmd || !cmd->is_string()) return refuse("cmd must be a string");
    call.command = cmd->as_string();
    // When both are present, bytes wins and args is not even checked; with neither, the payload
    // stays as constructed.
    if (const base::json::Value* bytes = call.message.find("bytes")) {
        auto raw = bytes->is_string() ? base::base64_decode_padded(bytes->as_string()) : std::nullopt;
        if (!raw) return refuse("bytes must be base64 text");
        call.payload = Payload::bytes(std::move(*raw));
    } else if (const base::json::Value* args = call.message.find("args")) {
        if (!args->is_object()) return refuse("args must be a JSON object");
        // The message keeps its own args, so wiping the payload does not clear them there.
        call.payload = Payload::object(*args);
    }
    return call;
}

}  // namespace platform
