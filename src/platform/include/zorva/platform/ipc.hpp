#pragma once
// One IPC call from a page (or the headless driver) to the native side.
//
// The shell hands every call to one invoke handler. The handler either claims the call
// (returns true and answers through the Reply exactly once, possibly later and from any
// thread) or leaves it (returns false), and the shell rejects it as an unknown command.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"

namespace platform {

// A call's arguments: a JSON object of named arguments (read strictly: member order kept,
// repeated keys refused), or raw bytes.
// The arguments may carry secrets (keys, passwords, codes): whatever a payload held is
// overwritten with zeros before its memory is released or replaced.
struct Payload {
    std::variant<base::json::Value, std::vector<std::uint8_t>> data = base::json::Value(base::json::Value::Object{});

    Payload() = default;
    Payload(Payload&& other) noexcept = default;
    Payload& operator=(Payload&& other) noexcept;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    ~Payload() { wipe(); }

    static Payload object(base::json::Value value) {
        Payload payload;
        payload.data = std::move(value);
        return payload;
    }
    static Payload bytes(std::vector<std::uint8_t> raw) {
        Payload payload;
        payload.data = std::move(raw);
        return payload;
    }
    void wipe() noexcept;

    bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(data); }
    // The argument object; nullptr for a bytes payload.
    const base::json::Value* object() const { return std::get_if<base::json::Value>(&data); }
    const std::vector<std::uint8_t>* raw_bytes() const {
        return std::get_if<std::vector<std::uint8_t>>(&data);
    }
};

// Where a reply goes. Backends implement it; `deliver` may be called from any thread.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // `json_value` is the JSON text of the reply value (ok) or of the rejection (not ok).
    virtual void deliver(bool ok, std::string json_value) = 0;
};

// The reply channel of one call: exactly one reply or rejection gets through. A call that
// is dropped unanswered is rejected, so a page never waits forever on a lost reply.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(std::string json_value);
    void reject(std::string json_value);
    // Rejects with a plain JSON string holding `text`.
    void reject_text(std::string_view text);

    bool answered() const { return sink_ == nullptr; }

private:
    void send(bool ok, std::string json_value);
    std::shared_ptr<ReplySink> sink_;
};

struct Invocation {
    std::string command;
    std::string window;  // the calling window's label ("main" for the main window)
    Payload payload;
    Reply reply;
    std::string origin;  // the calling page's origin, for access checks; passed on untouched
};

using InvokeHandler = std::function<bool(Invocation&)>;

// The JSON text of a string value (quoted and escaped).
std::string json_quote(std::string_view text);

// Reads one call message of the bridge or the headless protocol: a JSON object whose "cmd"
// names the command and whose "args" (absent: empty) is the argument object.
struct CallMessage {
    base::json::Value message;          // the whole object
    std::string command;
    Payload payload;
};
[[nodiscard]] base::Result<CallMessage, std::string> read_call_message(std::string_view text);

}  // namespace platform
