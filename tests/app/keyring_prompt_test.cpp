// Start-up against a keyring that asks the user first: a Secret Service of our own on a
// private bus answers the unlock of its locked login keyring (or the making of a new one)
// with a prompt, and answers the prompt late, or dismisses it. Start-up waits for a prompt
// and says so; it never waits long for a bus that does not answer at all.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/headless_app.hpp"
#include "support/secret_service/fake_secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using support::FakeSecretService;
using support::HeadlessApp;
using namespace std::chrono_literals;

// Starts the headless app against a private bus and checks its replies, exit code and error output
// while the keyring there accepts its password prompt late, dismisses it, or never speaks. The
// on_bus options pick the Secret Service store and point the app at that bus. The keyring or bus
// is created before the app that uses it, so it is destroyed after it. Two limits are told apart:
// a shown prompt is waited for patiently, while a bus that gives no answer ends start-up with an
// error.
constexpr const char* kWaiting = "vorlan-zorva: waiting for the desktop keyring: it asks for its password (up to 5 minutes)";

// A missing reply becomes readable text, so a comparison fails with a message instead of reading
// an empty optional.
std::string text(const std::optional<base::json::Value>& line) {
    return line ? base::json::write(*line) : std::string("<no line>");
}

support::AppOptions on_bus(const std::string& address) {
    support::AppOptions options;
    // The bus address replaces that of the desktop session, which keeps the user's own keyring out
    // of the test.
    options.env = {{"VORLAN_ZORVA_SECRET_STORE", "secret-service"}, {"DBUS_SESSION_BUS_ADDRESS", address}};
    return options;
}

TEST(KeyringPrompt, AnsweredAfterFifteenSecondsStartUpGoesOn) {
    // 15 s is longer than the 10000 ms limit the silent bus test looks for, so this passes only if
    // waiting for a prompt is not cut off by that limit.
    FakeSecretService keyring({.locked = true, .answer = FakeSecretService::PromptAnswer::accept, .answer_after = 15s});
    if (!keyring.running()) GTEST_SKIP() << "no dbus-daemon";
    // Taken before the app starts. The prompt can only be shown later, so at least 15 s must have
    // passed when the reply is in.
    const auto started = std::chrono::steady_clock::now();
    HeadlessApp app(on_bus(keyring.address()));
    EXPECT_EQ(text(app.call(1, "zorva_native_auth_custody_set_aside_take", "{}", "main", 90s)),
              R"({"id":1,"ok":true,"value":false})")
        << app.stderr_text();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
    // The notice belongs to the wait that has just ended, so one second is enough to find it.
    EXPECT_TRUE(app.wait_stderr(kWaiting, 1s)) << app.stderr_text();
    EXPECT_EQ(keyring.prompts_shown(), 1);
    EXPECT_FALSE(keyring.locked());
    EXPECT_GE(keyring.item_count(), 1u);  // the new state's root secret went into the keyring
    app.close_input();
    EXPECT_EQ(app.wait_exit(30s), 0);
}

TEST(KeyringPrompt, ANewKeyringIsMadeThroughItsPromptOrTheDismissalEndsStartUp) {
    struct Case {
        const char* what;
        FakeSecretService::Options keyring;
        const char* cause;  // empty: start-up goes on
    };
    const Case cases[] = {
        {"a new login keyring asks for its password",
         {.no_collection = true, .answer = FakeSecretService::PromptAnswer::accept, .answer_after = 1s}, ""},
        {"the unlock prompt is dismissed",
         {.locked = true, .answer = FakeSecretService::PromptAnswer::dismiss, .answer_after = 500ms},
         "the keyring's password prompt was dismissed"},
        {"the new keyring's prompt is dismissed",
         {.no_collection = true, .answer = FakeSecretService::PromptAnswer::dismiss, .answer_after = 500ms},
         "the keyring's password prompt was dismissed"},
    };
    for (const auto& c : cases) {
        FakeSecretService keyring(c.keyring);
        if (!keyring.running()) GTEST_SKIP() << "no dbus-daemon";
        HeadlessApp app(on_bus(keyring.address()));
        // An empty cause marks the case where start-up succeeds; the others end by themselves with
        // code 1, so they get no call and their input is not closed.
        if (std::string_view(c.cause).empty()) {
            EXPECT_EQ(text(app.call(1, "zorva_native_auth_session", "{}", "main", 60s)),
                      R"({"id":1,"ok":true,"value":{"status":"account_required"}})")
                << c.what << "\n" << app.stderr_text();
            EXPECT_GE(keyring.item_count(), 1u) << c.what;
            app.close_input();
        }
        EXPECT_EQ(app.wait_exit(60s), std::string_view(c.cause).empty() ? 0 : 1) << c.what;
        // Read to the end after the exit, so the searches below see the complete output.
        std::string err = app.stderr_until_closed();
        EXPECT_NE(err.find(kWaiting), std::string::npos) << c.what << "\n" << err;
        // Searching for an empty string finds it at position 0, so this check holds trivially for
        // the successful case.
        EXPECT_NE(err.find(c.cause), std::string::npos) << c.what << "\n" << err;
        if (!std::string_view(c.cause).empty()) {
            EXPECT_NE(err.find("vorlan-zorva: the desktop keyring could not be used ("), std::string::npos) << err;
            EXPECT_NE(err.find("Vorlan Zorva failed to start.\n"), std::string::npos) << err;
            // A dismissed prompt must leave nothing behind in the keyring.
            EXPECT_EQ(keyring.item_count(), 0u) << c.what;
        }
        EXPECT_EQ(keyring.prompts_shown(), 1) << c.what;
    }
}

// A dismissed prompt on a new data folder binds the folder to no store: the next start,
// with the file store or with a keyring that takes the secret, is not refused for it.
TEST(KeyringPrompt, ADismissedPromptLeavesANewFolderFreeForEitherStore) {
    for (bool next_with_keyring : {false, true}) {
        // One home for both starts of a round, and a fresh one for the next round, so the second
        // start meets just what the dismissed one left.
        support::TempDir home("zorva-app");
        {
            // The inner scope ends the first app and its keyring before the second start uses the
            // same home.
            FakeSecretService keyring(
                {.no_collection = true, .answer = FakeSecretService::PromptAnswer::dismiss, .answer_after = 200ms});
            if (!keyring.running()) GTEST_SKIP() << "no dbus-daemon";
            support::AppOptions options = on_bus(keyring.address());
            options.home = home.path();
            HeadlessApp app(options);
            EXPECT_EQ(app.wait_exit(60s), 1) << app.stderr_text();
        }
        EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "com.vorlanzorva.app" / "state" / "root-secret-store"));
        // Declared outside the if and before the app, so that a keyring made for the second start
        // lives until that app is gone. In the first round it stays empty and the default options
        // are used.
        std::optional<FakeSecretService> keyring;
        support::AppOptions options;
        if (next_with_keyring) {
            keyring.emplace(FakeSecretService::Options{
                .no_collection = true, .answer = FakeSecretService::PromptAnswer::accept, .answer_after = 200ms});
            options = on_bus(keyring->address());
        }
        options.home = home.path();
        HeadlessApp app(options);
        EXPECT_EQ(text(app.call(1, "zorva_native_auth_session", "{}", "main", 60s)),
                  R"({"id":1,"ok":true,"value":{"status":"account_required"}})")
            << next_with_keyring << "\n" << app.stderr_text();
        app.close_input();
        EXPECT_EQ(app.wait_exit(30s), 0);
    }
}

// A bus that takes the connection and then says nothing, not even its greeting.
class SilentBus {
public:
    SilentBus() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (dir_.path() / "bus").string();
        // The extra byte copies the terminating NUL.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        address_ = "unix:path=" + path;
        // The socket is already listening here, so a client that is given the address can connect
        // even before the thread reaches accept.
        thread_ = std::thread([this] {
            // Accepted peers are kept open: closing one would give the client an end of file,
            // which is an answer of a kind, instead of silence. A failing accept ends the loop.
            for (int peer; (peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) peers_.push_back(peer);
        });
    }
    ~SilentBus() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown makes the blocked accept fail on Linux, so the join returns. After it the
        // peer list belongs to this thread alone and needs no lock.
        thread_.join();
        ::close(fd_);
        for (int peer : peers_) ::close(peer);
    }
    const std::string& address() const { return address_; }

private:
    support::TempDir dir_{"zorva-silent-bus"};
    int fd_ = -1;
    std::string address_;
    std::vector<int> peers_;
    std::thread thread_;
};

TEST(KeyringPrompt, ASilentBusStillEndsStartUpAfterItsBound) {
    SilentBus bus;
    const auto started = std::chrono::steady_clock::now();
    HeadlessApp app(on_bus(bus.address()));
    app.close_input();
    // The wait is longer than the 80 s allowed below, so a slow exit is still seen and reported as
    // too slow.
    EXPECT_EQ(app.wait_exit(90s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 80s);
    std::string err = app.stderr_until_closed();
    EXPECT_NE(err.find("did not answer within 10000 ms"), std::string::npos) << err;
    // No prompt was ever shown, so the notice about waiting for a password must not appear.
    EXPECT_EQ(err.find(kWaiting), std::string::npos) << err;
    EXPECT_NE(err.find("Vorlan Zorva failed to start.\n"), std::string::npos) << err;
}

}  // namespace
