// The daemons' entries: the lookups, the registration file and its heartbeat, and the
// closing of a project's connections.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tirzo_daemon::DaemonEntry;
using tirzo_daemon::TirzoDaemons;
using tirzo_daemon::TirzoProxyCommand;

// Assigning under the key replaces an earlier entry, so a test can call this in a loop and hold
// just the latest case. The password and project path come from the key: "pd_1" gives "pw-pd_1"
// and "/p/pd_1". No registration is set, so these entries own no file on disk.
void add_entry(TirzoDaemons& daemons, const std::string& key, std::string listen, fs::path clients) {
    std::lock_guard lock(daemons.daemons_mutex);
    daemons.daemons[key] = DaemonEntry{.clientsDir = std::move(clients),
                                       .password = base::SecureString(std::string_view("pw-" + key)),
                                       .listen = std::move(listen),
                                       .projectPath = "/p/" + key};
}

TEST(Lookups, DaemonHomeIsBesideAClientsFolderOnly) {
    struct Case {
        const char* clients;
        const char* home;  // nullptr: none
    };
    // The last component must be exactly "clients": a different letter case, a longer name or the
    // bare root gives none. A trailing slash, a doubled slash or a final "." doesn't count as a
    // component. The 0xff byte, which is not valid UTF-8, must come through unchanged.
    const Case cases[] = {
        {"/x/clients", "/x/home"},   {"/x/clients/", "/x/home"},  {"/x//clients", "/x/home"},
        {"/clients", "/home"},       {"/x/Clients", nullptr},     {"/x/clients2", nullptr},
        {"/", nullptr},              {"/x/clients/.", "/x/home"}, {"/-x/\xff/clients", "/-x/\xff/home"},
    };
    TirzoDaemons daemons;
    for (const auto& c : cases) {
        add_entry(daemons, "pd_1", "127.0.0.1:4100", c.clients);
        auto home = tirzo_daemon::daemon_home_dir(daemons, "pd_1");
        if (c.home) {
            ASSERT_TRUE(home) << c.clients;
            // Comparing the native text is stricter than comparing paths: "/x//home" would equal
            // "/x/home" as a path but fails here.
            EXPECT_EQ(home->native(), c.home) << c.clients;
        } else {
            EXPECT_FALSE(home) << c.clients;
        }
    }
    // An unknown key and a key in the wrong letter case both find nothing, so keys match exactly.
    EXPECT_FALSE(tirzo_daemon::daemon_home_dir(daemons, "pd_2"));
    EXPECT_FALSE(tirzo_daemon::daemon_home_dir(daemons, "PD_1"));
    EXPECT_EQ(tirzo_daemon::daemon_project_path(daemons, "pd_1").value(), "/p/pd_1");
    EXPECT_EQ(tirzo_daemon::daemon_project_path(daemons, "pd_2").error(),
              base::command_error("not_found", "That project isn't open in Vorlan on this machine."));
}

TEST(Lookups, DaemonEndpointOnlyForLoopbackListenAddresses) {
    struct Case {
        const char* listen;
        const char* url;
    };
    const Case cases[] = {
        {"127.0.0.5:4100", "ws://127.0.0.5:4100/ws"}, {"[::1]:4100", "ws://[::1]:4100/ws"},
        {"localhost:4100", nullptr},                  {"10.0.0.2:4100", nullptr},
        {"127.0.0.1:0", nullptr},                     {"[::ffff:127.0.0.1]:4100", nullptr},
        {"0.0.0.0:4100", nullptr},
    };
    TirzoDaemons daemons;
    for (const auto& c : cases) {
        add_entry(daemons, "pd_1", c.listen, "/x/clients");
        auto endpoint = tirzo_daemon::daemon_endpoint(daemons, "pd_1");
        if (!c.url) {
            EXPECT_FALSE(endpoint) << c.listen;
            continue;
        }
        ASSERT_TRUE(endpoint) << c.listen;
        EXPECT_EQ(endpoint->url, c.url);
        EXPECT_EQ(endpoint->password.view(), "pw-pd_1");
    }
    EXPECT_FALSE(tirzo_daemon::daemon_endpoint(daemons, "pd_2"));
}

TEST(Lookups, PathsCompareByComponentWithLetterCaseKept) {
    // The standard path comparison sees an empty last component after a trailing slash and would
    // call these two different, so same_path has to do more than use ==.
    EXPECT_TRUE(tirzo_daemon::same_path("/a/b/clients", "/a/b/clients/"));
    EXPECT_TRUE(tirzo_daemon::same_path("/a//b/./clients", "/a/b/clients"));
    EXPECT_FALSE(tirzo_daemon::same_path("/a/b/clients", "/a/B/clients"));
    // ".." is not folded away: if b were a link, "/a/b/../b" could lead somewhere other than
    // "/a/b".
    EXPECT_FALSE(tirzo_daemon::same_path("/a/b/clients", "/a/b/../b/clients"));
    EXPECT_FALSE(tirzo_daemon::same_path("/a/b", "a/b"));
}

// Umask 000 for the life of the object, as a careless launcher leaves it.
struct OpenUmask {
    // The umask belongs to the whole process, so files made by the runtime's threads are affected
    // too. With no bits masked, a new file gets exactly the mode its creator asked for, and the
    // mode checks then measure the registration code and not the environment.
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
};

// lstat reports on a link itself and not on its target. If it fails, the expectation is recorded
// and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try after the deadline counts a condition that came true during the final sleep.
    return condition();
}

TEST(Registration, TheHeartbeatBringsFileAndFolderBackUntilTheEntryGoes) {
    OpenUmask umask;
    // Declaration order matters: the registrations come after the runtime and the folder, so they
    // are destroyed first, while the executor and the directory still exist.
    base::Runtime runtime;
    support::TempDir dir;
    fs::path clients = dir.path() / "-home" / "clients";
    auto registration = tirzo_daemon::register_with_daemon(clients, runtime.executor(), 20ms);
    ASSERT_TRUE(registration);
    fs::path file = (*registration)->file_path();
    EXPECT_EQ(file.parent_path(), clients);
    const std::string name = file.filename().native();
    const std::string prefix = "desktop-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    // With process id 4321 the prefix "desktop-4321-" has 13 characters, so the whole name has 45.
    EXPECT_EQ(name.size(), prefix.size() + 32);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(clients), 0700);
    EXPECT_EQ(mode_of(dir.path() / "-home"), 0700);

    auto second = tirzo_daemon::register_with_daemon(clients, runtime.executor(), 20ms);
    ASSERT_TRUE(second);
    // Both registrations share the process id, so their names can differ only in the 32 characters
    // after it.
    EXPECT_NE((*second)->file_path(), file);

    fs::remove(file);
    EXPECT_TRUE(eventually([&] { return fs::exists(file); })) << "the file did not come back";
    fs::remove_all(clients);
    // Both files lived in the removed folder. Whichever heartbeat runs first has to make the
    // folder again, and the other must cope with finding it there.
    EXPECT_TRUE(eventually([&] { return fs::exists(file) && fs::exists((*second)->file_path()); }))
        << "the folder did not come back";
    // Content someone else put there is emptied again.
    std::ofstream(file) << "stale";
    // The error_code overload keeps a file that is missing at that moment from throwing out of the
    // poll; it just counts as not yet.
    EXPECT_TRUE(eventually([&] { std::error_code ec; return fs::file_size(file, ec) == 0 && !ec; }));

    // The entry owns the registration: destroying the entry ends both.
    std::optional<DaemonEntry> entry(DaemonEntry{.registration = std::move(*registration),
                                                 .clientsDir = clients,
                                                 .password = base::SecureString(std::string_view("pw")),
                                                 .listen = "127.0.0.1:1"});
    entry.reset();
    // There is no polling here: the file must already be gone when the entry's destructor returns.
    EXPECT_FALSE(fs::exists(file));
    std::this_thread::sleep_for(200ms);  // ten periods: no write follows the end
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists((*second)->file_path()));
}

// Whatever someone plants at the registration path is not followed: neither a link to a
// file of the user's (which a write through it would empty) nor a dangling one (which it
// would create).
TEST(Registration, ALinkPlantedAtTheRegistrationPathIsNeverFollowed) {
    base::Runtime runtime;
    support::TempDir dir;
    fs::path clients = dir.path() / "clients";
    auto planted = tirzo_daemon::register_with_daemon(clients, runtime.executor(), 20ms);
    auto witness = tirzo_daemon::register_with_daemon(clients, runtime.executor(), 20ms);
    ASSERT_TRUE(planted && witness);
    // The path is needed after each removal, so it is copied once while the registration is known
    // to be good.
    const fs::path file = (*planted)->file_path();
    const fs::path precious = dir.path() / "precious";
    std::ofstream(precious) << "the user's";
    const fs::path dangling = dir.path() / "made-through-the-link";
    for (const fs::path& target : {precious, dangling}) {
        // Removing a link deletes the link and not its target, so the second pass leaves the first
        // target in place for the check at the end.
        fs::remove(file);
        fs::create_symlink(target, file);
        // Heartbeats of the other registration, on the same period, show that cycles passed.
        for (int cycle = 0; cycle < 3; ++cycle) {
            // Nothing but the witness's own heartbeat can bring this file back, so each return
            // proves that a beat ran after the removal.
            fs::remove((*witness)->file_path());
            ASSERT_TRUE(eventually([&] { return fs::exists((*witness)->file_path()); })) << cycle;
        }
        // The link must still be there, so the heartbeat may not replace it with a regular file
        // either.
        EXPECT_TRUE(fs::is_symlink(file)) << target;
    }
    std::ifstream in(precious);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's");
    // symlink_status looks at the name itself, so even a new link at this place would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling))) << "a write went through the dangling link";
}

TEST(Registration, AClientsFolderThatCannotBeMadeGivesStartFailed) {
    base::Runtime runtime;
    support::TempDir dir;
    // A regular file stands where a parent folder is needed, so creating "clients" below it fails
    // whatever the user's permissions are.
    std::ofstream(dir.path() / "file") << "x";
    auto refused = tirzo_daemon::register_with_daemon(dir.path() / "file" / "clients", runtime.executor());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              base::command_error("start_failed", "The app couldn't register with the project's agent runtime."));
}

TEST(Connections, ClosingAProjectsConnectionsTouchesNoOther) {
    TirzoDaemons daemons;
    // The receiving ends are kept outside the table, in the order of the add calls: 0 and 1 belong
    // to pd_a, 2 to pd_b. They outlive the erased entries, so what was sent to them can still be
    // read.
    std::vector<tirzo_daemon::ProxyQueueReceiver> receivers;
    auto add = [&](const std::string& id, const std::string& project) {
        auto [tx, rx] = tirzo_daemon::make_proxy_queue();
        // Moving the sender in leaves the table with the only sending end; a copy kept here would
        // stop the queues from ending later.
        daemons.connections.emplace(id, tirzo_daemon::ProxiedConnection{project, std::move(tx)});
        receivers.push_back(std::move(rx));
    };
    add("pc_a1", "pd_a");
    add("pc_a2", "pd_a");
    add("pc_b1", "pd_b");
    tirzo_daemon::close_daemon_connections(daemons, "pd_none", "the runtime restarted");
    EXPECT_EQ(daemons.connections.size(), 3u);
    tirzo_daemon::close_daemon_connections(daemons, "pd_a", "the runtime restarted");
    ASSERT_EQ(daemons.connections.size(), 1u);
    EXPECT_TRUE(daemons.connections.contains("pc_b1"));
    for (int i : {0, 1}) {
        // The close command was queued before its sender was destroyed, and it can still be taken
        // afterwards.
        auto item = receivers[i].try_receive();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->kind, TirzoProxyCommand::Kind::close);
        EXPECT_EQ(item->code, 1001);
        EXPECT_EQ(item->reason, "the runtime restarted");
        EXPECT_TRUE(receivers[i].ended());  // the table's sending end went with the entry
    }
    // Not ready means no item is waiting and the sender is still alive, so the other project's
    // connection saw nothing.
    EXPECT_FALSE(receivers[2].ready());
}

TEST(Queue, FirstInFirstOutEndsWithTheLastSenderAndClosesWithTheReceiver) {
    auto [tx, rx] = tirzo_daemon::make_proxy_queue();
    auto copy = tx;
    EXPECT_TRUE(tx.send({.data = "1"}));
    EXPECT_TRUE(copy.send({.data = "2"}));
    { auto moved = std::move(tx); }
    // A moved-from sender no longer counts, but the copy does, so the queue goes on. Two items are
    // also still waiting.
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(rx.try_receive()->data, "1");
    EXPECT_EQ(rx.try_receive()->data, "2");
    EXPECT_FALSE(rx.ready());
    { auto last = std::move(copy); }
    // Ready covers the end as well as a waiting item, so a reader waiting for it wakes up when the
    // last sender goes.
    EXPECT_TRUE(rx.ready());
    EXPECT_TRUE(rx.ended());

    auto [tx2, rx2] = tirzo_daemon::make_proxy_queue();
    EXPECT_TRUE(tx2.send({.data = "kept?"}));
    { auto gone = std::move(rx2); }
    // send reports false once the receiver is gone, which is how a sender learns that nobody will
    // read.
    EXPECT_FALSE(tx2.send({.data = "after"}));
}

// The queue's bound: a data item that would take a queue that is not empty past 16 MiB is
// refused and overflows it; from then on nothing goes in, and the proxy sees it end.
TEST(Queue, AFullQueueOverflowsOnceAndRefusesEverythingAfter) {
    const std::string mebibyte(std::size_t{1} << 20, 'q');
    auto [tx, rx] = tirzo_daemon::make_proxy_queue();
    EXPECT_TRUE(tx.send({.kind = TirzoProxyCommand::Kind::binary, .data = std::string(std::size_t{20} << 20, 'b')}))
        << "one item larger than the bound goes into an empty queue";
    EXPECT_EQ(rx.try_receive()->data.size(), std::size_t{20} << 20);
    // The limit of 100 stops the loop if the bound ever fails to hold.
    int accepted = 0;
    while (accepted < 100 && tx.send({.data = mebibyte})) ++accepted;
    // An item costs 1,048,576 + 64 = 1,048,640 bytes. Fifteen make 15,729,600; a sixteenth would
    // make 16,778,240, which is 1,024 over the bound of 16,777,216.
    EXPECT_EQ(accepted, 15);  // each counts its bytes and 64 more
    EXPECT_TRUE(rx.overflowed());
    EXPECT_TRUE(rx.closing());
    EXPECT_TRUE(rx.ready());
    // These few bytes would still fit beside the fifteen items, so it is the remembered overflow
    // that refuses them and not the size.
    EXPECT_FALSE(tx.send({.data = "small"}));
    EXPECT_FALSE(tx.send({.kind = TirzoProxyCommand::Kind::close, .code = 1000}));

    auto [tx2, rx2] = tirzo_daemon::make_proxy_queue();
    // Fifteen items are the most that fit, so the queue is as full as it gets without overflowing.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(tx2.send({.data = mebibyte}));
    EXPECT_FALSE(rx2.closing());
    EXPECT_TRUE(tx2.send({.kind = TirzoProxyCommand::Kind::close, .code = 4000}));  // a close passes a full queue
    // Closing shows at once, while the close command still waits behind fifteen data items.
    EXPECT_TRUE(rx2.closing());
    EXPECT_FALSE(rx2.overflowed());
    // The close doesn't jump the line: the data queued before it comes out first and whole.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(rx2.try_receive()->data.size(), mebibyte.size());
    EXPECT_EQ(rx2.try_receive()->code, 4000);
    EXPECT_FALSE(rx2.closing());  // taken, and a sending end is left
}

}  // namespace
