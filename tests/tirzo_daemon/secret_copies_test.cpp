// A daemon's identity files carry its private key beside the public one: reading them and
// dropping what was read leaves no copy of the key, nor of the daemon password handed in,
// in freed memory.
#include <gtest/gtest.h>

#include "support/fake_tirzo_cli.hpp"
#include "support/freed_bytes_watch.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/tirzo_daemon/identity.hpp"
#include "zorva/tirzo_daemon/replies.hpp"
#include "zorva/tirzo_daemon/runtime.hpp"

namespace {

// Not on the heap, so the only heap copies are the ones the code under test makes.
constexpr std::string_view kPrivateKey = "cHJpdmF0ZS1rZXktN2UzYTkxYzQwNWI4ZDI2Zi1uZXZlcg==";
constexpr std::string_view kPassword = "daemon-password-52c7e0a9b1d4f836-never-freed";

TEST(SecretCopies, ReadingADaemonIdentityLeavesNoCopyOfItsSecrets) {
    support::TempDir home("zorva-daemon-home");
    home.write("config.json", R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.example.test:443","useTls":true}}})");
    home.write("server-id", "srv-1\n");
    const std::string key = base::base64_encode_padded(std::vector<uint8_t>(32, 7));
    home.write("daemon-keypair.json",
               R"({"secretKeyB64":")" + std::string(kPrivateKey) + R"(","publicKeyB64":")" + key + R"("})");
    const tirzo_daemon::RelayTarget relay{"relay.example.test:443", true};
    for (std::string_view secret : {kPrivateKey, kPassword}) {
        support::FreedBytesWatch watch(secret);
        {
            auto identity = tirzo_daemon::read_daemon_identity(home.path(), base::SecureString(kPassword), relay);
            ASSERT_TRUE(identity);
            EXPECT_EQ(identity->daemonPublicKeyB64, key);
            EXPECT_EQ(identity->password.view(), kPassword);
        }
        EXPECT_EQ(watch.hits(), 0u) << secret;
    }
}

// An ensure reply carries the daemon's password: reading it leaves the password in the
// record handed back and nowhere else, also when the reply names a daemon we cannot reach.
TEST(SecretCopies, ReadingAnEnsureReplyLeavesOnlyTheRecordsPassword) {
    auto reply = [](std::string_view clients) {
        return std::string(R"({"ok":true,"started":true,"listen":"127.0.0.1:4100","password":")") + std::string(kPassword) +
               R"(","startedAt":"2026-12-17T06:00:00Z","executionMode":"none","clients":")" + std::string(clients) +
               R"("})";
    };
    for (std::string_view clients : {"/tmp/clients", "relative/clients"}) {
        std::string text = reply(clients);  // made before the watch: the caller's to wipe
        support::FreedBytesWatch watch(kPassword);
        {
            auto wire = tirzo_daemon::parse_daemon_reply<tirzo_daemon::EnsuredWire>(text);
            EXPECT_EQ(wire.has_value(), clients.front() == '/') << clients;
            if (wire) {
                EXPECT_EQ(wire->password, kPassword);
                base::wipe(wire->password);
            }
        }
        EXPECT_EQ(watch.hits(), 0u) << clients;
        base::wipe(text);
    }
}

// A tool that printed its reply (the password in it) and then outlived its deadline: the
// run fails, and what it captured is wiped before it is dropped.
TEST(SecretCopies, ATimedOutEnsureLeavesNoCopyOfWhatItPrinted) {
    support::FakeTirzoCli fake(false);
    support::TempDir home("zorva-daemon-home");
    fake.install_for_user(home.path());
    fake.script("ensure",
                R"({"ok":true,"started":true,"listen":"127.0.0.1:4100","password":")" + std::string(kPassword) +
                    R"(","startedAt":"2026-12-17T06:00:00Z","executionMode":"none","clients":"/tmp/clients"})",
                support::FakeTirzoCli::Behaviour::reply_then_hang);
    auto command = tirzo_daemon::daemon_command(home.path(), tirzo_daemon::DaemonSubcommand::ensure, "/p");
    ASSERT_TRUE(command);
    command->deadline = std::chrono::milliseconds(1500);  // shortened for the test
    support::FreedBytesWatch watch(kPassword);
    {
        auto outcome = tirzo_daemon::run_daemon_command(*command);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), tirzo_daemon::run_task_failed_error());
    }
    EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
