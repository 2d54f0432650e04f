// The Secret Service backend against a keyring whose password prompt nobody answers: the
// wait for it has its own bound (shortened here), after which the prompt is taken away and
// the call fails with that cause; the keyring stays locked and nothing is read as absent.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage_support.hpp"
#include "support/secret_service/fake_secret_service.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace {

using namespace std::chrono_literals;

// One test in this file: libsecret keeps the first session bus of its process.
TEST(SecretServicePrompt, APromptNobodyAnswersEndsAfterItsOwnBound) {
    support::FakeSecretService keyring({.locked = true, .answer = support::FakeSecretService::PromptAnswer::never});
    if (!keyring.running()) GTEST_SKIP() << "no dbus-daemon";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    auto backend = platform::make_secret_service_backend("com.vorlanzorva.app.test", 30s, 3s);
    const auto started = std::chrono::steady_clock::now();
    auto read = backend->read("v1_account");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Secret Service: the keyring's password prompt was not answered within 3 s");
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 30s);  // the prompt's bound, not the call's (a loaded machine is slow to start the bus)
    EXPECT_EQ(keyring.prompts_shown(), 1);
    EXPECT_TRUE(keyring.locked());
    EXPECT_FALSE(backend->write("v1_account", base::as_bytes(std::string_view("secret"))));
    EXPECT_EQ(keyring.item_count(), 0u);
}

}  // namespace
