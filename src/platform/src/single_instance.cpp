#include "zorva/platform/single_instance.hpp"

#include "zorva/base/files.hpp"
#include "zorva/base/secure.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr size_t kMaxHandOverBytes = 64 * 1024;
constexpr auto kHandOverPatience = std::chrono::seconds(3);
// How long a start waits for an instance that is ending to be gone: its grace for calls
// still in flight, then the end of what it started.
constexpr auto kEndingPatience = std::chrono::seconds(15);
// A start ends its links with an empty line and, once it has the answer, says so: the
// links are the instance's only from then on, so a start that gave up waiting (on an
// instance that was stopped, say) never has them acted on later.
constexpr std::string_view kAcknowledged = "ack\n";
constexpr std::string_view kEnding = "ending\n";

std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads until WANTED is done with what came (a line feed, the links' empty line), the peer
// stops writing, or LIMIT bytes, into one buffer reserved up front, so that a handed-over
// sign-in redirect leaves no copy in a grown string or on the stack; the caller wipes what
// it returns.
template <typename Done>
std::string read_until(int fd, size_t limit, Done wanted) {
    std::string data;
    data.reserve(limit + 4096);
    char buffer[4096];
    while (data.size() < limit && !wanted(std::string_view(data))) {
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - data.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    base::secure_zero(buffer, sizeof buffer);
    return data;
}

bool ends_the_links(std::string_view data) { return data.starts_with('\n') || data.find("\n\n") != std::string_view::npos; }
bool ends_a_line(std::string_view data) { return data.find('\n') != std::string_view::npos; }

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return base::fail(std::string("the instance socket path is too long"));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The folder must be ours and private: another user's folder (or a link to one) could
// hold a socket that impersonates the running instance.
base::Result<void> prepare_folder(const std::filesystem::path& folder) {
    (void)base::create_private_dirs(folder);  // what is there is checked below
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return base::fail(os_error("cannot use the instance folder"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return base::fail(std::string("the instance folder is not a private folder of this user"));
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return base::fail(os_error("cannot make the instance folder private"));
    return {};
}

class Listener final : public InstanceListener {
public:
    Listener(int lock_fd, int socket_fd, std::function<void(std::vector<std::string>)> on_links,
             std::function<bool()> taking_links, bool headless)
        : lock_fd_(lock_fd),
          socket_fd_(socket_fd),
          on_links_(std::move(on_links)),
          taking_links_(std::move(taking_links)),
          headless_(headless) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() override {
        ::shutdown(socket_fd_, SHUT_RDWR);  // wakes accept()
        thread_.join();
        ::close(socket_fd_);
        ::close(lock_fd_);
    }

private:
    void serve() {
        for (;;) {
            int peer = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (peer_is_us(peer)) take_links(peer);
            ::close(peer);
        }
    }

    void take_links(int peer) {
        set_timeout(peer, 2);
        std::string data = read_until(peer, kMaxHandOverBytes, ends_the_links);
        const bool marked = ends_the_links(data);
        std::vector<std::string> links;
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\n', start);
            if (end == std::string::npos) end = data.size();
            if (end == start) break;  // the empty line: the links end here
            links.push_back(data.substr(start, end - start));
            start = end + 1;
        }
        base::wipe(data);
        auto forget = [&links] {
            for (std::string& link : links) base::wipe(link);
        };
        // An instance that is ending takes nothing: the start waits for it to be gone.
        if (taking_links_ && !taking_links_()) {
            write_all(peer, kEnding);
            return forget();
        }
        // The launch that handed over says where its links went.
        if (!write_all(peer, headless_ ? "ok headless\n" : "ok window\n")) return forget();
        if (marked) {
            std::string heard = read_until(peer, kAcknowledged.size(), ends_a_line);
            const bool acknowledged = heard == kAcknowledged;
            base::wipe(heard);
            if (!acknowledged) return forget();
        }
        if (!links.empty()) on_links_(std::move(links));
    }

    int lock_fd_;
    int socket_fd_;
    std::function<void(std::vector<std::string>)> on_links_;
    std::function<bool()> taking_links_;
    bool headless_;
    std::thread thread_;
};

base::Result<InstanceClaim> become_primary(int lock_fd, const std::filesystem::path& socket_path,
                                           std::function<void(std::vector<std::string>)> on_links,
                                           std::function<bool()> taking_links, bool headless) {
    auto address = TRY(socket_address(socket_path));
    ::unlink(socket_path.c_str());  // a socket left by an instance that is gone
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(os_error("cannot make the instance socket"));
    mode_t old_mask = ::umask(077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        auto error = os_error("cannot listen on the instance socket");
        ::close(fd);
        return base::fail(error);
    }
    InstanceClaim claim;
    claim.role = InstanceRole::primary;
    claim.listener = std::make_unique<Listener>(lock_fd, fd, std::move(on_links), std::move(taking_links), headless);
    claim.endpoint = socket_path;
    return claim;
}

std::optional<HandedOver> try_hand_over(const sockaddr_un& address, const std::vector<std::string>& links) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<HandedOver> done;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && peer_is_us(fd)) {
        set_timeout(fd, 3);
        std::string message;
        for (const auto& link : links) {
            if (!link.empty() && link.find('\n') == std::string::npos) message += link + "\n";
        }
        message += "\n";
        if (write_all(fd, message)) {
            std::string answer = read_until(fd, 16, ends_a_line);
            if (answer == kEnding) done = HandedOver{false, true};
            else if (answer.starts_with("ok") && write_all(fd, kAcknowledged))
                done = HandedOver{answer.starts_with("ok headless")};
            base::wipe(answer);
        }
        base::wipe(message);
    }
    ::close(fd);
    return done;
}

// The primary holds the lock from before it listens: give it a moment to get there.
base::Result<HandedOver> hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& links) {
    auto address = TRY(socket_address(socket_path));
    auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto done = try_hand_over(address, links)) return *done;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return base::fail(std::string("another instance is running but does not answer"));
}

}  // namespace

base::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& links,
                                                  std::function<void(std::vector<std::string>)> on_links,
                                                  std::function<bool()> taking_links, bool headless) {
    TRY(prepare_folder(folder));
    auto socket_path = folder / "instance.sock";
    auto lock_path = folder / "instance.lock";
    // A running instance that is ending takes no hand-over: this start waits for it to be
    // gone and becomes the instance itself.
    const auto deadline = std::chrono::steady_clock::now() + kEndingPatience;
    for (bool waiting = false;; waiting = true) {
        int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0) return base::fail(os_error("cannot open the instance lock"));
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0)
            return become_primary(lock_fd, socket_path, std::move(on_links), std::move(taking_links), headless);
        const int error = errno;
        ::close(lock_fd);
        if (error != EWOULDBLOCK) return base::fail(fmt::format("cannot take the instance lock: {}", std::strerror(error)));
        if (std::chrono::steady_clock::now() >= deadline)
            return base::fail(std::string("another instance is ending and did not end in time"));
        if (waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        HandedOver peer = TRY(hand_over(socket_path, links));
        if (!peer.ending) return InstanceClaim{InstanceRole::handed_over, nullptr, {}, peer};
    }
}

base::Result<std::optional<HandedOver>> hand_over_to_running_instance(const std::filesystem::path& folder,
                                                                     const std::vector<std::string>& links) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<HandedOver>();
        return base::fail(os_error("cannot use the instance folder"));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return base::fail(std::string("the instance folder is not a private folder of this user"));
    int lock_fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd < 0) {
        if (errno == ENOENT) return std::optional<HandedOver>();
        return base::fail(os_error("cannot open the instance lock"));
    }
    // A lock nobody holds: no instance runs. The lock is given back at once.
    int locked = ::flock(lock_fd, LOCK_SH | LOCK_NB);
    int error = errno;
    ::close(lock_fd);
    if (locked == 0) return std::optional<HandedOver>();
    if (error != EWOULDBLOCK) return base::fail(fmt::format("cannot look at the instance lock: {}", std::strerror(error)));
    HandedOver peer = TRY(hand_over(folder / "instance.sock", links));
    if (peer.ending) return std::optional<HandedOver>();  // it took nothing: as if none ran
    return std::optional<HandedOver>(peer);
}

base::Result<HandedOver> hand_over_to_endpoint(const std::filesystem::path& endpoint,
                                               const std::vector<std::string>& links) {
    return hand_over(endpoint, links);
}

}  // namespace platform
