// Reading a daemon's identity files: the order of the checks, their bounds, and the
// password wiped on every refusal.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "support/daemon_home.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/tirzo_daemon/identity.hpp"

namespace {

using namespace std::chrono_literals;
using support::TempDir;
using tirzo_daemon::IdentityRefusal;
using tirzo_daemon::RelayTarget;

// The app's own relay. A daemon's configuration has to agree with both the endpoint, port
// included, and the TLS flag.
const RelayTarget kRelay{"relay.example.test:443", true};
// 32 bytes encode to 44 characters with padding, the only key size the tests expect to be
// accepted.
const std::string kKey = base::base64_encode_padded(std::vector<uint8_t>(32, 7));
// Shares its code with kBadConfig and differs in the message: this one is for files that can't be
// read and for a bad server id or key, the other for a config.json that was read but doesn't parse
// as expected.
const IdentityRefusal kUnreadable{"daemon_unreadable", "The app couldn't read the project's agent runtime's identity."};
const IdentityRefusal kBadConfig{"daemon_unreadable",
                                 "The project's agent runtime has a configuration the app couldn't read."};
const IdentityRefusal kOff{"relay_off",
                           "The project's agent runtime was started without the relay. Restart it to reach it from a "
                           "phone."};
const IdentityRefusal kMismatch{"relay_mismatch",
                                "The project's agent runtime uses another relay than this app. Restart it to reach it "
                                "from a phone."};

// The keys "other" and "x" are there on purpose: unknown keys at either level have to be ignored.
const std::string kGoodConfig =
    R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.example.test:443","useTls":true},"other":1},"x":[]})";

// A daemon's home folder holding its three identity files, good ones to start from.
struct IdentityHome : support::DaemonHome {
    IdentityHome() {
        write_file("config.json", kGoodConfig);
        // The trailing newline is part of the fixture; the reader has to strip it before checking
        // the id.
        write_file("server-id", "srv-1_A\n");
        write_file("daemon-keypair.json", R"({"publicKeyB64":")" + kKey + R"(","secretKeyB64":"c2VjcmV0"})");
    }
    void write_file(const std::string& name, const std::string& content) const { write(home() / name, content); }
    // Each read gets a password of its own, so a test may read the same home more than once.
    auto read() const { return tirzo_daemon::read_daemon_identity(home(), base::SecureString("pw"), kRelay); }
};

TEST(Identity, ReadsTheThreeFilesAndKeepsThePassword) {
    IdentityHome home;
    auto identity = home.read();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->serverId, "srv-1_A");
    EXPECT_EQ(identity->daemonPublicKeyB64, kKey);
    EXPECT_EQ(identity->password.view(), "pw");
}

TEST(Identity, RefusalTable) {
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> content;  // nothing: the file is removed
        IdentityRefusal expected;
    };
    // Each case spoils one file and leaves the other two good. The oversized config is valid JSON
    // padded with spaces to 65537 bytes, so only its size can refuse it. A missing "enabled"
    // counts as off, while a missing endpoint or useTls is a mismatch, not a default. The 33-byte
    // key also encodes to 44 characters, so it is caught only by its decoded length; the
    // 43-character one is the good key without its first character.
    const std::vector<Case> cases = {
        {"config too large", "config.json", kGoodConfig + std::string(65537 - kGoodConfig.size(), ' '), kUnreadable},
        {"config missing", "config.json", std::nullopt, kUnreadable},
        {"no daemon", "config.json", R"({"relay":{}})", kBadConfig},
        {"daemon null", "config.json", R"({"daemon":null})", kBadConfig},
        {"daemon repeated", "config.json", R"({"daemon":{},"daemon":{}})", kBadConfig},
        {"trailing text", "config.json", kGoodConfig + "x", kBadConfig},
        {"no relay", "config.json", R"({"daemon":{}})", kOff},
        {"relay null", "config.json", R"({"daemon":{"relay":null}})", kOff},
        {"enabled missing", "config.json", R"({"daemon":{"relay":{"endpoint":"relay.example.test:443","useTls":true}}})", kOff},
        {"enabled false", "config.json", R"({"daemon":{"relay":{"enabled":false,"endpoint":"relay.example.test:443","useTls":true}}})", kOff},
        {"no endpoint", "config.json", R"({"daemon":{"relay":{"enabled":true,"useTls":true}}})", kMismatch},
        {"other port", "config.json", R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.example.test:444","useTls":true}}})", kMismatch},
        {"no useTls", "config.json", R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.example.test:443"}}})", kMismatch},
        {"other tls", "config.json", R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.example.test:443","useTls":false}}})", kMismatch},
        {"server id missing", "server-id", std::nullopt, kUnreadable},
        {"server id empty", "server-id", "", kUnreadable},
        {"server id inner space", "server-id", "srv 1", kUnreadable},
        {"server id 65 characters", "server-id", std::string(65, 'a'), kUnreadable},
        {"server id not UTF-8", "server-id", "srv\xff", kUnreadable},
        {"key 43 characters", "daemon-keypair.json", R"({"publicKeyB64":")" + kKey.substr(1) + R"("})", kUnreadable},
        {"key of 33 bytes", "daemon-keypair.json",
         R"({"publicKeyB64":")" + base::base64_encode_padded(std::vector<uint8_t>(33, 1)) + R"("})", kUnreadable},
        {"key missing", "daemon-keypair.json", R"({"secretKeyB64":"x"})", kUnreadable},
        {"key file not JSON", "daemon-keypair.json", "{", kUnreadable},
    };
    for (const Case& c : cases) {
        // A fresh home for each case, so damage from one case can't decide the next one.
        IdentityHome home;
        if (c.content) home.write_file(c.file, *c.content);
        else std::filesystem::remove(home.home() / c.file);
        auto identity = home.read();
        // Stops the test here because reading error() from a successful result would not be valid.
        ASSERT_FALSE(identity) << c.name;
        EXPECT_EQ(identity.error(), c.expected) << c.name;
    }
    // 64 characters with white space around them are a server id.
    IdentityHome edge;
    // The file holds 68 bytes, but 64 remain after trimming, so the length limit applies to the
    // trimmed id. One character more is refused in the table above.
    edge.write_file("server-id", " \t" + std::string(64, 'z') + "\r\n");
    ASSERT_TRUE(edge.read());
    EXPECT_EQ(edge.read()->serverId, std::string(64, 'z'));
}

// Three things are wrong at once, and the refusal names the relay. The configuration is therefore
// judged before the other two files matter; checking them first would give the less helpful
// "couldn't read" message.
TEST(Identity, ARelayMismatchIsReportedBeforeAMissingServerId) {
    IdentityHome home;
    home.write_file("config.json", R"({"daemon":{"relay":{"enabled":true,"endpoint":"other:443","useTls":true}}})");
    std::filesystem::remove(home.home() / "server-id");
    std::filesystem::remove(home.home() / "daemon-keypair.json");
    EXPECT_EQ(home.read().error(), kMismatch);
}

TEST(Identity, AFifoNamedConfigJsonIsRefusedWithoutBlocking) {
    IdentityHome home;
    std::filesystem::remove(home.home() / "config.json");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would block for good.
    ASSERT_EQ(::mkfifo((home.home() / "config.json").c_str(), 0600), 0);
    // The read runs on another thread so that a blocked one shows up as a timeout with a message.
    // The lambda borrows home, which is declared earlier and so outlives the future.
    auto future = std::async(std::launch::async, [&] { return home.read(); });
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "the read blocked on the FIFO";
    EXPECT_EQ(future.get().error(), kUnreadable);
}

// The bound is inclusive: 65536 bytes are read whole and 65537 are refused outright, not cut
// short. A folder and a missing path are refused as well.
TEST(DaemonFile, AtMost64KiBOfARegularFile) {
    TempDir dir;
    auto exact = dir.write("exact", std::string(65536, 'a'));
    auto over = dir.write("over", std::string(65537, 'a'));
    ASSERT_TRUE(tirzo_daemon::read_daemon_file(exact));
    EXPECT_EQ(tirzo_daemon::read_daemon_file(exact)->size(), 65536u);
    EXPECT_FALSE(tirzo_daemon::read_daemon_file(over));
    EXPECT_FALSE(tirzo_daemon::read_daemon_file(dir.path()));
    EXPECT_FALSE(tirzo_daemon::read_daemon_file(dir.path() / "absent"));
    // A symbolic link is followed, and the file it leads to is what has to be regular.
    std::filesystem::create_symlink(exact, dir.path() / "link");
    EXPECT_TRUE(tirzo_daemon::read_daemon_file(dir.path() / "link"));
}

// Every block the wiping allocator gives back is zero when it is released: the file
// buffers (grown to the 64 KiB bound) and, on a refusal, the password.
std::vector<std::string>* g_released = nullptr;
// Notes each released block as its size and state, for instance "65537:zero". It has to look at
// the bytes during the call, since the block is being given back. The strings it adds use the
// ordinary allocator, so recording doesn't trigger the observer again.
void observe(const void* data, std::size_t size) {
    if (!g_released) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    g_released->push_back(std::to_string(size) + (zero ? ":zero" : ":dirty"));
}

TEST(Identity, BuffersAndTheRefusedPasswordAreWipedWhole) {
    IdentityHome home;
    // The bad key is in the keypair file while the other two files stay good, so the refusal comes
    // only after all three have been read and three buffers have been used.
    home.write_file("daemon-keypair.json", R"({"publicKeyB64":"short","secretKeyB64":"c2VjcmV0"})");
    std::vector<std::string> released;
    // The list is set before the observer and cleared after it, so the observer is never installed
    // without somewhere to record. Only releases made during the read are recorded.
    g_released = &released;
    base::test_hooks::set_wipe_observer(observe);
    // The password passed in is destroyed before this call returns, while the observer is still
    // installed, so its wipe is recorded too.
    auto identity = home.read();
    base::test_hooks::set_wipe_observer(nullptr);
    g_released = nullptr;
    ASSERT_FALSE(identity);
    // Three file buffers of the full bound plus the password.
    EXPECT_GE(released.size(), 4u);
    for (const auto& entry : released) EXPECT_TRUE(entry.ends_with(":zero")) << entry;
    // The files are only a few bytes long, yet blocks of 65537 bytes, one above the 64 KiB bound,
    // are expected. This checks that the whole buffer is wiped and not just the part that was
    // filled.
    EXPECT_GE(std::count(released.begin(), released.end(), "65537:zero"), 3);
}

}  // namespace
