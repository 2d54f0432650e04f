#pragma once
// A page's channel for proxied daemon connections that records every event and checks the
// rules every connection keeps: "open" at most once and before anything else, "error" only
// on a connection that never opened, exactly one "close" and nothing after it, and the
// daemon password in no event. Header-only: it needs the platform's channel interface,
// which the shared support library does not link.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/platform/channel.hpp"

namespace support {

class RecordingChannel : public platform::ChannelSink, public std::enable_shared_from_this<RecordingChannel> {
public:
    static std::shared_ptr<RecordingChannel> make() { return std::make_shared<RecordingChannel>(); }

    platform::Channel channel(std::uint32_t id = 1) { return platform::Channel(id, shared_from_this()); }

    void send(std::uint32_t, std::string json_text) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(json_text));
        }
        changed_.notify_all();
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits until COUNT events have come, at most TIMEOUT.
    bool wait_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    // Waits until a close event has come.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e.starts_with(R"({"kind":"close")")) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The rules EVENTS (one connection's, in order) break; empty when it keeps them all. A
// connection that has not ended yet may lack its close when COMPLETE is false.
inline std::vector<std::string> proxy_event_faults(const std::vector<std::string>& events, std::string_view password,
                                                   bool complete = true) {
    std::vector<std::string> faults;
    bool opened = false, errored = false, closed = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string& text = events[i];
        const std::string at = " (event " + std::to_string(i) + ": " + text + ")";
        if (!password.empty() && text.find(password) != std::string::npos) faults.push_back("the password" + at);
        auto event = base::json::parse(text);
        const base::json::Value* kind = event ? event->find("kind") : nullptr;
        if (!kind || !kind->is_string()) {
            faults.push_back("not an event" + at);
            continue;
        }
        if (event->as_object().front().key != "kind") faults.push_back("kind is not first" + at);
        if (closed) faults.push_back("after the close" + at);
        const std::string& k = kind->as_string();
        if (k == "open") {
            if (i != 0) faults.push_back("open is not first" + at);
            opened = true;
        } else if (k == "error") {
            if (opened || errored) faults.push_back("error on an opened connection or twice" + at);
            errored = true;
        } else if (k == "close") {
            closed = true;
        } else if (k == "text" || k == "binary") {
            if (!opened) faults.push_back("a frame before open" + at);
        } else {
            faults.push_back("unknown kind" + at);
        }
    }
    if (complete && !closed) faults.push_back("no close event");
    return faults;
}

}  // namespace support
