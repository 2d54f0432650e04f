/*
 * Keeps the machine from sleeping by taking an inhibitor lock from logind over D-Bus. acquire
 * connects, calls Inhibit and wraps the descriptor it gets back in a hold; destroying that hold
 * releases the lock. Each failure along the way yields a null hold, and the error's details are
 * dropped.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "zorva/platform/keep_awake.hpp"

namespace platform {
namespace {

constexpr int kCallTimeoutMs = 3000;

class InhibitorFd final : public KeepAwakeHold {
public:
    explicit InhibitorFd(int fd) : fd_(fd) {}
    // logind keeps the lock for as long as the descriptor is open, so closing it is the whole
    // release.
    ~InhibitorFd() override { ::close(fd_); }

private:
    int fd_;
};

class LogindKeepAwake final : public KeepAwakeBackend {
public:
    explicit LogindKeepAwake(std::string address) : address_(std::move(address)) {}

    std::unique_ptr<KeepAwakeHold> acquire() override {
        GError* error = nullptr;
        GDBusConnection* bus = connect(&error);
        if (!bus) {
            g_clear_error(&error);
            return nullptr;
        }
        GUnixFDList* fds = nullptr;
        // Blocks the calling thread until logind answers or kCallTimeoutMs passes.
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", "sleep", "Vorlan Zorva", "Agent work is running", "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
        std::unique_ptr<KeepAwakeHold> hold;
        if (reply && fds) {
            gint32 index = -1;
            // The reply carries an index into the descriptor list, not a descriptor: 0 means the
            // list's first entry.
            g_variant_get(reply, "(h)", &index);
            int fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate we own
            if (fd >= 0) hold = std::make_unique<InhibitorFd>(fd);
        }
        if (reply) g_variant_unref(reply);
        if (fds) g_object_unref(fds);
        g_clear_error(&error);
        // Drops only this reference to the connection; the lock hangs on the descriptor and
        // outlives it.
        g_object_unref(bus);
        return hold;
    }

private:
    GDBusConnection* connect(GError** error) {
        if (address_.empty()) return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
        // A connection opened by address must be told it is talking to a message bus, so that GIO
        // performs the Hello handshake g_bus_get_sync would otherwise cover.
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        return g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, error);
    }

    std::string address_;
};

}  // namespace

std::shared_ptr<KeepAwakeBackend> make_logind_keep_awake(std::string bus_address) {
    return std::make_shared<LogindKeepAwake>(std::move(bus_address));
}

}  // namespace platform
