/*
 * Checks what the auth runtime keeps in its state store: the session, the callback routes and the
 * device rotations. Tests save through the runtime's functions and look at the committed text in
 * the in-memory store, or plant text there and load it back. This pins down the stored format as
 * well as the limits and expiry rules. The fault switches of the store show how a reset or a
 * failed open reaches the caller.
 */
#include "auth_fixture.hpp"
#include "expect_error.hpp"
#include "zorva/auth/auth_state.hpp"

#include <gtest/gtest.h>

using namespace auth;
using authtest::Harness;

namespace {
// Values picked to strain the writer: a negative expiry, an empty refresh token, a quote inside
// the session id that needs escaping, and no active company.
StoredNativeSession sample() {
    StoredNativeSession s;
    s.access_token = base::SecureString("a");
    s.access_token_expires_at = -5;
    s.auth_time = 3;
    s.id_token = base::SecureString("i");
    s.id_token_expires_at = 4;
    s.offline_lease_expires_at = 5;
    s.refresh_token = base::SecureString("");
    s.session_id = base::SecureString("s\"");
    s.subject = base::SecureString("u");
    s.verification_key = {"AQAB", "k", "nn"};
    return s;
}
}  // namespace

TEST(StoredSession, GoldenTextAndRoundTrip) {
    Harness h;
    ASSERT_TRUE(save_native_session(*h.rt, sample()));
    // Compared byte for byte, so a change in member order, spacing or the written null fails here,
    // even if the reader would still accept the result.
    EXPECT_EQ(*h.store->value(std::string(kSessionKey)),
              R"({"accessToken":"a","accessTokenExpiresAt":-5,"activeCompanyId":null,"authTime":3,"idToken":"i",)"
              R"("idTokenExpiresAt":4,"offlineLeaseExpiresAt":5,"refreshToken":"","sessionId":"s\"","subject":"u",)"
              R"("verificationKey":{"exponent":"AQAB","keyId":"k","modulus":"nn"}})");
    auto loaded = load_native_session(*h.rt);
    // Two layers: the load succeeded, and a session was present.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->session_id.view(), "s\"");
    EXPECT_EQ((*loaded)->verification_key, sample().verification_key);
}

TEST(StoredSession, UnreadableTexts) {
    std::string good(write_native_session(sample()).view());
    EXPECT_TRUE(read_native_session(good));
    // Each variant has one defect: an unknown member, a repeated member, a missing required one,
    // the wrong top-level type, or trailing text.
    std::string extra = good.substr(0, good.size() - 1) + R"(,"x":1})";
    std::string twice = R"({"accessToken":"a",)" + good.substr(1);
    std::string no_sid = good;
    // Removes the member together with its comma, so the text stays valid JSON and the refusal is
    // due to the missing member.
    no_sid.erase(no_sid.find(R"("sessionId")"), std::string(R"("sessionId":"s\"",)").size());
    for (const auto& text : {extra, twice, no_sid, std::string("[]"), good + "x"})
        EXPECT_EQ(error_of(read_native_session(text)), AuthError::TokenInvalid) << text;
    // The company is the exception among the members tried here: leaving it out is accepted.
    std::string without_company = good;
    without_company.erase(without_company.find(R"("activeCompanyId")"), std::string(R"("activeCompanyId":null,)").size());
    EXPECT_TRUE(read_native_session(without_company));
}

TEST(CallbackRoutes, ExpiryLimitAndPurge) {
    Harness h;
    RelayRegistration reg{4000, base::SecureString(std::string(64, 'a'))};
    // Fills the table to its limit of 32; the next add must be refused, not push out an older
    // route.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(add_callback_route(*h.rt, "s" + std::to_string(i), reg));
    EXPECT_EQ(error_of(add_callback_route(*h.rt, "one-more", reg)), AuthError::InProgress);
    // A route lives 900 s and the end is exclusive: still there at 899, gone at 900.
    h.now = authtest::kStart + 899;
    EXPECT_EQ(load_callback_routes(*h.rt)->size(), 32u);
    h.now = authtest::kStart + 900;  // all 32 expire exactly now
    EXPECT_TRUE(load_callback_routes(*h.rt)->empty());
    // Succeeds because the expired routes no longer count towards the limit. Added at kStart +
    // 900, it expires at kStart + 1800, the value in the stored text below.
    ASSERT_TRUE(add_callback_route(*h.rt, "later", reg));
    EXPECT_EQ(error_of(add_callback_route(*h.rt, "later", reg)), AuthError::InProgress);
    // Removing an unknown state is a success, not an error.
    ASSERT_TRUE(remove_callback_route(*h.rt, "not-stored"));
    auto stored = *h.store->value(std::string(kRoutesKey));
    EXPECT_EQ(stored, fmt::format(R"({{"routes":[{{"state":"later","expires_at":{},"registration":{{"port":4000,"secret":"{}"}}}}]}})",
                                  authtest::kStart + 1800, std::string(64, 'a')));
    // One entry over the limit, planted directly because add_callback_route would refuse it. The
    // load reports an error rather than cutting the list short.
    std::string many = R"({"routes":[)";
    for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"state":"x","expires_at":0,"registration":{"port":1,"secret":"a"}})";
    h.store->set(std::string(kRoutesKey), many + "]}");
    EXPECT_EQ(error_of(load_callback_routes(*h.rt)), AuthError::CustodyUnavailable);
}

TEST(DeviceRotations, Validity) {
    Harness h;
    std::string device = "device_" + std::string(32, 'c');
    DeviceRotations ok;
    // 256 companies are accepted and the 257th is refused.
    for (int i = 0; i < 256; ++i) ok["c" + std::to_string(i)] = device;
    EXPECT_TRUE(save_device_rotation(*h.rt, ok));
    ok["c999"] = device;
    EXPECT_FALSE(save_device_rotation(*h.rt, ok));
    // The three refusals are a company name of 65 characters, an upper-case device suffix and a
    // suffix one character short of 32.
    EXPECT_FALSE(device_rotations_valid({{std::string(65, 'a'), device}}));
    EXPECT_FALSE(device_rotations_valid({{"a", "device_" + std::string(32, 'C')}}));
    EXPECT_FALSE(device_rotations_valid({{"a", "device_" + std::string(31, 'c')}}));
    // With a repeated company the last value wins, and the invalid first one does no harm. The
    // session reader, by contrast, refuses repeated members.
    h.store->set(std::string(kRotationsKey), R"({"companies":{"a":"x","a":")" + device + R"("}})");
    EXPECT_EQ(load_device_rotations(*h.rt)->at("a"), device);
}

TEST(AuthState, ResetRaisesTheSetAsideFlagAndOpenFailureIsCustody) {
    Harness h;
    h.store->shared->reset_on_next_open = true;
    EXPECT_FALSE(*load_native_session(*h.rt));
    // Taking the flag clears it, so one reset is reported once.
    EXPECT_TRUE(h.rt->take_custody_set_aside());
    EXPECT_FALSE(h.rt->take_custody_set_aside());
    h.store->shared->fail_open = true;
    EXPECT_EQ(error_of(load_native_session(*h.rt)), AuthError::CustodyUnavailable);
    EXPECT_EQ(error_of(delete_native_session(*h.rt)), AuthError::CustodyUnavailable);
    h.store->shared->fail_open = false;
    int before = h.store->commits();
    ASSERT_TRUE(delete_native_session(*h.rt));  // nothing stored: no commit
    EXPECT_EQ(h.store->commits(), before);
}
