#pragma once
// A page's channel: the page passes a channel id as a command argument, and the command
// sends messages back on it while it runs. Every message reaches that page, in the order it
// was sent, as JSON text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Where a channel's messages go. Backends implement it; `send` may be called from any thread.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    virtual void send(std::uint32_t id, std::string json_text) = 0;
};

class Channel {
public:
    Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
    std::uint32_t id() const { return id_; }
    // `json_text` must be one JSON value.
    void send(std::string json_text) const {
        if (sink_) sink_->send(id_, std::move(json_text));
    }

private:
    std::uint32_t id_;
    std::shared_ptr<ChannelSink> sink_;
};

// The event that carries channel messages to a page over the event path:
// {"channel":id,"message":…}.
inline constexpr std::string_view kChannelEvent = "zorva://channel";

}  // namespace platform
