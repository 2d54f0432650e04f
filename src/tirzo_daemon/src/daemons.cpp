/*
 * Keeps the shared state behind the daemon commands: the queue that carries frames to a proxied
 * connection, the file that registers the app with a daemon, and lookups in the maps of daemons
 * and connections. Queue senders and the one receiver share a state under a mutex, and a wakeup
 * tells the receiver when items, an overflow or the end arrive. A registration writes its file at
 * once and a heartbeat coroutine rewrites it until the DaemonRegistration is destroyed. The
 * lookups hold a map's lock briefly and return copies, so callers work on without it.
 */
#include "zorva/tirzo_daemon/daemons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wakeup.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/tirzo_daemon/endpoint.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace tirzo_daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- Queue ---------------------------------------------------------------------------------

namespace detail {
// The mutex guards the counters, flags and items. bytes and closes must change together with
// items, since the receiver decides from them without walking the queue.
struct ProxyQueueState {
    std::mutex mutex;
    std::deque<TirzoProxyCommand> items;
    std::size_t bytes = 0;   // what the items count against kProxyQueueBytes
    std::size_t closes = 0;  // close items among them
    std::size_t senders = 0;
    bool receiver_open = true;
    bool overflowed = false;
    Wakeup wakeup;

    // The fixed 64 makes empty frames count too, so they can't pile up without limit. A frame with
    // 10 bytes of data and no reason costs 74.
    static std::size_t cost(const TirzoProxyCommand& item) { return item.data.size() + item.reason.size() + 64; }
};
}  // namespace detail

ProxyQueueSender::ProxyQueueSender(std::shared_ptr<detail::ProxyQueueState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// A copy counts as one more sender. A move takes over the other's place and leaves the count
// alone.
ProxyQueueSender::ProxyQueueSender(const ProxyQueueSender& other) : ProxyQueueSender(other.state_) {}

ProxyQueueSender& ProxyQueueSender::operator=(const ProxyQueueSender& other) {
    // Makes the new copy first and then moves it in, so when both share a queue its sender count
    // doesn't drop to zero on the way and signal a false end.
    if (this != &other) *this = ProxyQueueSender(other);
    return *this;
}

ProxyQueueSender::ProxyQueueSender(ProxyQueueSender&& other) noexcept : state_(std::move(other.state_)) {}

ProxyQueueSender& ProxyQueueSender::operator=(ProxyQueueSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProxyQueueSender::~ProxyQueueSender() { release(); }

void ProxyQueueSender::release() {
    // Emptying state_ first makes a second release do nothing, which the destructor relies on
    // after a move.
    auto state = std::move(state_);
    if (!state) return;
    bool last = false;
    {
        std::lock_guard lock(state->mutex);
        last = --state->senders == 0;
    }
    if (last) state->wakeup.notify();  // the end of the queue is news to the receiver
}

// Returns whether the item was queued. An overflow is final: the flag isn't cleared, so later
// items, closes included, are refused, while those already queued can still be received.
bool ProxyQueueSender::send(TirzoProxyCommand item) const {
    if (!state_) return false;
    bool queued = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_open || state_->overflowed) return false;
        const std::size_t cost = detail::ProxyQueueState::cost(item);
        const bool close = item.kind == TirzoProxyCommand::Kind::close;
        // A close is let in over the limit, so a full queue can still be ended. An item larger
        // than the whole limit is accepted when the queue is empty, since otherwise it could never
        // be sent.
        if (!close && state_->bytes > 0 && state_->bytes + cost > kProxyQueueBytes) {
            state_->overflowed = true;
        } else {
            state_->bytes += cost;
            if (close) ++state_->closes;
            state_->items.push_back(std::move(item));
            queued = true;
        }
    }
    // Sent after an overflow as well, because a waiting receiver has to learn of it.
    state_->wakeup.notify();
    return queued;
}

ProxyQueueReceiver::ProxyQueueReceiver(std::shared_ptr<detail::ProxyQueueState> state) : state_(std::move(state)) {}

ProxyQueueReceiver& ProxyQueueReceiver::operator=(ProxyQueueReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProxyQueueReceiver::~ProxyQueueReceiver() { close(); }

void ProxyQueueReceiver::close() {
    auto state = std::move(state_);
    if (!state) return;
    // Declared before the lock, so the dropped items are freed after the mutex is released.
    std::deque<TirzoProxyCommand> discarded;
    std::lock_guard lock(state->mutex);
    state->receiver_open = false;
    discarded.swap(state->items);
}

std::optional<TirzoProxyCommand> ProxyQueueReceiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    TirzoProxyCommand item = std::move(state_->items.front());
    state_->items.pop_front();
    // Computed from the moved item, which has the sizes it was queued with: a frame that added 74
    // takes 74 off again.
    state_->bytes -= detail::ProxyQueueState::cost(item);
    if (item.kind == TirzoProxyCommand::Kind::close) --state_->closes;
    return item;
}

bool ProxyQueueReceiver::ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
}

// True means there is something to act on, not that try_receive will return an item: after an
// overflow or the last sender's end the queue may be empty.
bool ProxyQueueReceiver::ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0 || state_->overflowed;
}

asio::awaitable<void> ProxyQueueReceiver::wait_ready() {
    // Its own reference keeps the wakeup alive if the receiver is closed during the wait. The
    // condition is checked again after every wake-up, since one may come for another reason.
    auto state = state_;
    while (!ready()) co_await state->wakeup.wait();
}

// Unlike ready, ignores plain frames and turns true as soon as a close is anywhere in the queue,
// even behind frames not yet received. The receiver can so stop waiting on something else before
// it has worked through them.
bool ProxyQueueReceiver::closing() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closes > 0 || state_->senders == 0 || state_->overflowed;
}

asio::awaitable<void> ProxyQueueReceiver::wait_closing() {
    auto state = state_;
    while (!closing()) co_await state->wakeup.wait();
}

bool ProxyQueueReceiver::overflowed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->overflowed;
}

std::pair<ProxyQueueSender, ProxyQueueReceiver> make_proxy_queue() {
    auto state = std::make_shared<detail::ProxyQueueState>();
    return {ProxyQueueSender(state), ProxyQueueReceiver(state)};
}

// ---- Registration --------------------------------------------------------------------------

namespace detail {
// Shared by the DaemonRegistration and the coroutine, because the coroutine may end a little after
// the registration is gone.
struct Heartbeat {
    std::mutex mutex;  // held for a whole refresh, so that no write follows a stop
    bool stopped = false;
    Wakeup wakeup;
};
}  // namespace detail

namespace {

CommandError registration_failed() {
    return base::command_error("start_failed", "The app couldn't register with the project's agent runtime.");
}

// Creates or truncates FILE as an empty regular file, never through a link.
bool write_empty_file(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps it
    // from hanging on a named pipe without a reader. Other kinds of file that do open are turned
    // away by the S_ISREG check.
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the folder each time, so a folder deleted between two beats comes back with the next
// one.
bool refresh(const fs::path& clients_dir, const fs::path& file) {
    if (!base::create_private_dirs(clients_dir)) return false;
    return write_empty_file(file);
}

// The arguments are taken by value because the coroutine runs on after register_with_daemon has
// returned.
asio::awaitable<void> registration_heartbeat(std::shared_ptr<detail::Heartbeat> heartbeat, fs::path clients_dir,
                                             fs::path file, std::chrono::milliseconds period) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || heartbeat->wakeup.wait());
        std::lock_guard lock(heartbeat->mutex);
        if (heartbeat->stopped) co_return;
        // Woken early without a stop: with a period of 30 seconds and a wake-up after 10, nothing
        // is written and a new full period begins.
        if (timer.expiry() > std::chrono::steady_clock::now()) continue;  // a stale wake-up
        (void)refresh(clients_dir, file);  // failures are retried next cycle
    }
}

}  // namespace

base::Result<std::unique_ptr<DaemonRegistration>, CommandError> register_with_daemon(
    const fs::path& clients_dir, asio::any_io_executor executor, std::chrono::milliseconds period) {
    // For process 4242 the name starts with "desktop-4242-", followed by a generated part that
    // tells several registrations of one process apart.
    fs::path file = clients_dir / new_prefixed_id("desktop-" + std::to_string(::getpid()) + "-");
    // The first write happens here and not in the heartbeat, so the caller learns of a failure and
    // the file exists once this returns.
    if (!refresh(clients_dir, file)) return base::fail(registration_failed());
    auto heartbeat = std::make_shared<detail::Heartbeat>();
    // The heartbeat races its timer against the stop, so it runs on a strand of its own (see
    // zorva/base/own_strand.hpp).
    asio::co_spawn(asio::make_strand(executor), registration_heartbeat(heartbeat, clients_dir, file, period),
                   asio::detached);
    return std::unique_ptr<DaemonRegistration>(new DaemonRegistration(std::move(file), std::move(heartbeat)));
}

DaemonRegistration::DaemonRegistration(fs::path file_path, std::shared_ptr<detail::Heartbeat> heartbeat)
    : file_path_(std::move(file_path)), heartbeat_(std::move(heartbeat)) {}

// The order matters: stopped is set first, so no later refresh can create the file again after the
// unlink. It waits for a refresh in progress but not for the coroutine to finish.
DaemonRegistration::~DaemonRegistration() {
    {
        std::lock_guard lock(heartbeat_->mutex);  // waits out a refresh under way
        heartbeat_->stopped = true;
    }
    heartbeat_->wakeup.notify();
    (void)::unlink(file_path_.c_str());
}

// ---- Lookups -------------------------------------------------------------------------------

namespace {

// The components of P as std::filesystem::path iterates them, without the empty and "."
// ones a repeated or trailing separator or a "." leaves.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        out.push_back(text);
    }
    return out;
}

}  // namespace

// Compares text and doesn't touch the disk: "/a//b/." equals "/a/b", but links and ".." aren't
// resolved, so two names of one folder can differ.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

CommandError project_not_open_error() {
    return base::command_error("not_found", "That project isn't open in Vorlan on this machine.");
}

base::Result<fs::path, CommandError> daemon_project_path(TirzoDaemons& daemons, std::string_view project_key) {
    std::lock_guard lock(daemons.daemons_mutex);
    auto it = daemons.daemons.find(std::string(project_key));
    if (it == daemons.daemons.end()) return base::fail(project_not_open_error());
    return it->second.projectPath;
}

// Gives the "home" folder next to a "clients" folder: "/x/p/clients/" becomes "/x/p/home". A path
// that ends in another name gives nothing.
std::optional<fs::path> home_dir_of_clients(const fs::path& clients_dir) {
    auto parts = components(clients_dir);
    if (parts.empty() || parts.back() != "clients") return std::nullopt;
    parts.pop_back();
    if (parts.empty()) return std::nullopt;  // a bare "clients" has no parent to stand in
    fs::path parent;
    for (const auto& part : parts) parent /= part;
    return parent / "home";
}

std::optional<fs::path> daemon_home_dir(TirzoDaemons& daemons, std::string_view project_key) {
    std::lock_guard lock(daemons.daemons_mutex);
    auto it = daemons.daemons.find(std::string(project_key));
    if (it == daemons.daemons.end()) return std::nullopt;
    return home_dir_of_clients(it->second.clientsDir);
}

std::optional<DaemonEndpoint> daemon_endpoint(TirzoDaemons& daemons, std::string_view project_key) {
    std::lock_guard lock(daemons.daemons_mutex);
    auto it = daemons.daemons.find(std::string(project_key));
    if (it == daemons.daemons.end()) return std::nullopt;
    auto endpoint = parse_loopback_listen(it->second.listen);
    if (!endpoint) return std::nullopt;
    // The password is cloned, so the caller's copy stays valid when the entry is replaced or
    // erased.
    return DaemonEndpoint{.url = endpoint->websocket_url(), .password = it->second.password.clone()};
}

// Queues a close for each connection of the project and takes it out of the map, so later sends to
// its id are rejected. Code 1001 is WebSocket's "going away". Frames queued earlier stay ahead of
// the close.
void close_daemon_connections(TirzoDaemons& daemons, std::string_view project_key, std::string_view reason) {
    std::vector<ProxiedConnection> closed;  // released after the lock
    {
        std::lock_guard lock(daemons.connections_mutex);
        for (auto it = daemons.connections.begin(); it != daemons.connections.end();) {
            if (it->second.projectKey != project_key) {
                ++it;
                continue;
            }
            (void)it->second.sender.send(
                {.kind = TirzoProxyCommand::Kind::close, .code = 1001, .reason = std::string(reason)});
            closed.push_back(std::move(it->second));
            it = daemons.connections.erase(it);
        }
    }
}

}  // namespace tirzo_daemon
