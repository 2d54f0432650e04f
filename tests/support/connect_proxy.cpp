#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace support {
namespace {

constexpr std::size_t kMaxHead = 8192;

// send() may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct ConnectProxy::Impl {
    int listener = -1;
    int wake[2] = {-1, -1};  // written once at shutdown: every poll below also watches it
    unsigned short port = 0;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::list<std::thread> workers;
    std::vector<std::string> tunnels;
    std::vector<std::string> refused;
    std::optional<unsigned short> redirect;

    // Reads the request head (up to the blank line), or nothing when the peer or we stop.
    std::optional<std::string> read_head(int fd) {
        std::string head;
        char c;
        // Reads one byte at a time so that nothing after the blank line is taken: whatever the
        // client sends early stays in the socket for pump().
        while (head.size() < kMaxHead && !head.ends_with("\r\n\r\n")) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
            if (fds[1].revents) return std::nullopt;
            ssize_t n = ::recv(fd, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            head.push_back(c);
        }
        // The loop also ends at kMaxHead; a head that has not finished within 8192 bytes is
        // dropped without an answer.
        if (!head.ends_with("\r\n\r\n")) return std::nullopt;
        return head;
    }

    // Copies both ways until both sides are done (each end's close half-closes the other).
    void pump(int a, int b) {
        bool open_a = true, open_b = true;
        char buffer[16384];
        while (open_a || open_b) {
            // poll() skips a negative descriptor and gives it no events, so a direction that has
            // ended neither wakes the loop again nor is read.
            pollfd fds[3] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents) return;
            for (int side = 0; side < 2; ++side) {
                if (!fds[side].revents) continue;
                int from = side == 0 ? a : b, to = side == 0 ? b : a;
                ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                // End of stream, a read error or a failed send ends this direction only. The
                // shutdown passes the end on, while the opposite direction may still carry bytes.
                if (n <= 0 || !send_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
                    ::shutdown(to, SHUT_WR);
                    (side == 0 ? open_a : open_b) = false;
                }
            }
        }
    }

    void serve(int client) {
        auto head = read_head(client);
        if (!head) return;
        std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
        if (!line.starts_with("CONNECT ")) {
            {
                std::lock_guard lock(mutex);
                refused.emplace_back(line);
            }
            (void)send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string_view authority = line.substr(8, line.find(' ', 8) - 8);
        std::optional<unsigned short> target;
        {
            std::lock_guard lock(mutex);
            // Logged before the port is judged, so a CONNECT answered with 403 or 502 is listed
            // too.
            tunnels.emplace_back(authority);
            target = redirect;
        }
        if (!target && authority.starts_with("127.0.0.1:")) {
            unsigned short asked = 0;
            std::string_view digits = authority.substr(10);
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), asked);
            if (error == std::errc() && end == digits.data() + digits.size()) target = asked;
        }
        if (!target) {
            (void)send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        int upstream = connect_loopback(*target);
        if (upstream < 0) {
            (void)send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // In two pieces, with headers a client must not take for the server's.
        bool sent = send_all(client, "HTTP/1.1 200 Connection established\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sent = sent && send_all(client, "Proxy-Agent: zorva-test-proxy/1.0\r\nVia: 1.1 zorva-test-proxy\r\n"
                                        "Content-Type: text/plain\r\n\r\n");
        if (sent) pump(client, upstream);
        ::close(upstream);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex);
            // The lambda owns the client descriptor and closes it whichever way serve() returns. A
            // finished worker stays in the list until the destructor joins it.
            workers.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("proxy: pipe");
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address leaves port 0, which lets the system choose a free port; getsockname()
    // then reads it back.
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
    impl_->port = ntohs(address.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    char stop = 1;
    (void)!::write(impl_->wake[1], &stop, 1);
    // The acceptor goes first because it alone adds workers. The list is then walked without the
    // mutex, which a worker may still need in serve(), and the descriptors are closed once no
    // thread polls them.
    impl_->acceptor.join();
    for (auto& worker : impl_->workers) worker.join();  // the acceptor adds no more
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
unsigned short ConnectProxy::port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::tunnels() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

std::vector<std::string> ConnectProxy::refused() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

// An empty value goes back to the port asked for. serve() reads the setting once per CONNECT, so
// open tunnels stay where they are.
void ConnectProxy::redirect_tunnels_to(std::optional<unsigned short> port) {
    std::lock_guard lock(impl_->mutex);
    impl_->redirect = port;
}

}  // namespace support
