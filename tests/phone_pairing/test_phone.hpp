#pragma once
// A phone on the test's side: an X25519 key pair of its own that opens sealed envelopes,
// and the checks a phone makes of the computer's signatures.
#include <sodium.h>

#include <optional>
#include <span>
#include <string>

#include "zorva/base/codec.hpp"
#include "zorva/phone_pairing/wire.hpp"

namespace phone_pairing_test {

struct TestPhone {
    phone_pairing::PublicKey public_key{};
    std::array<std::uint8_t, 32> secret_key{};
    std::string id;

    explicit TestPhone(std::string phone_id = "phone_" + std::string(32, 'a')) : id(std::move(phone_id)) {
        if (sodium_init() < 0) std::abort();
        crypto_box_keypair(public_key.data(), secret_key.data());
    }
    ~TestPhone() { sodium_memzero(secret_key.data(), secret_key.size()); }

    std::string key_text() const { return base::base64url_encode_unpadded(public_key); }

    // The plaintext of an envelope sealed to this phone, or nothing.
    std::optional<std::string> open(std::span<const std::uint8_t> sealed) const {
        if (sealed.size() < crypto_box_SEALBYTES) return std::nullopt;
        std::string plain(sealed.size() - crypto_box_SEALBYTES, '\0');
        if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), sealed.data(), sealed.size(),
                                 public_key.data(), secret_key.data()) != 0)
            return std::nullopt;
        return plain;
    }
};

inline bool verifies(const phone_pairing::PublicKey& identity, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
    return signature.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(signature.data(), message.data(), message.size(), identity.data()) == 0;
}

// What the phone does with an approval: rebuild the message from what it knows and check.
inline bool approval_verifies(const phone_pairing::PublicKey& identity, const TestPhone& phone,
                              std::string_view device_id, std::span<const std::uint8_t> signature) {
    auto message = phone_pairing::approval_message(phone.id, phone.public_key, device_id);
    return message && verifies(identity, *message, signature);
}

inline bool envelope_verifies(const phone_pairing::PublicKey& identity, std::string_view phone_id,
                              std::string_view device_id, std::string_view project_id, std::uint64_t issued_at,
                              std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> signature) {
    auto message = phone_pairing::envelope_message(phone_id, device_id, project_id, issued_at, ciphertext);
    return message && verifies(identity, *message, signature);
}

}  // namespace phone_pairing_test
