/*
 * Carries provisioning events from any number of senders to a receiver through one mutex-guarded
 * queue. The queue counts its live senders, so the receiver can tell a quiet stream from a
 * finished one: it is over once the count is zero and the events are drained. Closing the receiver
 * drops what is queued and makes later sends return false.
 */
#include "quenox/worktree-ops/progress.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "quenox/worktree-ops/options.hpp"

namespace quenox {

struct detail::ProgressQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ProvisionEvent> events;
    size_t senders = 0;
    bool closed = false;

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        {
            std::lock_guard lock(mutex);
            --senders;
        }
        // Wakes a waiting recv, which would otherwise sleep out its timeout after the last sender
        // is gone.
        ready.notify_all();
    }
};

const char* ProvisionEvent::name() const {
    // Indexed by the variant's alternative, so the order must match the one in ProvisionEvent:
    // index 2 gives "IncludeCopied".
    static constexpr const char* kNames[] = {"FreshenStarted", "FreshenFinished", "IncludeCopied", "IncludeSkipped",
                                             "SetupSkipped",   "SetupStarted",    "SetupOutput",   "SetupFinished"};
    return kNames[value.index()];
}

const char* setup_policy_name(SetupPolicy policy) {
    switch (policy) {
        case SetupPolicy::Always: return "Always";
        case SetupPolicy::Never: return "Never";
        case SetupPolicy::Auto: return "Auto";
    }
    return "Auto";
}

ProgressSender::ProgressSender(std::shared_ptr<detail::ProgressQueue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
}
ProgressSender::ProgressSender(const ProgressSender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
}
// The count stays as it is: the source is left null, and its destructor then drops nothing.
ProgressSender::ProgressSender(ProgressSender&& other) noexcept : queue_(std::move(other.queue_)) {}
ProgressSender& ProgressSender::operator=(ProgressSender other) noexcept {
    // The old queue leaves with the parameter, whose destructor drops that sender.
    std::swap(queue_, other.queue_);
    return *this;
}
ProgressSender::~ProgressSender() {
    if (queue_) queue_->drop_sender();
}

bool ProgressSender::send(ProvisionEvent event) const {
    if (!queue_) return false;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return false;
        queue_->events.push_back(std::move(event));
    }
    queue_->ready.notify_one();
    return true;
}

ProgressReceiver::~ProgressReceiver() { close(); }

void ProgressReceiver::close() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->events.clear();
}

// Nothing comes back both on a timeout and at the end of the stream; finished() tells them apart.
// Two events queued with no senders left are still delivered by two calls.
std::optional<ProvisionEvent> ProgressReceiver::recv(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(lock, timeout, [&] { return !queue_->events.empty() || queue_->senders == 0; });
    if (queue_->events.empty()) return std::nullopt;
    ProvisionEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

std::optional<ProvisionEvent> ProgressReceiver::try_recv() { return recv(std::chrono::milliseconds(0)); }

bool ProgressReceiver::finished() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->events.empty() && queue_->senders == 0;
}

std::pair<ProgressSender, ProgressReceiver> progress_channel() {
    auto queue = std::make_shared<detail::ProgressQueue>();
    // The sender is counted right here, so finished() does not report true before the first event.
    return {ProgressSender(queue), ProgressReceiver(queue)};
}

}  // namespace quenox
