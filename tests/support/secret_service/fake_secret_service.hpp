#pragma once
// A Secret Service of our own on a private bus, for what a real keyring cannot be made to do
// without a desktop: show its password prompt (a locked keyring asked to unlock, a keyring
// without a default collection asked to make one) and answer it late, dismiss it, or never
// answer at all. It speaks enough of org.freedesktop.Secret for libsecret: plain sessions,
// one collection with the "default" alias, items with attributes, search, secrets.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace support {

class FakeSecretService {
public:
    enum class PromptAnswer { accept, dismiss, never };
    struct Options {
        bool locked = false;         // the default collection starts locked
        bool no_collection = false;  // there is no collection (and so no default) yet
        PromptAnswer answer = PromptAnswer::accept;
        std::chrono::milliseconds answer_after{0};  // from the Prompt call to Completed
        bool serve = true;  // false: a bus where nobody owns the Secret Service's name
    };

    explicit FakeSecretService(Options options);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    bool running() const { return running_; }
    // DBUS_SESSION_BUS_ADDRESS of the private bus.
    const std::string& address() const { return address_; }

    int prompts_shown() const { return prompts_.load(); }
    bool locked() const;
    size_t item_count() const;

    // Internal: the bus's method calls, on the service's own thread.
    struct Item {
        std::string path;
        std::map<std::string, std::string> attributes;
        std::string secret;
        std::string label;
    };
    struct State {
        bool collection = true;
        bool locked = false;
        std::vector<Item> items;
        int next_object = 1;
    };

private:
    void serve();

    Options options_;
    TempDir dir_{"zorva-fake-keyring"};
    pid_t daemon_ = -1;
    std::string address_;
    bool running_ = false;
    std::atomic<int> prompts_{0};
    mutable std::mutex mutex_;
    State state_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;

    friend struct FakeSecretServiceCalls;
};

}  // namespace support
