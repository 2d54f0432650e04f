#include "zorva/platform/ipc.hpp"

#include <fmt/format.h>

namespace platform {

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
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
    auto sink = std::move(sink_);
    sink_ = nullptr;
    if (sink) sink->deliver(ok, std::move(json_value));
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace platform
