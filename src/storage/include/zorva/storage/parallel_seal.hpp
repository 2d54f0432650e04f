#pragma once
// XChaCha20-Poly1305 (IETF) sealing of one message that is made and encrypted in parts, on
// a few threads, giving the very bytes libsodium's one-shot
// crypto_aead_xchacha20poly1305_ietf_encrypt gives for the same key, nonce, associated data
// and message.
//
// The message is cut into parts of one size, a multiple of the 64-byte ChaCha20 block. A
// part is made (FILL writes its plaintext) and encrypted by whichever thread claims it
// first: its keystream starts at its own block counter and needs nothing of the parts
// before. Only the Poly1305 tag runs over the ciphertext in order, on a thread of its own,
// while the caller takes the ciphertext in order as it is finished (to write it out).
// The threads are a crew's, kept parked from seal to seal by its owner; none of them is in
// the seal any more once the seal is gone, however it ends.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// How many threads a seal of SIZE bytes in parts of PART bytes should use: none
// for a message of a few parts (threads cost more than they save there).
[[nodiscard]] unsigned parallel_seal_threads(size_t size, size_t part);

// The threads one owner's seals run on, one seal at a time (a vault's commits): parked
// between seals, so that a seal wakes them rather than starting and ending threads of its
// own. Started by the first seal that wants them, as many as can be had; each wipes the
// stack its share of a seal used before it parks again. Stopped and joined when the crew
// goes, which no seal on it may outlive. In a copy of the process made by fork the threads
// are not there: seals run on their caller's thread alone.
class SealCrew {
public:
    SealCrew();
    SealCrew(const SealCrew&) = delete;
    SealCrew& operator=(const SealCrew&) = delete;
    ~SealCrew();

    // How many threads are parked or at work, for tests.
    [[nodiscard]] size_t size();

private:
    friend class ParallelSeal;
    using Job = void (*)(void* context) noexcept;
    struct Shared;  // what the threads share, on its own: a copy made by fork leaves it alone

    // Hands JOB to WANTED runs on the crew's threads, starting the threads it lacks; answers
    // how many runs it handed out (fewer when threads cannot be had, 0 when none can). A
    // thread may make more than one of the runs.
    unsigned start(unsigned wanted, Job job, void* context) noexcept;
    // Returns once every run start() handed out is over. Bounded: the crew's threads do
    // nothing but these runs.
    void wait() noexcept;

    std::unique_ptr<Shared> shared_;
    // The process the threads run in, once there are any. Set by start() only, whose callers
    // take turns.
    std::atomic<pid_t> owner_{0};
};

class ParallelSeal {
public:
    // Seals the SIZE bytes FILL makes into PLAIN (SIZE bytes) as the ciphertext and tag at
    // SEALED (SIZE + 16 bytes), with AD as the associated data. KEY is read here only, before
    // any thread joins in. PART is a nonzero multiple of 64. THREADS: 0 does all of it in
    // next(); else one thread computes the tag and the others encrypt, and every thread
    // (the caller's in next() as well) encrypts parts while it waits for one. A thread that
    // cannot be had leaves its work to the others. The threads are CREW's, which must not run
    // another seal before this one is gone.
    ParallelSeal(SealCrew& crew, SealSecrets& secrets, const uint8_t* key, const uint8_t* nonce,
                 std::span<const uint8_t> ad, uint8_t* plain, uint8_t* sealed, size_t size, SealFill fill,
                 const void* context, size_t part, unsigned threads);
    ParallelSeal(const ParallelSeal&) = delete;
    ParallelSeal& operator=(const ParallelSeal&) = delete;
    // Waits for the crew's threads to leave the seal; they finish the whole message even
    // when not all of it was taken.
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
    static void help(void* self) noexcept;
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
    SealCrew& crew_;
    unsigned helpers_ = 0;         // runs handed to the crew
    std::atomic<unsigned> roles_{0};  // runs begun: the first computes the tag
};

}  // namespace storage
