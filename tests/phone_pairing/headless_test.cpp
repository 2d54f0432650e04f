// The six phone commands through the real binary's headless shell, signed out: the window
// check before everything, the form checks, the sign-in before the vault is opened, and
// the commands that work without a sign-in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "support/headless_app.hpp"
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
