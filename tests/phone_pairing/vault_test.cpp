// The pairing vault: the identity's seed and the approvals document, their rules, and the
// bodies of the phone commands over a real encrypted native state.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "pairing_fixture.hpp"
#include "test_phone.hpp"
#include "zorva/phone_pairing/desktop.hpp"

namespace {

using namespace phone_pairing;
using namespace phone_pairing_test;

// Checks how the seed and the approvals document are created, read, changed and refused. Tests
// that touch storage build their own PairingVault, plant or inspect raw values with put and get,
// and run the pairing functions on its state, while commits_during counts the commits a lambda
// causes. The first call that needs an identity writes the seed together with an empty approvals
// set, and approving then adds to that set. Stored values that break the rules yield the custody
// error and are not repaired.
const std::string kDevice = device_id(1);
const CommandError kCustody = custody_unavailable();

// Phone i goes under device i % devices + 1, so with two devices the even phones land under device
// 1 and the odd ones under device 2. The count is the total over the devices, which is what the
// limit of 256 applies to.
std::string many_phones(unsigned count, unsigned devices = 2) {
    StoredApprovals approvals;
    for (unsigned i = 0; i < count; ++i) approvals.devices[device_id(i % devices + 1)][phone_id(i)] = key_text(i);
    return write_approvals(approvals);
}

PublicKey key_of(unsigned n) { return *base::decode_base64_key(key_text(n)); }

TEST(PairingVault, TheFirstIdentityWritesSeedAndEmptySetInOneCommit) {
    PairingVault vault;
    // The star unwraps the Result, leaving an optional: a vault without a seed is a successful
    // answer of "none", not an error.
    EXPECT_EQ(*load_existing_desktop_identity(*vault.state), std::nullopt);
    EXPECT_FALSE(vault.get(kIdentitySeedKey));  // asking created nothing
    // Starts out as a failure so that the ASSERT below can pass only if the lambda really assigned
    // an identity.
    base::Result<IdentityKeyPair, CommandError> identity = base::fail(kCustody);
    EXPECT_EQ(vault.commits_during([&] { identity = get_desktop_identity(*vault.state); }), 1);
    ASSERT_TRUE(identity);
    EXPECT_EQ(vault.get(kIdentitySeedKey)->size(), 32u);
    EXPECT_EQ(vault.get(kApprovedPhonesKey), R"({"devices":{}})");
    // 32 bytes are 256 bits, which at 6 bits a character need 43 characters once the padding is
    // left off.
    EXPECT_EQ(identity->public_key_text().size(), 43u);
    EXPECT_EQ(vault.commits_during([&] {
        EXPECT_EQ(get_desktop_identity(*vault.state)->public_key(), identity->public_key());
        EXPECT_EQ((*load_existing_desktop_identity(*vault.state))->public_key(), identity->public_key());
    }),
              0);
}

// A seed that is present but unusable must not be treated as a missing one: making a new identity
// over it would destroy the evidence and orphan the phones that know the old key. The lengths 31
// and 33 sit on either side of the required 32.
TEST(PairingVault, ASeedOfTheWrongLengthIsReportedEveryTimeAndStays) {
    for (std::size_t length : {31u, 33u}) {
        PairingVault vault;
        const std::string seed(length, '\x42');
        vault.put(kIdentitySeedKey, seed);
        EXPECT_EQ(get_desktop_identity(*vault.state).error(), kCustody) << length;
        EXPECT_EQ(load_existing_desktop_identity(*vault.state).error(), kCustody);
        EXPECT_EQ(approve_phone(*vault.state, kDevice, phone_id(1), key_of(1)).error(), kCustody);
        EXPECT_EQ(load_seal_context(*vault.state, kDevice).error(), kCustody);
        // Asked again after the other calls, to show that none of them replaced the seed along the
        // way.
        EXPECT_EQ(get_desktop_identity(*vault.state).error(), kCustody);
        EXPECT_EQ(vault.get(kIdentitySeedKey), seed);
        EXPECT_FALSE(vault.get(kApprovedPhonesKey));
    }
}

TEST(PairingVault, ApprovalsDocumentsAreReadStrictly) {
    const std::string doc = R"({"devices":{")" + kDevice + R"(":{")" + phone_id(1) + R"(":")" + key_text(1) + R"("}}})";
    // One stored text and whether it must be readable; the readable ones must also have phone 1
    // approved under kDevice.
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"compact", doc, true},
        {"trailing white space", doc + " \n", true},
        {"array form", R"([{")" + kDevice + R"(":{")" + phone_id(1) + R"(":")" + key_text(1) + R"("}}])", true},
        {"a repeated phone keeps its last key",
         R"({"devices":{")" + kDevice + R"(":{")" + phone_id(1) + R"(":"x",")" + phone_id(1) + R"(":")" + key_text(1) +
             R"("}}})",
         true},
        {"extra top-level member", R"({"devices":{},"x":1})", false},
        {"trailing text", doc + "x", false},
        {"repeated devices", R"({"devices":{},"devices":{}})", false},
        {"missing devices", "{}", false},
        {"number as key", R"({"devices":{")" + kDevice + R"(":{")" + phone_id(1) + R"(":5}}})", false},
        {"phones not a map", R"({"devices":{")" + kDevice + R"(":[]}})", false},
        {"not JSON", "\xff", false},
    };
    // A new vault for each case keeps one planted document from affecting the next.
    for (const Case& c : cases) {
        PairingVault vault;
        vault.put(kApprovedPhonesKey, c.text);
        auto approved = is_phone_approved(*vault.state, kDevice, phone_id(1));
        if (c.readable) {
            EXPECT_EQ(approved, true) << c.name;
        } else {
            EXPECT_EQ(approved.error(), kCustody) << c.name;
            // Forgetting rewrites the document, so it has to stop at one it cannot read; otherwise
            // the write would replace approvals nobody could parse. The next check confirms that
            // the text is still there byte for byte.
            EXPECT_EQ(forget_phone(*vault.state, phone_id(1)).error(), kCustody) << c.name;
            EXPECT_EQ(vault.get(kApprovedPhonesKey), c.text) << c.name;
        }
    }
}

TEST(PairingVault, CheckApprovedPhones) {
    EXPECT_TRUE(check_approved_phones({}));
    // Three devices share the 256 phones, so the limit is shown to be on the sum and not on one
    // device's share.
    EXPECT_TRUE(check_approved_phones(*parse_approvals(many_phones(256, 3))));
    EXPECT_FALSE(check_approved_phones(*parse_approvals(many_phones(257, 3))));
    auto with = [](std::string device, std::string phone, std::string key) {
        StoredApprovals a;
        a.devices[device][phone] = key;
        return check_approved_phones(a);
    };
    EXPECT_TRUE(with(kDevice, phone_id(1), key_text(1)));
    EXPECT_FALSE(with("device_" + std::string(32, 'A'), phone_id(1), key_text(1)));
    EXPECT_FALSE(with(kDevice, "phone_1", key_text(1)));
    EXPECT_FALSE(with(kDevice, phone_id(1), key_text(1) + "="));
    // 43 characters carry 258 bits for a 256-bit key, so the last two must be zero. "B" is 000001
    // and sets one of them; accepting it would give the same key two spellings.
    EXPECT_FALSE(with(kDevice, phone_id(1), std::string(42, 'A') + "B"));  // leftover bits
}

TEST(PairingVault, ASetAsideSnapshotGoesOnAsAFreshVault) {
    PairingVault vault;
    auto first = get_desktop_identity(*vault.state);
    ASSERT_TRUE(first);
    ASSERT_TRUE(approve_phone(*vault.state, kDevice, phone_id(1), key_of(1)));
    std::filesystem::path snapshot = vault.snapshot();
    // The temporary stream closes at the end of this statement, so the damaged contents are on
    // disk before the next call. The same state object is used afterwards, so the test also needs
    // the operations to notice what the file now holds.
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << "not a vault";
    // Until an identity is made again there is none, and nothing is approved.
    EXPECT_EQ(*load_existing_desktop_identity(*vault.state), std::nullopt);
    EXPECT_EQ(is_phone_approved(*vault.state, kDevice, phone_id(1)), false);
    auto second = get_desktop_identity(*vault.state);
    ASSERT_TRUE(second);
    // The new identity has a new seed, so signatures made by the first one do not verify against
    // it.
    EXPECT_NE(second->public_key(), first->public_key());
    EXPECT_EQ(vault.get(kApprovedPhonesKey), R"({"devices":{}})");
}

TEST(PairingVault, ApproveSignsFilesAndBounds) {
    PairingVault vault;
    TestPhone phone(phone_id(7));
    // No identity exists yet: approving makes one, signs with it and files the phone's key in a
    // single call. The later get_desktop_identity must return that same identity for the signature
    // to verify.
    auto signature = approve_phone(*vault.state, kDevice, phone.id, phone.public_key);
    ASSERT_TRUE(signature);
    auto identity = get_desktop_identity(*vault.state);
    EXPECT_TRUE(approval_verifies(identity->public_key(), phone, kDevice, *signature));
    EXPECT_FALSE(approval_verifies(identity->public_key(), phone, device_id(2), *signature));
    const std::string stored = *vault.get(kApprovedPhonesKey);
    EXPECT_EQ(stored, R"({"devices":{")" + kDevice + R"(":{")" + phone.id + R"(":")" + phone.key_text() + R"("}}})");
    // Again with the same key: the same signature, the same document.
    EXPECT_EQ(approve_phone(*vault.state, kDevice, phone.id, phone.public_key), signature);
    EXPECT_EQ(vault.get(kApprovedPhonesKey), stored);
    // Another device (another account's sign-in) sees it as not approved; this one does,
    // whatever key is stored.
    EXPECT_EQ(is_phone_approved(*vault.state, device_id(2), phone.id), false);
    // The question takes no key, so a true answer says only that the phone is listed under this
    // device.
    EXPECT_EQ(is_phone_approved(*vault.state, kDevice, phone.id), true);
}

TEST(PairingVault, TwoHundredFiftySixPhonesAndAReplacedKeyPassANewPhoneDoesNot) {
    PairingVault vault;
    // Making the identity also writes an approvals document, so the hand-made set is put in after
    // it.
    ASSERT_TRUE(get_desktop_identity(*vault.state));
    vault.put(kApprovedPhonesKey, many_phones(256));
    // Phone 0 sits under device 1: a new key replaces its own.
    ASSERT_TRUE(approve_phone(*vault.state, device_id(1), phone_id(0), key_of(999)));
    EXPECT_EQ(parse_approvals(*vault.get(kApprovedPhonesKey))->devices[device_id(1)][phone_id(0)], key_text(999));
    const std::string full = *vault.get(kApprovedPhonesKey);
    // Device 1 holds only 128 of the 256 phones, yet a new one is refused because the limit spans
    // devices. The refusal must come before any write, hence zero commits.
    EXPECT_EQ(vault.commits_during([&] {
        EXPECT_EQ(approve_phone(*vault.state, device_id(1), phone_id(5000), key_of(5000)).error(), too_many_phones());
        // Phone 1 is under device 2 only: approving it under device 1 is a new phone too.
        EXPECT_EQ(approve_phone(*vault.state, device_id(1), phone_id(1), key_of(1)).error(), too_many_phones());
    }),
              0);
    EXPECT_EQ(vault.get(kApprovedPhonesKey), full);
}

// The identity is committed before the device id is judged, and the refusal does not roll it back.
// The approvals set stays empty because nothing was filed.
TEST(PairingVault, AnIdentityMadeByAFailingApproveSurvives) {
    PairingVault vault;
    EXPECT_EQ(approve_phone(*vault.state, "device_bad", phone_id(1), key_of(1)).error(), invalid_request());
    EXPECT_TRUE(*load_existing_desktop_identity(*vault.state));
    EXPECT_EQ(vault.get(kApprovedPhonesKey), R"({"devices":{}})");
}

TEST(PairingVault, ForgetRemovesThePhoneUnderEveryDeviceAndDropsEmptyEntries) {
    PairingVault vault;
    // Phone 1 gets a different key under each device, which shows that forgetting goes by id
    // alone. Afterwards devices 1 and 3 have no phones left and vanish from the document, while
    // device 2 stays for phone 2.
    for (unsigned d : {1u, 2u, 3u}) ASSERT_TRUE(approve_phone(*vault.state, device_id(d), phone_id(1), key_of(d)));
    ASSERT_TRUE(approve_phone(*vault.state, device_id(2), phone_id(2), key_of(2)));
    ASSERT_TRUE(forget_phone(*vault.state, phone_id(1)));
    EXPECT_EQ(vault.get(kApprovedPhonesKey),
              R"({"devices":{")" + device_id(2) + R"(":{")" + phone_id(2) + R"(":")" + key_text(2) + R"("}}})");
    // A phone that is nowhere: nothing written.
    EXPECT_EQ(vault.commits_during([&] { ASSERT_TRUE(forget_phone(*vault.state, phone_id(1))); }), 0);
    // Forgetting needs no identity and makes none.
    PairingVault empty;
    ASSERT_TRUE(forget_phone(*empty.state, phone_id(1)));
    EXPECT_FALSE(empty.get(kIdentitySeedKey));
}

TEST(PairingVault, TheSealContextHoldsOneDevicesPhones) {
    PairingVault vault;
    ASSERT_TRUE(get_desktop_identity(*vault.state));
    vault.put(kApprovedPhonesKey, many_phones(6, 2));
    auto context = load_seal_context(*vault.state, device_id(1));
    ASSERT_TRUE(context);
    // Of phones 0 to 5, device 1 has 0, 2 and 4.
    ASSERT_EQ(context->phones.size(), 3u);
    EXPECT_EQ(context->phones.at(phone_id(0)), key_of(0));
    // A device without an entry gives an empty list, not an error.
    EXPECT_TRUE(load_seal_context(*vault.state, device_id(9))->phones.empty());
    // The whole set is checked before one device's part is taken: device 1 alone would have 129
    // phones, but the total of 257 makes the load fail.
    vault.put(kApprovedPhonesKey, many_phones(257));
    EXPECT_EQ(load_seal_context(*vault.state, device_id(1)).error(), kCustody);
    // The seal makes the identity when there is none.
    PairingVault fresh;
    ASSERT_TRUE(load_seal_context(*fresh.state, kDevice));
    EXPECT_EQ(fresh.get(kIdentitySeedKey)->size(), 32u);
}

// The vault starts without an identity, so the threads compete over creating it as well as over
// the document. An approval is a read, a change and a write; if two overlapped, one phone would
// disappear and the final count would fall below 24.
TEST(PairingVault, ParallelOperationsSerialiseAndLoseNoUpdate) {
    PairingVault vault;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 4; ++i) {
                // Gives the threads separate ranges, 0 to 3, 10 to 13 and so on up to 50 to 53, so
                // the 24 ids are distinct.
                unsigned n = t * 10 + i;
                EXPECT_TRUE(approve_phone(*vault.state, kDevice, phone_id(n), key_of(n)));
                EXPECT_TRUE(load_seal_context(*vault.state, kDevice));
            }
        });
    for (auto& thread : threads) thread.join();
    auto context = load_seal_context(*vault.state, kDevice);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->phones.size(), 24u);
}

TEST(PairingVault, DisplayNames) {
    EXPECT_EQ(display_name_from("  Desk\tTop  "), "Desk Top");
    EXPECT_EQ(display_name_from("ab\u202Ecd"), "abcd");
    // The literal is split because "\x01b" would be read as one longer hex escape.
    EXPECT_EQ(display_name_from("a\x01" "b"), "a b");
    EXPECT_EQ(display_name_from(std::string(70, 'x')), std::string(64, 'x'));
    // The cut to 64 leaves 63 letters and a space, and trimming after the cut removes that space.
    // Trimming only before it would leave the name ending in a blank.
    EXPECT_EQ(display_name_from(std::string(63, 'x') + " y"), std::string(63, 'x'));
    EXPECT_EQ(display_name_from(std::nullopt), std::nullopt);
    // Controls turn into spaces and the direction mark is dropped, so nothing is left after
    // trimming and the result is no name at all.
    EXPECT_EQ(display_name_from("  \x01\x02 \u2066"), std::nullopt);
    EXPECT_EQ(display_name_from("bad\xff"), std::nullopt);
    // The sanitizer alone does not trim: the final tab becomes a space and stays.
    EXPECT_EQ(sanitize_device_name("a\u2067b\u0085c\u0009"), "ab c ");
}

}  // namespace
