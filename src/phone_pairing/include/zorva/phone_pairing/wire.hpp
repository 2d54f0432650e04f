#pragma once
// What a paired phone receives, fixed to the byte: the approval of its key and, per
// project, a sealed envelope with a signature that binds it to the phone, the signed-in
// device, the project and its moment of issue.
//
// Approval message:  u32 30, "vorlan-zorva/phone-approval/v1", u32 P, phone id,
//                    the phone's 32-byte key, u32 D, device id            (74 + P + D bytes)
// Envelope message:  u32 30, "vorlan-zorva/phone-envelope/v1", u32 P, phone id, u32 D,
//                    device id, u32 J, project id, u64 issuedAt, ciphertext (54 + P + D + J + C)
// Integers are big-endian; signatures are pure Ed25519 over the whole message. The sealed
// envelope is libsodium's anonymous sealed box of the compact JSON plaintext.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/codec.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/validators.hpp"

namespace phone_pairing {

inline constexpr std::string_view kApprovalDomain = "vorlan-zorva/phone-approval/v1";
inline constexpr std::string_view kEnvelopeDomain = "vorlan-zorva/phone-envelope/v1";
inline constexpr std::string_view kEnvelopeSchema = "ZorvaPhoneEnvelopeV1";
inline constexpr std::size_t kMaxSealedEnvelope = 4096;
inline constexpr std::uint64_t kMaxIssuedAt = 9007199254740991;  // 2^53 - 1
inline constexpr std::string_view kPhonePrefix = "phone_";
inline constexpr std::string_view kDevicePrefix = "device_";

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The computer's Ed25519 key pair; the 64-byte secret key lives in a wiped buffer.
class IdentityKeyPair {
public:
    // The RFC 8032 key pair of the seed; fails only when libsodium cannot start.
    [[nodiscard]] static base::Result<IdentityKeyPair> from_seed(std::span<const std::uint8_t, 32> seed);

    [[nodiscard]] const PublicKey& public_key() const { return public_; }
    // base64url without padding: 43 characters.
    [[nodiscard]] std::string public_key_text() const { return base::base64url_encode_unpadded(public_); }
    // The 64 signature bytes over MESSAGE.
    [[nodiscard]] Signature sign(std::span<const std::uint8_t> message) const;

private:
    PublicKey public_{};
    base::SecureBytes secret_;
};

// The envelope plaintext: ten members, written compactly in this order.
struct PhoneEnvelope {
    std::string schemaVersion{kEnvelopeSchema};
    std::string phoneId;
    std::string deviceId;
    std::string projectId;
    std::string serverId;
    std::string daemonPublicKeyB64;
    std::string relayEndpoint;
    bool relayUseTls = true;
    base::SecureString password;  // wiped with the envelope
    std::uint64_t issuedAt = 0;
};

constexpr auto json_record(const PhoneEnvelope*) {
    using R = PhoneEnvelope;
    namespace json = base::json;
    return json::record<R>("struct ZorvaPhoneEnvelopeV1", json::field("schemaVersion", &R::schemaVersion),
                           json::field("phoneId", &R::phoneId), json::field("deviceId", &R::deviceId),
                           json::field("projectId", &R::projectId), json::field("serverId", &R::serverId),
                           json::field("daemonPublicKeyB64", &R::daemonPublicKeyB64),
                           json::field("relayEndpoint", &R::relayEndpoint), json::field("relayUseTls", &R::relayUseTls),
                           json::field("password", &R::password), json::field("issuedAt", &R::issuedAt));
}

// The messages as signed; nothing when an id (or, for the envelope, the project id, the
// ciphertext's bound or issuedAt) is refused.
[[nodiscard]] std::optional<base::Bytes> approval_message(std::string_view phone_id, const PublicKey& phone_key,
                                                          std::string_view device_id);
[[nodiscard]] std::optional<base::Bytes> envelope_message(std::string_view phone_id, std::string_view device_id,
                                                          std::string_view project_id, std::uint64_t issued_at,
                                                          std::span<const std::uint8_t> ciphertext);

[[nodiscard]] std::optional<Signature> sign_phone_approval(const IdentityKeyPair& identity, std::string_view phone_id,
                                                           const PublicKey& phone_key, std::string_view device_id);
[[nodiscard]] std::optional<Signature> sign_phone_envelope(const IdentityKeyPair& identity, std::string_view phone_id,
                                                           std::string_view device_id, std::string_view project_id,
                                                           std::uint64_t issued_at,
                                                           std::span<const std::uint8_t> ciphertext);

// The envelope's members checked, written into a wiped buffer, sealed to PHONE_KEY; the
// plaintext is zeroed on every path. Nothing for a refused member or a failed seal.
[[nodiscard]] std::optional<base::Bytes> build_phone_envelope(const PublicKey& phone_key,
                                                              const PhoneEnvelope& envelope);

// Not empty, no White_Space at either end, at most 128 UTF-16 units, no control character.
[[nodiscard]] bool is_clean_label(std::string_view text);
using base::is_host_port;

}  // namespace phone_pairing
