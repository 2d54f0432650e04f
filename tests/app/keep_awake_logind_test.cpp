// The logind keep-awake backend against a fake login manager on a private message bus.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zorva/app/shell_commands.hpp"
#include "zorva/platform/keep_awake.hpp"

// Runs the logind keep-awake backend against a dbus-daemon started on a socket in a temporary
// folder, with a GLib service on its own thread playing the login manager. An Inhibit call makes a
// pipe: the write end goes to the client as its hold and the read end stays here, so dropping the
// hold shows up as a hangup. The tests take a hold, directly or through the app's command, see
// that it stays open, then drop it and wait for that hangup. Arguments and read ends pass from the
// service thread to the test thread under one mutex.
extern char** environ;

namespace {

// GDBus checks incoming calls against this signature, so on_call can unpack four strings without
// testing their types first.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

// A private bus with a login manager whose Inhibit hands out the write end of a pipe; the
// read end shows when the client lets go (end of file).
class FakeLogind {
public:
    explicit FakeLogind(bool serve_manager) {
        // The policy has to allow owning names, or the service could not claim
        // org.freedesktop.login1 on this bus.
        auto config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)" + (dir_ / "bus").string() + R"(</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/><allow receive_sender="*"/></policy></busconfig>)");
        // argv needs writable char pointers, hence named strings that live until the spawn. With
        // --nofork the daemon stays our direct child, so the stored pid is the one to signal and
        // reap.
        std::string program = "dbus-daemon", arg = "--config-file=" + config.string(), nofork = "--nofork";
        std::vector<char*> argv{program.data(), arg.data(), nofork.data(), nullptr};
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) return;
        // The socket file appears once the daemon is up; 400 tries of 5 ms give it about 2
        // seconds.
        for (int i = 0; i < 400 && !std::filesystem::exists(dir_ / "bus"); ++i) usleep(5000);
        address_ = "unix:path=" + (dir_ / "bus").string();
        if (serve_manager) start_service();
    }
    ~FakeLogind() {
        // A non-null loop means the service thread was started. The join comes before the unref
        // because the thread still uses the loop and its context until it returns.
        if (loop_) {
            g_main_loop_quit(loop_);
            thread_.join();
            g_main_loop_unref(loop_);
        }
        // The pid stays -1 if no daemon was started, and kill(-1) would signal every process this
        // user may signal.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        // The service thread has been joined by now, so no Inhibit call can still be adding to the
        // list.
        for (int fd : read_ends_) ::close(fd);
    }

    bool running() const { return daemon_ > 0 && std::filesystem::exists(dir_ / "bus"); }
    const std::string& address() const { return address_; }

    std::vector<std::string> last_arguments() {
        std::lock_guard lock(mutex_);
        return arguments_;
    }
    // Whether the client closed the hold it was given last.
    bool released(int timeout_ms) {
        int fd;
        {
            // Only the lookup is locked; polling under the mutex would block on_call for up to the
            // whole timeout.
            std::lock_guard lock(mutex_);
            if (read_ends_.empty()) return false;
            fd = read_ends_.back();
        }
        // Nothing is written to the pipe, so an event can only mean that the last write end was
        // closed. A timeout makes poll return 0, which reads as "still held".
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLHUP | POLLIN));
    }

private:
    void start_service() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex ready_mutex;
        std::condition_variable ready;
        bool up = false;
        thread_ = std::thread([&, this] {
            // GDBus delivers calls in the context that is the thread's default at registration, so
            // the push has to come before the object is registered.
            g_main_context_push_thread_default(context_);
            auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a client that finds the
            // name also finds the object.
            g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                nullptr);
            if (owned) g_variant_unref(owned);
            {
                std::lock_guard lock(ready_mutex);
                up = true;
                ready.notify_all();
            }
            g_main_loop_run(loop_);
            g_dbus_node_info_unref(node);
            g_object_unref(bus);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
        });
        std::unique_lock lock(ready_mutex);
        // The flag covers a notification sent before this wait begins. The thread captures these
        // locals by reference, so the function must not return before the flag is set.
        ready.wait(lock, [&] { return up; });
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeLogind*>(self_ptr);
        const char *what, *who, *why, *mode;
        // The & forms borrow pointers into the parameters: nothing to free, but the strings must
        // be copied before the call ends.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int fds[2];
        if (::pipe(fds) != 0) return;
        {
            // Recorded before the reply goes out, so a test whose acquire() has returned finds the
            // arguments and the read end in place.
            std::lock_guard lock(self->mutex_);
            self->arguments_ = {what, who, why, mode};
            self->read_ends_.push_back(fds[0]);
        }
        GUnixFDList* list = g_unix_fd_list_new();
        // The list keeps its own duplicate of the descriptor. Our copy is closed next, since a
        // write end left open here would hold back the hangup.
        gint index = g_unix_fd_list_append(list, fds[1], nullptr);
        ::close(fds[1]);
        // The "h" value is an index into the descriptor list, 0 here, not a descriptor number.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
    }

    // Declared first and so destroyed last: the folder with the socket outlives the daemon and the
    // service thread.
    support::TempDir dir_{"zorva-bus"};
    pid_t daemon_ = -1;
    std::string address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> arguments_;
    std::vector<int> read_ends_;
};

TEST(LogindKeepAwake, HoldsASleepInhibitorUntilReleased) {
    FakeLogind logind(true);
    if (!logind.running()) GTEST_SKIP() << "no dbus-daemon";
    auto backend = platform::make_logind_keep_awake(logind.address());
    auto hold = backend->acquire();
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(logind.last_arguments(),
              (std::vector<std::string>{"sleep", "Vorlan Zorva", "Agent work is running", "block"}));
    // Checking for no hangup costs the full 50 ms on a good run, while the 2000 ms below is just
    // an upper limit.
    EXPECT_FALSE(logind.released(50));
    hold.reset();
    EXPECT_TRUE(logind.released(2000));
}

TEST(LogindKeepAwake, TheCommandReleasesThroughItsThread) {
    FakeLogind logind(true);
    if (!logind.running()) GTEST_SKIP() << "no dbus-daemon";
    app::KeepAwakeState state(platform::make_logind_keep_awake(logind.address()));
    EXPECT_EQ(app::keep_awake_set("main", state, true), true);
    EXPECT_FALSE(logind.released(50));
    // The command returns the new state, and the hold may close a little later, so the next check
    // waits.
    EXPECT_EQ(app::keep_awake_set("main", state, false), false);
    EXPECT_TRUE(logind.released(2000));
}

TEST(LogindKeepAwake, NoLoginManagerMeansNoHold) {
    FakeLogind bus_only(false);
    if (!bus_only.running()) GTEST_SKIP() << "no dbus-daemon";
    // Two separate failures must both give null: a bus where nobody owns the login manager's name,
    // and an address with no socket behind it.
    EXPECT_EQ(platform::make_logind_keep_awake(bus_only.address())->acquire(), nullptr);
    EXPECT_EQ(platform::make_logind_keep_awake("unix:path=/nonexistent/bus")->acquire(), nullptr);
}

}  // namespace
