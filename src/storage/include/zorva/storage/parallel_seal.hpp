#pragma once
// XChaCha20-Poly1305 (IETF) sealing of one message that is made and encrypted in parts, on
// a few threads of the seal's own, giving the very bytes libsodium's one-shot
// crypto_aead_xchacha20poly1305_ietf_encrypt gives for the same key, nonce, associated data
// and message.
//
// The message is cut into parts of one size, a multiple of the 64-byte ChaCha20 block. A
// part is made (FILL writes its plaintext) and encrypted by whichever thread claims it
// first: its keystream starts at its own block counter and needs nothing of the parts
// before. Only the Poly1305 tag runs over the ciphertext in order, on a thread of its own,
// while the caller takes the ciphertext in order as it is finished (to write it out).
// Every thread is the seal's and is joined before the seal is gone, however it ends.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace storage {

inline constexpr size_t kSealKeySize = 32;
inline constexpr size_t kSealNonceSize = 24;
inline constexpr size_t kSealTagSize = 16;

// The secrets of a seal in progress: the subkey, the ChaCha20 nonce and the Poly1305 state.
// Trivially destructible, for the caller to keep in guarded memory and wipe once the seal
// is gone.
struct SealSecrets {
    std::array<uint8_t, 32> subkey;
    std::array<uint8_t, 12> nonce;  // four zero bytes, then the last eight bytes of the nonce
    alignas(16) std::array<uint8_t, 256> mac;  // libsodium's Poly1305 state
    uint64_t ad_size;
};

// Writes the plaintext bytes [from, to) of the message at plain + from. Called on any of
// the seal's threads, for parts that do not overlap; must not throw.
using SealFill = void (*)(const void* context, uint8_t* plain, size_t from, size_t to);

// How many threads of its own a seal of SIZE bytes in parts of PART bytes should use: none
// for a message of a few parts (threads cost more than they save there).
[[nodiscard]] unsigned parallel_seal_threads(size_t size, size_t part);

class ParallelSeal {
public:
    // Seals the SIZE bytes FILL makes into PLAIN (SIZE bytes) as the ciphertext and tag at
    // SEALED (SIZE + 16 bytes), with AD as the associated data. KEY is read here only, before
    // any thread starts. PART is a nonzero multiple of 64. THREADS: 0 does all of it in
    // next(); else one thread computes the tag and the others encrypt, and every thread
    // (the caller's in next() as well) encrypts parts while it waits for one. A thread that
    // cannot be started leaves its work to the others.
    ParallelSeal(SealSecrets& secrets, const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> ad,
                 uint8_t* plain, uint8_t* sealed, size_t size, SealFill fill, const void* context, size_t part,
                 unsigned threads);
    ParallelSeal(const ParallelSeal&) = delete;
    ParallelSeal& operator=(const ParallelSeal&) = delete;
    // Waits for the threads, which finish the whole message even when not all of it was
    // taken.
    ~ParallelSeal();

    // The next sealed bytes in order, waiting for at least one part: consecutive runs of
    // SEALED, the last one ending with the tag; empty once all of it was handed out.
    [[nodiscard]] std::span<const uint8_t> next();

private:
    void seal_part(size_t index) noexcept;
    bool seal_one() noexcept;
    void wait_sealed(size_t index) noexcept;
    void mac_part(size_t index) noexcept;
    void finish_tag() noexcept;
    void mac_all() noexcept;
    [[nodiscard]] size_t part_end(size_t index) const { return index + 1 < parts_ ? (index + 1) * part_ : size_; }

    SealSecrets& secrets_;
    uint8_t* plain_;
    uint8_t* sealed_;
    size_t size_;
    SealFill fill_;
    const void* context_;
    size_t part_;
    size_t parts_;
    std::unique_ptr<std::atomic<uint32_t>[]> sealed_parts_;  // 1 once a part is encrypted
    std::atomic<size_t> claimed_{0};                           // parts claimed by a thread
    std::atomic<uint32_t> tagged_{0};                          // 1 once the tag is written
    bool mac_here_ = true;  // no tag thread: next() computes the tag
    size_t maced_ = 0;      // parts next() has put through the MAC
    size_t handed_ = 0;     // parts handed out by next()
    bool done_ = false;
    std::vector<std::jthread> threads_;  // last: joined before anything they use goes
};

}  // namespace storage
