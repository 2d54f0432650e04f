#pragma once
// The daemons the application has ensured, one entry a project, and the WebSocket
// connections it proxies to them.
//
// `TirzoDaemons` has two tables, each behind its own lock, and no operation holds both: an
// entry's lock is never held across the network or while a connection's queue is waited on.
// An entry owns the application's registration in the daemon's clients folder: an empty
// file, written again by a heartbeat every period (60 s), deleted when the entry goes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/validators.hpp"

namespace tirzo_daemon {

using base::CommandError;

// ---- A connection's queue ------------------------------------------------------------------

// One item the page hands a proxied connection.
struct TirzoProxyCommand {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::string data;        // text or bytes
    std::uint16_t code = 0;  // close
    std::string reason;      // close
};

namespace detail {
struct ProxyQueueState;
}
class ProxyQueueReceiver;

// What a connection's queue may hold of text and bytes not yet taken by its proxy (each
// item counts its text or bytes, its reason and 64 bytes).
inline constexpr std::size_t kProxyQueueBytes = std::size_t{16} << 20;

// A sending end. Copies share the queue; the queue ends once every sending end is gone.
class ProxyQueueSender {
public:
    ProxyQueueSender(const ProxyQueueSender& other);
    ProxyQueueSender& operator=(const ProxyQueueSender& other);
    ProxyQueueSender(ProxyQueueSender&& other) noexcept;
    ProxyQueueSender& operator=(ProxyQueueSender&& other) noexcept;
    ~ProxyQueueSender();
    // False (and the item is dropped) when the receiving end is gone, or when the queue is
    // full: a text or binary item that would take a queue that is not empty past
    // kProxyQueueBytes overflows it (see ProxyQueueReceiver::overflowed), and from then on
    // every item is refused. A close is never refused for room.
    bool send(TirzoProxyCommand item) const;

private:
    friend std::pair<ProxyQueueSender, ProxyQueueReceiver> make_proxy_queue();
    explicit ProxyQueueSender(std::shared_ptr<detail::ProxyQueueState> state);
    void release();
    std::shared_ptr<detail::ProxyQueueState> state_;
};

// The receiving end, held by the connection's proxy. Destroying it closes the queue: items
// still in it are discarded and later sends fail.
class ProxyQueueReceiver {
public:
    ProxyQueueReceiver(ProxyQueueReceiver&& other) noexcept = default;
    ProxyQueueReceiver& operator=(ProxyQueueReceiver&& other) noexcept;
    ~ProxyQueueReceiver();

    // The next item; nothing when none waits (see ended()).
    [[nodiscard]] std::optional<TirzoProxyCommand> try_receive();
    // No sending end is left and nothing waits.
    [[nodiscard]] bool ended() const;
    // An item waits, the queue has ended or it overflowed.
    [[nodiscard]] bool ready() const;
    // Returns once ready(); takes nothing, so cancelling it loses no item.
    [[nodiscard]] boost::asio::awaitable<void> wait_ready();
    // A close waits in the queue (behind whatever came before it), no sending end is left,
    // or the queue overflowed: the connection is to end once the items before that are out.
    [[nodiscard]] bool closing() const;
    // Returns once closing().
    [[nodiscard]] boost::asio::awaitable<void> wait_closing();
    // A sender found the queue full; what it still holds is not to be sent.
    [[nodiscard]] bool overflowed() const;

private:
    friend std::pair<ProxyQueueSender, ProxyQueueReceiver> make_proxy_queue();
    explicit ProxyQueueReceiver(std::shared_ptr<detail::ProxyQueueState> state);
    void close();
    std::shared_ptr<detail::ProxyQueueState> state_;
};

// A first-in first-out queue bounded by kProxyQueueBytes: any number of senders, one
// receiver.
[[nodiscard]] std::pair<ProxyQueueSender, ProxyQueueReceiver> make_proxy_queue();

// ---- Entries -------------------------------------------------------------------------------

namespace detail {
struct Heartbeat;
}

// The application's registration file in a daemon's clients folder and its heartbeat.
// Destroying it stops the heartbeat (no write follows), then deletes the file (a failure,
// a file already gone included, is ignored).
class DaemonRegistration {
public:
    ~DaemonRegistration();
    DaemonRegistration(const DaemonRegistration&) = delete;
    DaemonRegistration& operator=(const DaemonRegistration&) = delete;

    [[nodiscard]] const std::filesystem::path& file_path() const { return file_path_; }

private:
    friend base::Result<std::unique_ptr<DaemonRegistration>, CommandError> register_with_daemon(
        const std::filesystem::path&, boost::asio::any_io_executor, std::chrono::milliseconds);
    DaemonRegistration(std::filesystem::path file_path, std::shared_ptr<detail::Heartbeat> heartbeat);
    std::filesystem::path file_path_;
    std::shared_ptr<detail::Heartbeat> heartbeat_;
};

inline constexpr std::chrono::milliseconds kHeartbeatPeriod = std::chrono::seconds(60);

// Makes CLIENTS_DIR (every missing folder 0700) and in it the empty file
// "desktop-<pid>-<32 hex digits>" (0600, never through a link), then starts the heartbeat
// on EXECUTOR: every PERIOD, a fresh timer each cycle, the folder and the empty file are
// made again. The one failure is start_failed; nothing made so far is removed.
[[nodiscard]] base::Result<std::unique_ptr<DaemonRegistration>, CommandError> register_with_daemon(
    const std::filesystem::path& clients_dir, boost::asio::any_io_executor executor,
    std::chrono::milliseconds period = kHeartbeatPeriod);

struct DaemonEntry {
    // Declared first, destroyed last: the password is wiped before the file goes.
    std::unique_ptr<DaemonRegistration> registration;
    std::filesystem::path clientsDir;
    base::SecureString password;
    std::string listen;
    std::filesystem::path projectPath;  // as the ensure command resolved it
};

// A proxied connection: its project and the sending end of its queue.
struct ProxiedConnection {
    std::string projectKey;
    ProxyQueueSender sender;
};

struct TirzoDaemons {
    std::mutex daemons_mutex;
    std::unordered_map<std::string, DaemonEntry> daemons;  // by project key

    std::mutex connections_mutex;
    std::unordered_map<std::string, ProxiedConnection> connections;  // by "pc_…" id

    // How often registrations are written again (shorter in tests).
    std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
};

// ---- Lookups -------------------------------------------------------------------------------

[[nodiscard]] CommandError project_not_open_error();

// The entry's project folder, or not_found.
[[nodiscard]] base::Result<std::filesystem::path, CommandError> daemon_project_path(TirzoDaemons& daemons,
                                                                                    std::string_view project_key);
// The daemon's home: the clients folder's parent joined with "home", when the clients
// folder's last component is exactly "clients".
[[nodiscard]] std::optional<std::filesystem::path> daemon_home_dir(TirzoDaemons& daemons, std::string_view project_key);
[[nodiscard]] std::optional<std::filesystem::path> home_dir_of_clients(const std::filesystem::path& clients_dir);

struct DaemonEndpoint {
    std::string url;  // "ws://" canonical address "/ws"
    base::SecureString password;
};
// The entry's WebSocket address and a copy of its password, when its listen address is a
// usable loopback one.
[[nodiscard]] std::optional<DaemonEndpoint> daemon_endpoint(TirzoDaemons& daemons, std::string_view project_key);

// Puts Close 1001 REASON on the queue of every connection of the project and removes them.
void close_daemon_connections(TirzoDaemons& daemons, std::string_view project_key, std::string_view reason);

// Two paths name the same folder when their components are equal, byte for byte: repeated
// and trailing separators and "." components do not count, letter case does.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tirzo_daemon
