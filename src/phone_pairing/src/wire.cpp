/*
 * Defines the exact bytes this computer signs and the sealed form of a phone envelope. Ids are
 * checked before a message is built, so the signing functions return nothing for malformed input
 * instead of signing it. An envelope is validated, written as JSON and sealed to the phone's key;
 * its ciphertext is then signed together with the ids and the time. Message layouts are part of
 * the protocol: changing an order, width or prefix breaks verification on the other side.
 */
#include "zorva/phone_pairing/wire.hpp"

#include <sodium.h>

#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"

namespace phone_pairing {
namespace {

// Most significant byte first, whatever the host's byte order: 258 becomes 0, 0, 1, 2.
void put_u32(base::Bytes& out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

void put_u64(base::Bytes& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

void put_text(base::Bytes& out, std::string_view text) {
    const auto bytes = base::as_bytes(text);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A length-prefixed text (the domain and every id).
void put_framed(base::Bytes& out, std::string_view text) {
    // The length keeps neighbouring texts apart: without it "ab" then "c" and "a" then "bc" would
    // give the same signed bytes.
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    put_text(out, text);
}

bool is_phone_id(std::string_view text) { return base::is_prefixed_hex_id(text, kPhonePrefix); }
bool is_device_id(std::string_view text) { return base::is_prefixed_hex_id(text, kDevicePrefix); }

bool has_control(std::string_view text) {
    for (char32_t c : base::Scalars(text))
        if (base::is_control(c)) return true;
    return false;
}

// The password may take 1 to 512 bytes and must be free of control characters, and issuedAt may
// equal either end of its range. One bad member refuses the whole envelope.
bool envelope_members_valid(const PhoneEnvelope& e) {
    return e.schemaVersion == kEnvelopeSchema && is_phone_id(e.phoneId) && is_device_id(e.deviceId) &&
           is_clean_label(e.projectId) && base::is_server_id(e.serverId) && base::is_base64_key(e.daemonPublicKeyB64) &&
           is_host_port(e.relayEndpoint) && !e.password.empty() && e.password.size() <= 512 &&
           !has_control(e.password.view()) && e.issuedAt >= 1 && e.issuedAt <= kMaxIssuedAt;
}

}  // namespace

base::Result<IdentityKeyPair> IdentityKeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
    // libsodium has to be initialised before its other functions are used. The same seed always
    // gives the same pair, which is why storing the seed alone is enough.
    TRY(base::ensure_sodium());
    IdentityKeyPair pair;
    pair.secret_ = base::SecureBytes::zeroed(crypto_sign_SECRETKEYBYTES);
    if (crypto_sign_seed_keypair(pair.public_.data(), pair.secret_.data(), seed.data()) != 0)
        return base::fail(std::string("the key pair could not be derived"));
    return pair;
}

Signature IdentityKeyPair::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    // The length output is left null because a detached signature has a fixed size.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

std::optional<base::Bytes> approval_message(std::string_view phone_id, const PublicKey& phone_key,
                                            std::string_view device_id) {
    if (!is_phone_id(phone_id) || !is_device_id(device_id)) return std::nullopt;
    base::Bytes out;
    out.reserve(74 + phone_id.size() + device_id.size());
    put_framed(out, kApprovalDomain);
    put_framed(out, phone_id);
    // The key goes in without a length, since its size is fixed and can't blur where the device id
    // starts.
    out.insert(out.end(), phone_key.begin(), phone_key.end());
    put_framed(out, device_id);
    return out;
}

std::optional<base::Bytes> envelope_message(std::string_view phone_id, std::string_view device_id,
                                            std::string_view project_id, std::uint64_t issued_at,
                                            std::span<const std::uint8_t> ciphertext) {
    if (!is_phone_id(phone_id) || !is_device_id(device_id) || !is_clean_label(project_id)) return std::nullopt;
    if (ciphertext.size() > kMaxSealedEnvelope || issued_at < 1 || issued_at > kMaxIssuedAt) return std::nullopt;
    base::Bytes out;
    out.reserve(54 + phone_id.size() + device_id.size() + project_id.size() + ciphertext.size());
    put_framed(out, kEnvelopeDomain);
    put_framed(out, phone_id);
    put_framed(out, device_id);
    put_framed(out, project_id);
    put_u64(out, issued_at);
    // The ciphertext needs no length because it comes last: every part before it is
    // length-prefixed or of fixed width, so whatever remains is ciphertext.
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

std::optional<Signature> sign_phone_approval(const IdentityKeyPair& identity, std::string_view phone_id,
                                             const PublicKey& phone_key, std::string_view device_id) {
    auto message = approval_message(phone_id, phone_key, device_id);
    if (!message) return std::nullopt;
    return identity.sign(*message);
}

std::optional<Signature> sign_phone_envelope(const IdentityKeyPair& identity, std::string_view phone_id,
                                             std::string_view device_id, std::string_view project_id,
                                             std::uint64_t issued_at, std::span<const std::uint8_t> ciphertext) {
    auto message = envelope_message(phone_id, device_id, project_id, issued_at, ciphertext);
    if (!message) return std::nullopt;
    return identity.sign(*message);
}

std::optional<base::Bytes> build_phone_envelope(const PublicKey& phone_key, const PhoneEnvelope& envelope) {
    if (!envelope_members_valid(envelope) || !base::ensure_sodium()) return std::nullopt;
    // The writer wipes every block it outgrows; the plaintext it hands over is wiped when
    // it goes, whatever the seal's outcome.
    base::json::Writer writer{base::json::WipeOnGrowth{}};
    base::json::write_value(writer, envelope);
    base::SecureString plaintext = std::move(writer).take_secret();
    // The limit applies to the sealed size, so the plaintext may take at most kMaxSealedEnvelope
    // less the seal's overhead. envelope_message holds the ciphertext to the same limit.
    if (plaintext.size() + crypto_box_SEALBYTES > kMaxSealedEnvelope) return std::nullopt;
    base::Bytes sealed(plaintext.size() + crypto_box_SEALBYTES);
    // A sealed box is made with a throwaway sender key, so it hides the content but doesn't show
    // who sent it; the separate signature over the ciphertext does that.
    if (crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        phone_key.data()) != 0)
        return std::nullopt;
    return sealed;
}

// Spaces inside are allowed, at either end not. Length is counted in UTF-16 units, so a character
// outside the basic plane counts twice: 64 such emoji pass and 65 don't.
bool is_clean_label(std::string_view text) {
    if (text.empty() || !base::is_valid_utf8(text) || base::trim_white_space(text) != text) return false;
    if (base::utf16_length(text) > 128) return false;
    return !has_control(text);
}

}  // namespace phone_pairing
