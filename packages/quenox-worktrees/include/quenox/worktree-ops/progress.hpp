#pragma once
// Progress events of provisioning, and the unbounded queue that carries them. Sending never
// waits; once the receiver is gone every event is dropped and the sender carries on.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quenox/worktree-ops/include_copy.hpp"
#include "quenox/worktree-ops/setup_outcome.hpp"

namespace quenox {

struct ProvisionEvent {
    struct FreshenStarted { std::string branch; bool operator==(const FreshenStarted&) const = default; };
    struct FreshenFinished { std::string text; bool operator==(const FreshenFinished&) const = default; };
    struct IncludeCopied { std::filesystem::path path; bool operator==(const IncludeCopied&) const = default; };
    struct IncludeSkipped { IncludeSkip skip; bool operator==(const IncludeSkipped&) const = default; };
    struct SetupSkipped { std::string reason; bool operator==(const SetupSkipped&) const = default; };
    struct SetupStarted { std::string script; bool operator==(const SetupStarted&) const = default; };
    struct SetupOutput { std::string line; bool operator==(const SetupOutput&) const = default; };
    struct SetupFinished { SetupOutcome outcome; bool operator==(const SetupFinished&) const = default; };

    using Value = std::variant<FreshenStarted, FreshenFinished, IncludeCopied, IncludeSkipped, SetupSkipped,
                               SetupStarted, SetupOutput, SetupFinished>;
    Value value;

    // The variant's name, for logs and tests.
    [[nodiscard]] const char* name() const;
    bool operator==(const ProvisionEvent&) const = default;
};

namespace detail {
struct ProgressQueue;
}

class ProgressSender {
public:
    ProgressSender(const ProgressSender& other);
    ProgressSender(ProgressSender&& other) noexcept;
    ProgressSender& operator=(ProgressSender other) noexcept;
    ~ProgressSender();

    // Queues the event; false (and the event dropped) when the receiver is gone.
    bool send(ProvisionEvent event) const;

private:
    friend std::pair<ProgressSender, class ProgressReceiver> progress_channel();
    explicit ProgressSender(std::shared_ptr<detail::ProgressQueue> queue);
    std::shared_ptr<detail::ProgressQueue> queue_;
};

class ProgressReceiver {
public:
    ProgressReceiver(ProgressReceiver&&) noexcept = default;
    ProgressReceiver& operator=(ProgressReceiver&&) noexcept = default;
    ~ProgressReceiver();

    // The next event; waits up to TIMEOUT. Nothing when the wait ran out, or when the queue
    // is empty and every sender is gone.
    [[nodiscard]] std::optional<ProvisionEvent> recv(std::chrono::milliseconds timeout);
    [[nodiscard]] std::optional<ProvisionEvent> try_recv();
    // True once every sender is gone and nothing is queued.
    [[nodiscard]] bool finished() const;
    // Stops accepting events; later sends are dropped.
    void close();

private:
    friend std::pair<ProgressSender, ProgressReceiver> progress_channel();
    explicit ProgressReceiver(std::shared_ptr<detail::ProgressQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<detail::ProgressQueue> queue_;
};

[[nodiscard]] std::pair<ProgressSender, ProgressReceiver> progress_channel();

// Sends when a sender is present; the usual way provisioning reports.
inline void send_progress(const std::optional<ProgressSender>& sender, ProvisionEvent event) {
    if (sender) sender->send(std::move(event));
}

}  // namespace quenox
