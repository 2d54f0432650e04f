// The six phone commands through the real binary's headless shell, signed out: the window
// check before everything, the form checks, the sign-in before the vault is opened, and
// the commands that work without a sign-in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "pairing_fixture.hpp"
#include "support/fake_control_plane.hpp"
#include "support/headless_app.hpp"
#include "support/sign_in_rig.hpp"
#include "zorva/base/json.hpp"
#include "zorva/phone_pairing/desktop.hpp"

namespace {

class PhoneHeadless : public ::testing::Test {
protected:
    support::HeadlessApp app;
    int next_id = 1;

    // The reply's value, the rejection, or the shell's error text.
    std::string call(std::string_view cmd, std::string_view args = "{}", std::string_view window = "main") {
        auto line = app.call(next_id++, cmd, args, window);
        if (!line) return "<no reply>";
        return base::json::write(*line->find(line->find("ok")->as_bool() ? "value" : "error"));
    }

    // The folders of native states: a vault opened for the first time adds one.
    std::set<std::string> state_folders() const {
        std::set<std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(app.home()); it != decltype(it)(); ++it)
            if (it->is_directory() && it->path().parent_path().filename() == "state") out.insert(it->path().string());
        return out;
    }
};

const std::string kPhone = "phone_" + std::string(32, 'a');
const std::string kKey = std::string(42, 'A') + "Q";
const std::string kPhoneRequest = fmt::format(R"({{"request":{{"phoneId":"{}","phonePublicKey":"{}"}}}})", kPhone, kKey);
const std::string kIdRequest = fmt::format(R"({{"request":{{"phoneId":"{}"}}}})", kPhone);
const std::string kNotAllowed = R"({"code":"not_allowed","message":"This window can't pair phones."})";
const std::string kSignedOut = R"({"code":"signed_out","message":"Sign in to pair a phone with this computer."})";
const std::string kInvalid = R"({"code":"invalid","message":"That pairing request isn't in the expected form."})";

TEST_F(PhoneHeadless, AnotherWindowIsRefusedBeforeAnythingElse) {
    const std::string bad_id = R"({"request":{"phoneId":"-x"}})";
    const std::string phones = R"({"request":{"phones":[)" +
                               [] {
                                   std::string list;
                                   for (int i = 0; i < 65; ++i) list += (i ? "," : "") + std::string(R"({"phoneId":"-","publicKey":"="})");
                                   return list;
                               }() +
                               R"(],"projects":[]}})";
    EXPECT_EQ(call("zorva_phone_identity", "{}", "settings"), kNotAllowed);
    EXPECT_EQ(call("zorva_phone_existing_identity", "{}", "settings"), kNotAllowed);
    EXPECT_EQ(call("zorva_phone_pairing_approve", R"({"request":{"phoneId":"-x","phonePublicKey":"="}})", "settings"),
              kNotAllowed);
    EXPECT_EQ(call("zorva_phone_approved", bad_id, "settings"), kNotAllowed);
    EXPECT_EQ(call("zorva_phone_forget_phone", bad_id, "settings"), kNotAllowed);
    EXPECT_EQ(call("zorva_phone_envelopes_seal", phones, "settings"), kNotAllowed);
    EXPECT_EQ(call("zorva_phone_envelopes_seal", phones), kInvalid);
    // A request of another shape is the shell's own refusal, before the window.
    EXPECT_NE(call("zorva_phone_approved", R"({"request":{"phoneId":"x","extra":1}})", "settings")
                  .find("invalid args `request` for command `zorva_phone_approved`"),
              std::string::npos);
}

TEST_F(PhoneHeadless, SignedOutApproveAndApprovedOpenNoVaultWhileForgetAndIdentityWork) {
    // Once a signed-out approve is answered, start-up and the sign-in have made their own
    // states; the pairing vault, if anything opened it, is there too.
    ASSERT_EQ(call("zorva_phone_pairing_approve", kPhoneRequest), kSignedOut);
    std::set<std::string> before = state_folders();
    EXPECT_EQ(call("zorva_phone_pairing_approve", kPhoneRequest), kSignedOut);
    EXPECT_EQ(call("zorva_phone_approved", kIdRequest), kSignedOut);
    EXPECT_EQ(call("zorva_phone_envelopes_seal", R"({"request":{"phones":[],"projects":[]}})"), kSignedOut);
    // The forms are checked before the sign-in.
    EXPECT_EQ(call("zorva_phone_pairing_approve",
                   fmt::format(R"({{"request":["{}","{}="]}})", kPhone, std::string(42, 'A') + "A")),
              kInvalid);
    EXPECT_EQ(call("zorva_phone_approved", R"({"request":["phone_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]})"), kInvalid);
    EXPECT_EQ(state_folders(), before);

    EXPECT_EQ(call("zorva_phone_existing_identity"), "null");
    EXPECT_EQ(call("zorva_phone_forget_phone", kIdRequest), "null");
    // The vault is made by its first operation: so no call before opened it.
    EXPECT_EQ(state_folders().size(), before.size() + 1);

    std::string identity = call("zorva_phone_identity");
    auto parsed = base::json::parse(identity);
    ASSERT_TRUE(parsed) << identity;
    const base::json::Value* key = parsed->find("identityPublicKey");
    ASSERT_TRUE(key && key->is_string());
    EXPECT_EQ(key->as_string().size(), 43u);
    std::optional<std::string> name = phone_pairing::computer_display_name();
    EXPECT_EQ(base::json::write(*parsed->find("computerName")), name ? base::json::write(*name) : "null");
    EXPECT_EQ(identity.find("identityPublicKey"), 2u);
    EXPECT_EQ(call("zorva_phone_existing_identity"), identity);
    EXPECT_EQ(call("zorva_phone_identity"), identity);
    // Nothing secret or private reaches stderr.
    EXPECT_EQ(app.stderr_text().find("desktop-identity-seed"), std::string::npos);
}

}  // namespace

namespace {

class PhoneSignedIn : public ::testing::Test, protected support::SignInRig {
protected:
    PhoneSignedIn() : plane(server) { plane.companies(200, support::companies_json({"co-1"})); }
    support::FakeControlPlane plane;
    int next_id = 10;
    std::string call(support::HeadlessApp& app, std::string_view cmd, std::string_view args = "{}") {
        auto line = app.call(next_id++, cmd, args, "main");
        if (!line) return "<no reply>";
        return base::json::write(*line->find(line->find("ok")->as_bool() ? "value" : "error"));
    }
    static std::string approve_args(unsigned n, unsigned key) {
        return fmt::format(R"({{"request":{{"phoneId":"phone_{:032x}","phonePublicKey":"{}"}}}})", n,
                           phone_pairing_test::key_text(key));
    }
    static std::string id_args(unsigned n) { return fmt::format(R"({{"request":{{"phoneId":"phone_{:032x}"}}}})", n); }
};

TEST_F(PhoneSignedIn, ApproveUpToTheBoundForgetAndSeal) {
    support::HeadlessApp app(options);
    ASSERT_EQ(support::line_text(sign_in(app, 1, {"token-a", "token-r", "code-c"})), R"({"id":1,"ok":true,"value":null})");
    // The session names a company once one is resolved.
    ASSERT_NE(call(app, "zorva_native_companies_resolve").find("co-1"), std::string::npos);
    std::string first = call(app, "zorva_phone_pairing_approve", approve_args(0, 0));
    ASSERT_NE(first.find("approvalSignature"), std::string::npos) << first;
    auto signature = base::json::parse(first);
    EXPECT_EQ(signature->find("approvalSignature")->as_string().size(), 86u);
    // The same phone and key again: the same signature.
    EXPECT_EQ(call(app, "zorva_phone_pairing_approve", approve_args(0, 0)), first);
    for (unsigned n = 1; n < 256; ++n)
        ASSERT_NE(call(app, "zorva_phone_pairing_approve", approve_args(n, n)).find("approvalSignature"),
                  std::string::npos)
            << n;
    // A replaced key keeps the count; a new phone does not fit.
    EXPECT_NE(call(app, "zorva_phone_pairing_approve", approve_args(7, 900)).find("approvalSignature"), std::string::npos);
    EXPECT_EQ(call(app, "zorva_phone_pairing_approve", approve_args(256, 256)),
              R"({"code":"too_many_phones","message":"This computer has approved as many phones as it can. Remove one first."})");
    EXPECT_EQ(call(app, "zorva_phone_approved", id_args(7)), R"({"approved":true})");
    EXPECT_EQ(call(app, "zorva_phone_approved", id_args(256)), R"({"approved":false})");
    EXPECT_EQ(call(app, "zorva_phone_forget_phone", id_args(7)), "null");
    EXPECT_EQ(call(app, "zorva_phone_approved", id_args(7)), R"({"approved":false})");
    EXPECT_NE(call(app, "zorva_phone_pairing_approve", approve_args(256, 256)).find("approvalSignature"),
              std::string::npos);

    // The seal: a handle that names nothing, a project no daemon runs, a phone with another key.
    std::string sealed = call(app, "zorva_phone_envelopes_seal",
                              fmt::format(R"({{"request":{{"phones":[{{"phoneId":"phone_{:032x}","publicKey":"{}"}}],)"
                                          R"("projects":[{{"repositoryHandleId":"repo_x","projectId":"A"}},)"
                                          R"([null,"pd_{}","B"]]}}}})",
                                          1, phone_pairing_test::key_text(2), std::string(32, '0')));
    EXPECT_EQ(sealed.find(R"({"envelopes":[],"skipped":[{"phoneId":"phone_)"), 0u) << sealed;
    EXPECT_NE(sealed.find(R"({"projectId":"A","code":"not_found")"), std::string::npos) << sealed;
    EXPECT_NE(sealed.find(R"({"projectId":"B","code":"not_running")"), std::string::npos) << sealed;
    keep_stderr(app);
}

// A signed-in account with no active company (none resolved yet) is signed in for pairing:
// the session view's device pairs, without a control-plane session.
TEST_F(PhoneSignedIn, ASignedInAccountWithNoCompanyPairsAndSeals) {
    support::HeadlessApp app(options);
    ASSERT_EQ(support::line_text(sign_in(app, 1, {"token-a", "token-r", "code-c"})), R"({"id":1,"ok":true,"value":null})");
    std::string session = call(app, "zorva_native_auth_session");
    ASSERT_NE(session.find(R"("status":"ready")"), std::string::npos) << session;
    ASSERT_NE(session.find(R"("companyId":null)"), std::string::npos) << session;
    ASSERT_NE(session.find(R"("deviceId":"device_)"), std::string::npos) << session;
    std::string approved = call(app, "zorva_phone_pairing_approve", approve_args(3, 3));
    ASSERT_NE(approved.find("approvalSignature"), std::string::npos) << approved;
    EXPECT_EQ(call(app, "zorva_phone_pairing_approve", approve_args(3, 3)), approved);
    EXPECT_EQ(call(app, "zorva_phone_approved", id_args(3)), R"({"approved":true})");
    EXPECT_EQ(call(app, "zorva_phone_approved", id_args(4)), R"({"approved":false})");
    EXPECT_EQ(call(app, "zorva_phone_envelopes_seal", R"({"request":{"phones":[],"projects":[]}})"),
              R"({"envelopes":[],"skipped":[]})");
    std::string sealed = call(app, "zorva_phone_envelopes_seal",
                              fmt::format(R"({{"request":{{"phones":[{{"phoneId":"phone_{:032x}","publicKey":"{}"}}],)"
                                          R"("projects":[{{"repositoryHandleId":"repo_x","projectId":"A"}}]}}}})",
                                          3, phone_pairing_test::key_text(3)));
    EXPECT_EQ(sealed.find(R"({"envelopes":[],"skipped":[)"), 0u) << sealed;
    EXPECT_NE(sealed.find(R"({"projectId":"A","code":"not_found")"), std::string::npos) << sealed;
    // No control-plane call was needed for any of it.
    EXPECT_EQ(server.count("GET", std::string(support::kCompaniesRoute)), 0u);
    keep_stderr(app);
}

}  // namespace
