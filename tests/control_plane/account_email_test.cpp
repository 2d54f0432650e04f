/*
 * Checks where the account's email comes from: nowhere without a session, then the id token's
 * claim, and only then a userinfo request. The fixture signs in against a fake server and counts
 * the requests, so each test can tell a cached answer from a fresh one. Replies are JSON text,
 * hence the quotes and the word null.
 */
#include "session_fixture.hpp"
#include "zorva/control_plane/account_email.hpp"

#include <gtest/gtest.h>

using namespace control_plane;
using support::kUserinfoRoute;

class AccountEmail : public ::testing::Test {
protected:
    std::string email() {
        auto reply = h.run(native_auth_account_email(h.rt));
        EXPECT_TRUE(reply);
        return reply ? *reply : "";
    }
    std::size_t lookups() { return h.cp.count("GET", kUserinfoRoute); }
    cptest::SignedIn h;
};

TEST_F(AccountEmail, NoSessionIsNullWithoutARequest) {
    EXPECT_EQ(email(), "null");
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(AccountEmail, IdTokenClaimIsTrimmedAndNeedsNoRequest) {
    h.sign_in("acme", "  person@example.com  ");
    EXPECT_EQ(email(), R"("person@example.com")");
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(AccountEmail, UserinfoAnswerIsCachedForTheSubject) {
    h.sign_in("acme", std::nullopt, "user-1");
    // The answer's sub has to equal the signed-in subject for the email to be accepted.
    h.cp.userinfo(200, R"({"sub":"user-1","email":"one@example.com"})");
    EXPECT_EQ(email(), R"("one@example.com")");
    EXPECT_EQ(email(), R"("one@example.com")");
    EXPECT_EQ(lookups(), 1u);
    // The second call sent nothing, so the last request in the log is the lookup.
    auto log = h.server.requests();
    EXPECT_EQ(log.back().header("authorization"), "Bearer access-1");

    // Another account on the same running application never sees the cached address.
    h.sign_in("acme", std::nullopt, "user-2");
    // The server now fails, so an address in the reply could only be the one cached for user-1.
    h.cp.userinfo(500, "");
    EXPECT_EQ(email(), "null");
    EXPECT_EQ(lookups(), 2u);
}

TEST_F(AccountEmail, FailedOrMismatchedLookupsAreNullAndNotCached) {
    h.sign_in("acme", std::nullopt, "user-1");
    // The mismatched answer names user-9 while user-1 is signed in. The long address has 310 + 12
    // = 322 characters and is refused for its length alone.
    const std::pair<int, std::string> answers[] = {
        {401, R"({"ok":false,"code":"x"})"},
        {500, ""},
        {200, std::string(65537, ' ')},
        {200, R"({"sub":"user-9","email":"other@example.com"})"},
        {200, R"({"sub":"user-1","email":")" + std::string(310, 'a') + R"(@example.com"})"},
        {200, R"({"sub":"user-1","email":"no-at-sign"})"},
    };
    std::size_t expected = 0;
    for (const auto& [status, body] : answers) {
        h.cp.userinfo(status, body);
        EXPECT_EQ(email(), "null") << status << " " << body.substr(0, 60);
        EXPECT_EQ(lookups(), ++expected);  // every call tries again
    }
}
