// The Secret Service backend against a real keyring. ctest runs these through
// with_secret_service.sh (test storage.secret_service_keyring), which starts a private
// session bus with an unlocked gnome-keyring; run anywhere else they report themselves
// skipped, with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/native_state.hpp"

namespace {

// Differs from the service name the root secret tests pass for the app, so entries made here stay
// apart from entries under that name.
constexpr const char* kService = "com.vorlanzorva.app.test";

// Carries the backend's message in the error case, so a failed comparison prints the cause along
// with the mismatch.
std::string text(const base::Result<std::optional<base::SecureBytes>, platform::SecretBackendError>& read) {
    if (!read) return "<error: " + read.error().message + ">";
    return storage_test::text_of(*read);
}

// std::system returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and
// has to be unpacked. A command ended by a signal, or one that could not be started, gives -1,
// which no exit code can equal.
int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Skipping in SetUp keeps the test body from running, so the tests touch a keyring only where the
// environment announces a private one.
class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the presence of this variable counts, not its value. The second variable merely
        // supplies the reason to print.
        if (!std::getenv("ZORVA_SECRET_SERVICE_EXPECTED")) {
            const char* why = std::getenv("ZORVA_SECRET_SERVICE_SKIP");
            GTEST_SKIP() << "no private Secret Service here: "
                         << (why ? why : "these run inside tests/storage/with_secret_service.sh "
                                         "(ctest -R storage.secret_service_keyring)");
        }
    }
    // Built with the fixture, before SetUp decides on skipping. It is shared so that a test can
    // hand it to native_state_root and still look into the keyring through it.
    std::shared_ptr<platform::RootSecretBackend> backend = platform::make_secret_service_backend(kService);
};

// An entry is found by service and account together, so changing either one must read as absent.
TEST_F(SecretService, SetGetReplaceDeleteAndNotFound) {
    const std::string account = base::native_state_id("secret-service", "round-trip");
    EXPECT_EQ(text(backend->read(account)), "<none>");
    EXPECT_TRUE(backend->erase(account)) << "deleting what does not exist succeeds";

    std::string secret(32, '\0');
    // The first byte is 0, so a secret handled as a C string would come back empty. The fifth is 4
    // * 37 = 148, above the ASCII range, so text conversion would show as well. The string has an
    // explicit length of 32 and keeps them all.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(i * 37);  // NUL and high bytes too
    ASSERT_TRUE(backend->write(account, base::as_bytes(secret)));
    EXPECT_EQ(text(backend->read(account)), secret);

    ASSERT_TRUE(backend->write(account, base::as_bytes(std::string_view("replacement"))));
    EXPECT_EQ(text(backend->read(account)), "replacement");

    // Another user of the same service and another service are other entries.
    const std::string other = base::native_state_id("secret-service", "other");
    EXPECT_EQ(text(backend->read(other)), "<none>");
    auto other_service = platform::make_secret_service_backend("com.vorlanzorva.app.elsewhere");
    EXPECT_EQ(text(other_service->read(account)), "<none>");

    ASSERT_TRUE(backend->erase(account));
    EXPECT_EQ(text(backend->read(account)), "<none>");
}

// Follows a state from creation to removal, checking the keyring entry directly between the steps.
TEST_F(SecretService, NativeStateKeepsItsRootSecretInTheKeyring) {
    support::TempDir temp("zorva-keyring-state");
    auto root = storage::native_state_root(temp.path() / "state", backend);
    // Made from the same two strings that open the state, because that id is the account under
    // which the root secret is stored.
    const std::string id = base::native_state_id("keyring-label", "local-store-v1");
    {
        // The block ends the first state's life before the second open, so the value read later
        // has to come from what was committed. Creating a state for the first time must not be
        // reported as a reset.
        auto opened = storage::open_native_state(root, "keyring-label", "local-store-v1");
        ASSERT_TRUE(opened) << storage::native_state_error_name(opened.error());
        EXPECT_FALSE(opened->reset);
        ASSERT_TRUE(storage::native_state_put(*opened->state, "k", base::as_bytes(std::string_view("v"))));
        ASSERT_TRUE(storage::native_state_commit(*opened->state));
    }
    auto stored = backend->read(id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->size(), 32u);

    // This variant hands back the state itself, without a reset flag, hence the double
    // dereference: one for the result, one for the pointer.
    auto again = storage::open_native_state_once(root, "keyring-label", "local-store-v1");
    ASSERT_TRUE(again);
    EXPECT_EQ(storage_test::text_of(*storage::native_state_get(**again, "k")), "v");

    // Destroying the state must take its root secret out of the keyring too.
    ASSERT_TRUE(storage::destroy_native_state(root, id));
    EXPECT_EQ(text(backend->read(id)), "<none>");
}

// Last on purpose: it locks the keyring.
TEST_F(SecretService, LockedKeyringIsUnavailableNeverEmpty) {
    const std::string account = base::native_state_id("secret-service", "locked");
    // Stored while the keyring is still open, so the entry surely exists and a later "nothing
    // there" would be a wrong answer.
    ASSERT_TRUE(backend->write(account, base::as_bytes(std::string_view("kept behind the lock"))));
    // Asks the service over the session bus to lock the default collection. It has to be asserted,
    // since with an open keyring the checks below would say nothing about locking.
    ASSERT_EQ(run_shell("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/aliases/default']\" "
                        ">/dev/null"),
              0);

    // Every call must fail while the keyring is locked, including the two that succeed on a
    // missing entry when it is open: a read, which would answer "none", and an erase.
    EXPECT_FALSE(backend->read(account)) << "a stored secret behind a lock must not read as absent";
    EXPECT_FALSE(backend->read(base::native_state_id("secret-service", "never"))) << "nor a missing one";
    EXPECT_FALSE(backend->write(account, base::as_bytes(std::string_view("x"))));
    EXPECT_FALSE(backend->erase(account));

    // An opener must fail closed rather than mint a new secret over the data.
    support::TempDir temp("zorva-keyring-locked");
    auto root = storage::native_state_root(temp.path() / "state", backend);
    // This label has no root secret yet, the case in which an open keyring would get a new one.
    // Behind the lock the opener cannot know that, so it must report the store as unavailable.
    auto opened = storage::open_native_state(root, "locked-state", "p");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), storage::NativeStateError::CredentialStoreUnavailable);

    // Unlock again for whatever runs after.
    run_shell("printf %s \"$ZORVA_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
}

}  // namespace
