/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL, in one call or piece by piece, and builds
 * framed hashes on the streaming form. One-shot calls and streaming contexts use the same
 * algorithm object, fetched on first use. Framing feeds each part's length before its bytes, and
 * state ids are made that way from a label and a purpose. A failure reported by OpenSSL aborts the
 * process, so callers have no error to check.
 */
#include "zorva/base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "zorva/base/codec.hpp"

namespace base {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "vorlan_zorva: %s failed in the crypto library\n", what);
    std::abort();
}

// Fetched once: an implicit fetch on every init costs a provider lookup.
const EVP_MD* sha256_md() {
    // The static's initializer runs once even when threads race to it, and the object is kept
    // until the process ends.
    static EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) crypto_failure("fetching SHA-256");
        return fetched;
    }();
    return md;
}

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) crypto_failure("SHA-256 init");
}

// Fills from the last byte backwards, so the width is fixed at eight: 258 gives six zeros, then 1
// and 2.
std::array<uint8_t, 8> big_endian_length(uint64_t n) {
    std::array<uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xFF);
    return out;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> bytes) {
    Sha256Digest out{};
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, sha256_md(), nullptr) != 1)
        crypto_failure("SHA-256");
    return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Sha256Digest out{};
    unsigned int length = 0;
    // A zero-length key is valid HMAC; OpenSSL wants a non-null pointer for it.
    static const uint8_t empty = 0;
    const uint8_t* key_ptr = key.empty() ? &empty : key.data();
    if (HMAC(sha256_md(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
             &length) == nullptr ||
        length != out.size())
        crypto_failure("HMAC-SHA-256");
    return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view data) {
    return hmac_sha256(key, as_bytes(data));
}

std::string digest_hex(const Sha256Digest& digest) { return hex_encode(digest); }

std::string digest_text(const Sha256Digest& digest) { return "sha256:" + hex_encode(digest); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) crypto_failure("SHA-256 context allocation");
    init(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// The swap hands the old context to the other object, whose destructor frees it; self-assignment
// changes nothing.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

Sha256& Sha256::update(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1)
        crypto_failure("SHA-256 update");
    return *this;
}

Sha256& Sha256::update(std::string_view bytes) { return update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    if (EVP_DigestFinal_ex(ctx_, out.data(), nullptr) != 1) crypto_failure("SHA-256 final");
    // Starts a new hash in the same context, so the object can take fresh input after giving a
    // digest.
    init(ctx_);
    return out;
}

FramedSha256::FramedSha256(std::string_view domain_tag) {
    static constexpr uint8_t kTerminator = 0x00;
    hash_.update(domain_tag).update(std::span(&kTerminator, 1));
}

FramedSha256& FramedSha256::add(std::span<const uint8_t> part) {
    // The length keeps part boundaries in the hash: "ab", "c" and "a", "bc" join to the same text
    // but feed lengths 2, 1 and 1, 2. An empty part still adds eight zero bytes.
    hash_.update(big_endian_length(part.size())).update(part);
    return *this;
}

FramedSha256& FramedSha256::add(std::string_view part) { return add(as_bytes(part)); }

// Finishing resets the inner hash without feeding the domain tag again, so a tagged object serves
// for one digest.
Sha256Digest FramedSha256::finish() { return hash_.finish(); }

Sha256Digest framed_sha256(std::span<const std::string_view> parts) {
    FramedSha256 hash;
    for (std::string_view part : parts) hash.add(part);
    return hash.finish();
}

Sha256Digest framed_sha256(std::initializer_list<std::string_view> parts) {
    return framed_sha256(std::span(parts.begin(), parts.size()));
}

std::string native_state_id(std::string_view label, std::string_view purpose) {
    FramedSha256 hash("vorlan-zorva-native-state:v1");
    const Sha256Digest digest = hash.add(label).add(purpose).finish();
    return "v1_" + hex_encode(digest);
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ; only unequal lengths or empty
    // input return before it.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
