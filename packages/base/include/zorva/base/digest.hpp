#pragma once
// SHA-256, HMAC-SHA-256, length-framed digests and the native-state identifier.
//
// Framing: each part is preceded by its length as an unsigned 64-bit big-endian integer,
// so two different lists of parts can never hash the same bytes. A domain-tagged framing
// puts the tag's bytes and one 0x00 byte in front (the tag itself is not framed; it must
// not contain a 0x00 byte).
//
// These operations cannot fail on valid input; the only possible failure inside the
// crypto library is running out of memory, which aborts like any failed allocation.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::span<const uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

[[nodiscard]] Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
[[nodiscard]] Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view data);

// "sha256:" followed by the 64 lowercase hexadecimal digits of the digest.
[[nodiscard]] std::string digest_text(const Sha256Digest& digest);
// The 64 lowercase hexadecimal digits alone.
[[nodiscard]] std::string digest_hex(const Sha256Digest& digest);

// Streaming SHA-256. finish() returns the digest and leaves the object ready for a new
// computation.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(std::span<const uint8_t> bytes);
    Sha256& update(std::string_view bytes);
    [[nodiscard]] Sha256Digest finish();

private:
    evp_md_ctx_st* ctx_;
};

// Streaming framed SHA-256: every add() feeds one framed part; nothing is buffered.
class FramedSha256 {
public:
    FramedSha256() = default;
    // Starts with the domain tag and one 0x00 byte.
    explicit FramedSha256(std::string_view domain_tag);

    FramedSha256& add(std::span<const uint8_t> part);
    FramedSha256& add(std::string_view part);
    [[nodiscard]] Sha256Digest finish();

private:
    Sha256 hash_;
};

[[nodiscard]] Sha256Digest framed_sha256(std::initializer_list<std::string_view> parts);
[[nodiscard]] Sha256Digest framed_sha256(std::span<const std::string_view> parts);

// The name of a native state: "v1_" and the lowercase hex SHA-256 of the domain tag
// "vorlan-zorva-native-state:v1", 0x00, frame(label), frame(purpose). Always 67 ASCII
// characters. Doubles as the state's folder name and its root secret's account name.
[[nodiscard]] std::string native_state_id(std::string_view label, std::string_view purpose);

// Constant-time equality for secrets and MACs; inputs of different length are unequal
// (the length itself is not treated as secret).
[[nodiscard]] bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace base
