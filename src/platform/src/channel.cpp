#include "zorva/platform/channel.hpp"

#include <fmt/format.h>

#include "zorva/platform/shell.hpp"

namespace platform {
namespace {

// Rides the shell's per-window event path, which keeps the order of what is sent.
class EventChannelSink final : public ChannelSink {
public:
    EventChannelSink(Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
    void send(std::uint32_t id, std::string json_text) override {
        shell_.emit_to(label_, kChannelEvent, fmt::format(R"({{"channel":{},"message":{}}})", id, json_text));
    }

private:
    Shell& shell_;
    std::string label_;
};

}  // namespace

std::shared_ptr<ChannelSink> Shell::channel_sink(std::string_view label, std::uint32_t id) {
    (void)id;
    return std::make_shared<EventChannelSink>(*this, std::string(label));
}

}  // namespace platform
