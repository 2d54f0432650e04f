// The stored session and the callback routes carry tokens and relay secrets: writing them,
// reading them back and dropping them leaves no copy in freed memory. The store stand-in
// keeps its values in wiped storage, as the real state does.
#include "auth_fixture.hpp"
#include "support/freed_bytes_watch.hpp"
#include "zorva/auth/auth_state.hpp"

#include <gtest/gtest.h>

using namespace auth;

namespace {

constexpr std::string_view kToken = "refresh-token-9d2e61c04b7a5f38-never-freed-unwiped";
constexpr std::string_view kRelaySecret = "relay-secret-0b8c3f5a17e9d246-never-freed-unwiped";

StoredNativeSession session_with_secrets() {
    StoredNativeSession s;
    s.access_token = base::SecureString(kToken);
    s.id_token = base::SecureString(kToken);
    s.refresh_token = base::SecureString(kToken);
    s.session_id = base::SecureString("sid-0123456789abcdef");
    s.subject = base::SecureString("subject-0123456789abcdef");
    s.verification_key = {"AQAB", "k", std::string(700, 'n')};  // grows the writer past its first blocks
    return s;
}

}  // namespace

TEST(SecretCopies, StoredSessionWrittenAndReadLeavesNoCopy) {
    authtest::Harness h;
    StoredNativeSession session = session_with_secrets();
    support::FreedBytesWatch watch(kToken);
    ASSERT_TRUE(save_native_session(*h.rt, session));
    { (void)write_native_session(session); }
    EXPECT_EQ(watch.hits(), 0u) << "writing the session";
    {
        auto loaded = load_native_session(*h.rt);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->refresh_token.view(), kToken);
    }
    EXPECT_EQ(watch.hits(), 0u) << "reading the session";
}

TEST(SecretCopies, CallbackRoutesSavedAndLoadedLeaveNoCopy) {
    authtest::Harness h;
    RelayRegistration registration{4000, base::SecureString(kRelaySecret)};
    support::FreedBytesWatch watch(kRelaySecret);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(add_callback_route(*h.rt, "state-" + std::to_string(i), registration));
    EXPECT_EQ(watch.hits(), 0u) << "saving the routes";
    {
        auto routes = load_callback_routes(*h.rt);
        ASSERT_TRUE(routes);
        ASSERT_EQ(routes->size(), 20u);
        EXPECT_EQ((*routes)[7].registration.secret.view(), kRelaySecret);
    }
    EXPECT_EQ(watch.hits(), 0u) << "loading the routes";
}
