// The approval and envelope formats to the byte: the RFC 8032 key pair, the two signed
// messages, the sealed envelope opened by a phone, and the validators that guard them.
#include <gtest/gtest.h>

#include "support/freed_bytes_watch.hpp"
#include "test_phone.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/json.hpp"
#include "zorva/phone_pairing/wire.hpp"

namespace {

using namespace phone_pairing;
using phone_pairing_test::TestPhone;

// Pins down the bytes that are signed and sealed, so that a phone which rebuilds them
// independently gets the same result. Small builders supply fixed ids, seeds and a valid envelope;
// tests then compare exact output, or spoil one input and expect a refusal. Signed messages are
// checked with the identity's public key, and sealed envelopes are opened with a TestPhone's
// secret key. The remaining tests cover the label and host rules and the wiping of the password.
const std::string kPhone = "phone_" + std::string("0123456789abcdef") + "0123456789abcdef";
const std::string kDevice = "device_" + std::string("fedcba9876543210") + "fedcba9876543210";

// For literals known to be valid lower-case hex; the result is unwrapped without a check.
base::Bytes hex(std::string_view text) { return *base::hex_decode_lower(text); }

// The seed must be 64 hex digits, because the span takes 32 bytes without looking at the decoded
// size.
IdentityKeyPair identity_of(std::string_view seed_hex) {
    base::Bytes seed = hex(seed_hex);
    return *IdentityKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// The bytes 00, 01 up to 1f make the key easy to find inside the expected hex of the approval
// message.
PublicKey counting_key() {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// A valid envelope that tests alter one member at a time. The project holds quotes and a
// three-byte character, and the password a backslash, so the JSON escaping is exercised too. The
// schema version is left at its default.
PhoneEnvelope envelope_for(const std::string& phone, std::uint64_t issued_at = 1734400000123) {
    PhoneEnvelope e;
    e.phoneId = phone;
    e.deviceId = kDevice;
    e.projectId = "Shop \"front\" ✓";
    e.serverId = "srv-1_A";
    e.daemonPublicKeyB64 = base::base64_encode_padded(std::vector<std::uint8_t>(32, 7));
    e.relayEndpoint = "relay.example.test:443";
    e.relayUseTls = false;
    e.password = base::SecureString("pass\\word-0123456789");
    e.issuedAt = issued_at;
    return e;
}

TEST(Wire, Rfc8032TestVectorOne) {
    IdentityKeyPair pair = identity_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    EXPECT_EQ(base::hex_encode(pair.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Signs the empty message. Ed25519 signatures are deterministic, so the bytes can be compared
    // with a constant.
    Signature signature = pair.sign({});
    EXPECT_EQ(base::hex_encode(signature),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
              "f5f0595bbe24655141438e7a100b");
    EXPECT_EQ(pair.public_key_text().size(), 43u);
    EXPECT_EQ(pair.public_key_text().find('='), std::string::npos);
}

TEST(Wire, ApprovalMessageMatchesTheFixtureAndItsSignatureChecks) {
    auto message = approval_message(kPhone, counting_key(), kDevice);
    ASSERT_TRUE(message);
    // Each text is preceded by its length as four big-endian bytes: 1e for the 30-byte tag, 26 for
    // the 38-byte phone id, 27 for the 39-byte device id. The key has a fixed size and goes in
    // without a length. Together: 4 + 30 + 4 + 38 + 32 + 4 + 39 = 151. Changing the order or a
    // prefix would make phones refuse the signatures.
    EXPECT_EQ(base::hex_encode(*message),
              "0000001e766f726c616e2d7a6f7276612f70686f6e652d617070726f76616c2f76310000002670686f6e655f30313233"
              "34353637383961626364656630313233343536373839616263646566000102030405060708090a0b0c0d0e0f10111213"
              "1415161718191a1b1c1d1e1f000000276465766963655f66656463626139383736353433323130666564636261393837"
              "36353433323130");
    EXPECT_EQ(message->size(), 151u);

    IdentityKeyPair identity = identity_of(std::string(64, '1'));
    auto signature = sign_phone_approval(identity, kPhone, counting_key(), kDevice);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(phone_pairing_test::verifies(identity.public_key(), *message, *signature));
    // A flipped bit, another device (another account's sign-in), another key: refused.
    Signature bad = *signature;
    bad[10] ^= 1;
    EXPECT_FALSE(phone_pairing_test::verifies(identity.public_key(), *message, bad));
    // The message itself is valid here; only the signature does not belong to it. That is what
    // ties an approval to one device.
    auto other_device = approval_message(kPhone, counting_key(), "device_" + std::string(32, '9'));
    EXPECT_FALSE(phone_pairing_test::verifies(identity.public_key(), *other_device, *signature));
    PublicKey other_key = counting_key();
    other_key[0] = 0xff;
    EXPECT_FALSE(phone_pairing_test::verifies(identity.public_key(), *approval_message(kPhone, other_key, kDevice),
                                              *signature));
    // Refused ids: an upper-case digit, a 33rd digit.
    EXPECT_FALSE(sign_phone_approval(identity, "phone_" + std::string(31, 'a') + "A", counting_key(), kDevice));
    // Signing applies the id rules itself, so a malformed id yields no signature even if the
    // caller did not check it.
    EXPECT_FALSE(sign_phone_approval(identity, kPhone + "a", counting_key(), kDevice));
    EXPECT_FALSE(sign_phone_approval(identity, kPhone, counting_key(), kDevice + "0"));
}

TEST(Wire, EnvelopeMessageLayoutBoundsAndReplays) {
    const std::string project = "Proj ✓";  // 8 bytes
    base::Bytes ciphertext(100, 0xab);
    auto message = envelope_message(kPhone, kDevice, project, 0x0001020304050607, ciphertext);
    ASSERT_TRUE(message);
    // The fixed part is 34 bytes for the tag with its length, 42 for the phone id, 43 for the
    // device id, 4 for the project's length and 8 for the time, which makes 131. The ciphertext
    // comes last and has no length of its own: it is whatever remains.
    EXPECT_EQ(message->size(), 131 + project.size() + ciphertext.size());
    EXPECT_TRUE(std::equal(ciphertext.begin(), ciphertext.end(), message->end() - 100));
    EXPECT_EQ(base::hex_encode(std::span(message->data(), 34)),
              "0000001e" + base::hex_encode(base::as_bytes("vorlan-zorva/phone-envelope/v1")));
    // The offset of the project's first byte: 34 for the tag with its length, plus three more
    // 4-byte lengths, gives 46, and the ids add 38 and 39, so 123. The project's length sits in
    // the 4 bytes before it, and the time starts 8 bytes after it, once the project ends.
    std::size_t at = 46 + kPhone.size() + kDevice.size();
    EXPECT_EQ(base::hex_encode(std::span(message->data() + at - 4, 4)), "00000008");
    // The time is written high byte first; the ascending digits would show any other order.
    EXPECT_EQ(base::hex_encode(std::span(message->data() + at + 8, 8)), "0001020304050607");

    IdentityKeyPair identity = identity_of(std::string(64, '2'));
    auto signature = sign_phone_envelope(identity, kPhone, kDevice, project, 1000, ciphertext);
    ASSERT_TRUE(signature);
    using phone_pairing_test::envelope_verifies;
    EXPECT_TRUE(envelope_verifies(identity.public_key(), kPhone, kDevice, project, 1000, ciphertext, *signature));
    // A replay under another moment, project, phone or device does not verify.
    EXPECT_FALSE(envelope_verifies(identity.public_key(), kPhone, kDevice, project, 1001, ciphertext, *signature));
    EXPECT_FALSE(envelope_verifies(identity.public_key(), kPhone, kDevice, "Other", 1000, ciphertext, *signature));
    EXPECT_FALSE(envelope_verifies(identity.public_key(), "phone_" + std::string(32, 'b'), kDevice, project, 1000,
                                   ciphertext, *signature));
    EXPECT_FALSE(envelope_verifies(identity.public_key(), kPhone, "device_" + std::string(32, '1'), project, 1000,
                                   ciphertext, *signature));
    base::Bytes swapped = ciphertext;
    // Only the last byte changes, so the signature must cover the ciphertext to its end.
    swapped[99] ^= 1;
    EXPECT_FALSE(envelope_verifies(identity.public_key(), kPhone, kDevice, project, 1000, swapped, *signature));

    // The bounds: issuedAt 1..2^53-1, a ciphertext of at most 4096 bytes (an empty one passes).
    EXPECT_FALSE(sign_phone_envelope(identity, kPhone, kDevice, project, 0, ciphertext));
    // 2^53 is the first value refused. Up to 2^53-1 a reader that keeps JSON numbers as doubles
    // still holds every integer exactly.
    EXPECT_FALSE(sign_phone_envelope(identity, kPhone, kDevice, project, 9007199254740992, ciphertext));
    EXPECT_TRUE(sign_phone_envelope(identity, kPhone, kDevice, project, 1, ciphertext));
    EXPECT_TRUE(sign_phone_envelope(identity, kPhone, kDevice, project, 9007199254740991, ciphertext));
    EXPECT_TRUE(sign_phone_envelope(identity, kPhone, kDevice, project, 5, base::Bytes(4096)));
    EXPECT_FALSE(sign_phone_envelope(identity, kPhone, kDevice, project, 5, base::Bytes(4097)));
    EXPECT_TRUE(sign_phone_envelope(identity, kPhone, kDevice, project, 5, {}));
    // The project goes through the label rules before signing, and a leading space breaks them.
    EXPECT_FALSE(sign_phone_envelope(identity, kPhone, kDevice, " lead", 5, ciphertext));
}

TEST(Wire, EnvelopeOpensToTheCompactDocumentAndEverySealDiffers) {
    // Each TestPhone draws a new key pair, so the one made at the end with the same id is a
    // different recipient: opening depends on the key, not on the id.
    TestPhone phone(kPhone);
    PhoneEnvelope envelope = envelope_for(kPhone);
    auto first = build_phone_envelope(phone.public_key, envelope);
    auto second = build_phone_envelope(phone.public_key, envelope);
    ASSERT_TRUE(first && second);
    // Sealing uses a fresh one-time key pair each time, so equal plaintexts give different
    // envelopes.
    EXPECT_NE(*first, *second);
    // The member order and the lack of white space are part of the comparison, so reordering the
    // writer's fields fails here even though the JSON would mean the same.
    const std::string expected =
        R"({"schemaVersion":"ZorvaPhoneEnvelopeV1","phoneId":")" + kPhone + R"(","deviceId":")" + kDevice +
        R"(","projectId":"Shop \"front\" ✓","serverId":"srv-1_A","daemonPublicKeyB64":")" +
        base::base64_encode_padded(std::vector<std::uint8_t>(32, 7)) +
        R"(","relayEndpoint":"relay.example.test:443","relayUseTls":false,"password":"pass\\word-0123456789","issuedAt":1734400000123})";
    EXPECT_EQ(phone.open(*first), expected);
    EXPECT_EQ(phone.open(*second), expected);
    // A sealed box adds 48 bytes: the 32-byte one-time public key and a 16-byte authentication
    // tag.
    EXPECT_EQ(first->size(), expected.size() + 48);
    // Another phone cannot open it.
    EXPECT_FALSE(TestPhone(kPhone).open(*first));
}

// Puts the variable-length members at their longest accepted size together. Each may be valid
// alone while the sum outgrows the sealed limit, so raising any single limit should be tried
// against this test.
TEST(Wire, TheLargestDocumentSealsWithinTheBound) {
    TestPhone phone(kPhone);
    PhoneEnvelope e = envelope_for(kPhone, 9007199254740991);
    e.projectId.clear();
    for (int i = 0; i < 64; ++i) e.projectId += "😀";  // 128 UTF-16 units, 256 bytes
    e.serverId = std::string(64, 'z');
    e.relayEndpoint = std::string(253, 'h') + ":65535";
    // Quotes are the costly choice: each needs a backslash, so the 512 allowed bytes double in the
    // document.
    e.password = base::SecureString(std::string(512, '"'));  // 1024 bytes once escaped
    auto sealed = build_phone_envelope(phone.public_key, e);
    ASSERT_TRUE(sealed);
    EXPECT_LE(sealed->size(), kMaxSealedEnvelope);
    auto opened = phone.open(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(base::json::parse(*opened));
}

TEST(Wire, RefusedEnvelopeMembers) {
    TestPhone phone(kPhone);
    // Names one defect and applies it to a good envelope. The lambdas capture nothing, so they
    // convert to plain function pointers.
    struct Case {
        const char* name;
        void (*spoil)(PhoneEnvelope&);
    };
    // Several cases sit just past a limit: 65 characters for the server id, 513 for the password,
    // 0 and 2^53 for the time. The C1 control U+0085 is two bytes in UTF-8, neither of them below
    // 0x20, so a test for low bytes alone would let it through.
    const Case cases[] = {
        {"schema", [](PhoneEnvelope& e) { e.schemaVersion = "ZorvaPhoneEnvelopeV2"; }},
        {"phone id", [](PhoneEnvelope& e) { e.phoneId = "phone_x"; }},
        {"device id", [](PhoneEnvelope& e) { e.deviceId = "device_" + std::string(32, 'G'); }},
        {"project trailing space", [](PhoneEnvelope& e) { e.projectId = "a "; }},
        {"server id empty", [](PhoneEnvelope& e) { e.serverId = ""; }},
        {"server id 65", [](PhoneEnvelope& e) { e.serverId = std::string(65, 'a'); }},
        {"server id dot", [](PhoneEnvelope& e) { e.serverId = "a.b"; }},
        {"key unpadded", [](PhoneEnvelope& e) { e.daemonPublicKeyB64.pop_back(); }},
        {"key url alphabet", [](PhoneEnvelope& e) { e.daemonPublicKeyB64[0] = '-'; }},
        {"relay no port", [](PhoneEnvelope& e) { e.relayEndpoint = "relay:"; }},
        {"password empty", [](PhoneEnvelope& e) { e.password = base::SecureString(); }},
        {"password 513", [](PhoneEnvelope& e) { e.password = base::SecureString(std::string(513, 'p')); }},
        {"password line feed", [](PhoneEnvelope& e) { e.password = base::SecureString("a\nb"); }},
        {"password C1", [](PhoneEnvelope& e) { e.password = base::SecureString("a\u0085b"); }},
        {"issuedAt 0", [](PhoneEnvelope& e) { e.issuedAt = 0; }},
        {"issuedAt 2^53", [](PhoneEnvelope& e) { e.issuedAt = 9007199254740992; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so a refusal can come only from the member just spoiled.
        PhoneEnvelope e = envelope_for(kPhone);
        c.spoil(e);
        EXPECT_FALSE(build_phone_envelope(phone.public_key, e)) << c.name;
    }
    // The counterpart to the 513 case: 512 bytes must pass, which fixes the limit from both sides.
    PhoneEnvelope longest = envelope_for(kPhone);
    longest.password = base::SecureString(std::string(512, 'p'));
    EXPECT_TRUE(build_phone_envelope(phone.public_key, longest));
}

TEST(Wire, ThePlaintextAndPasswordLeaveNoUnwipedCopy) {
    TestPhone phone(kPhone);
    // Static storage keeps the test's own copy of the secret out of the memory that gets freed.
    static constexpr char secret[] = "pw-never-left-behind-0123456789";
    PhoneEnvelope e = envelope_for(kPhone);
    e.password = base::SecureString(secret);
    // Made once the envelope already holds the password, since it has to be told which bytes to
    // look for. Both the successful builds and the refused one below run while it exists.
    support::FreedBytesWatch watch(secret);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(build_phone_envelope(phone.public_key, e));
    e.issuedAt = 0;  // refused after the checks: nothing written
    EXPECT_FALSE(build_phone_envelope(phone.public_key, e));
    EXPECT_EQ(watch.hits(), 0u);
}

TEST(Wire, CleanLabelsAndHostPorts) {
    EXPECT_TRUE(is_clean_label("a b"));
    EXPECT_TRUE(is_clean_label(std::string(128, 'a')));
    EXPECT_FALSE(is_clean_label(std::string(129, 'a')));
    std::string astral;
    for (int i = 0; i < 64; ++i) astral += "😀";
    // Length is counted in UTF-16 units: 64 emoji are 256 bytes but 128 units and just fit, and a
    // single further letter makes 129.
    EXPECT_TRUE(is_clean_label(astral));
    EXPECT_FALSE(is_clean_label(astral + "a"));
    // The string with a NUL needs its explicit length of 3; without it the text would end after
    // "a", which is a good label. The no-break space shows that the ban on outer spaces is not
    // limited to ASCII, and the final entry is not valid UTF-8.
    for (const std::string& bad : std::vector<std::string>{"", " a", "a ", "a\tb", "a\u0085b", "\u00a0a", "a\x7f",
                                                          std::string("a\0b", 3), "a\xff"})
        EXPECT_FALSE(is_clean_label(bad)) << bad;

    EXPECT_TRUE(is_host_port("relay.example.test:443"));
    // The port is judged by its form, one to five digits, and not by its value, so 99999 passes
    // although no such port exists.
    EXPECT_TRUE(is_host_port("relay-1:99999"));
    EXPECT_TRUE(is_host_port(std::string(253, 'a') + ":12345"));  // 259 bytes
    // One byte more than the accepted host of 253, with the same port, so the host's length is
    // what fails.
    EXPECT_FALSE(is_host_port(std::string(254, 'a') + ":12345"));
    // Among these are a missing host or port, six port digits, a second colon, a space and an
    // underscore. Bracketed IPv6 addresses are refused too, so a relay has to be given by a name
    // or a dotted form.
    for (std::string_view bad : {"relay.example.test:", ":443", "relay:123456", "[::1]:443", "a:b:443", "relay",
                                 "re lay:443", "relay:44a", "relay_x:443", "-relay:+1"})
        EXPECT_FALSE(is_host_port(bad)) << bad;
}

}  // namespace
