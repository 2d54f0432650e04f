#pragma once
// For tests that call command table entries in process: a shell that opens nothing and
// runs posted tasks at once, and a reply sink a test can wait on.
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zorva/platform/shell.hpp"

namespace support {

class QuietShell final : public platform::Shell {
public:
    const platform::ShellConfig& config() const override { return config_; }
    void set_invoke_handler(platform::InvokeHandler) override {}
    base::Result<void> open_windows() override { return {}; }
    int run() override { return 0; }
    void request_exit(int) override {}
    void post(std::function<void()> task) override { task(); }
    void emit(std::string_view name, std::string payload) override {
        if (on_emit) on_emit(name, std::move(payload));
    }
    // Sees every event the shell would send to the web views (from any thread).
    std::function<void(std::string_view, std::string)> on_emit;
    platform::DeepLinks& deep_links() override { return links_; }
    platform::FileDialog& file_dialog() override { throw std::logic_error("no dialog"); }

private:
    platform::ShellConfig config_;
    platform::DeepLinks links_;
};

// The reply as "ok <json>" or "err <json>"; empty when none came within the limit.
class Answer final : public platform::ReplySink {
public:
    explicit Answer(std::chrono::seconds limit = std::chrono::seconds(10)) : limit_(limit) {}
    void deliver(bool ok, std::string json) override {
        std::lock_guard lock(mutex_);
        text_ = (ok ? "ok " : "err ") + json;
        changed_.notify_all();
    }
    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit_, [&] { return !text_.empty(); });
        return text_;
    }

private:
    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace support
