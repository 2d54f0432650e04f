#include "zorva/storage/parallel_seal.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace storage {
namespace {

static_assert(sizeof(crypto_onetimeauth_poly1305_state) <= sizeof(SealSecrets::mac));
static_assert(alignof(crypto_onetimeauth_poly1305_state) <= alignof(SealSecrets));
static_assert(kSealKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kSealNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// Below this many parts the message is sealed on the caller's thread alone.
constexpr size_t kMinPartsForThreads = 4;
// One thread for the tag, the rest encrypt; the caller's thread encrypts too while it waits.
constexpr unsigned kMaxThreads = 4;
// What a crew thread wipes of its stack after each run: well beyond the deepest frames of
// the fill and of libsodium's ChaCha20 and Poly1305, which leave keystream and key words
// there.
constexpr size_t kStackWipe = 16 * 1024;

crypto_onetimeauth_poly1305_state* mac_of(SealSecrets& secrets) {
    return reinterpret_cast<crypto_onetimeauth_poly1305_state*>(secrets.mac.data());
}

void pad_mac(SealSecrets& secrets, uint64_t size) {
    static constexpr std::array<uint8_t, 16> kZeros{};
    crypto_onetimeauth_poly1305_update(mac_of(secrets), kZeros.data(), (16 - size % 16) % 16);
}

}  // namespace

unsigned parallel_seal_threads(size_t size, size_t part) {
    const size_t parts = part == 0 ? 0 : (size + part - 1) / part;
    if (parts < kMinPartsForThreads) return 0;
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2) return 0;
    return static_cast<unsigned>(std::min<size_t>({kMaxThreads, cores - 1, parts}));
}

// The steps of libsodium's one-shot call, in its order: the subkey from HChaCha20 over the
// first 16 nonce bytes, the Poly1305 key from block 0 of ChaCha20 under it, the message
// from block 1 on, and the tag over the associated data and the ciphertext (each padded to
// 16 bytes) and their two lengths.
ParallelSeal::ParallelSeal(SealCrew& crew, SealSecrets& secrets, const uint8_t* key, const uint8_t* nonce,
                           std::span<const uint8_t> ad, uint8_t* plain, uint8_t* sealed, size_t size, SealFill fill,
                           const void* context, size_t part, unsigned threads)
    : secrets_(secrets),
      plain_(plain),
      sealed_(sealed),
      size_(size),
      fill_(fill),
      context_(context),
      part_(part),
      parts_((size + part - 1) / part),
      sealed_parts_(new std::atomic<uint32_t>[parts_]()),
      crew_(crew) {
    crypto_core_hchacha20(secrets_.subkey.data(), nonce, key, nullptr);
    secrets_.nonce.fill(0);
    std::memcpy(secrets_.nonce.data() + 4, nonce + 16, 8);
    std::array<uint8_t, 64> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), secrets_.nonce.data(), secrets_.subkey.data());
    crypto_onetimeauth_poly1305_init(mac_of(secrets_), block0.data());
    sodium_memzero(block0.data(), block0.size());
    crypto_onetimeauth_poly1305_update(mac_of(secrets_), ad.data(), ad.size());
    pad_mac(secrets_, ad.size());
    secrets_.ad_size = ad.size();

    if (threads == 0 || parts_ == 0) return;
    helpers_ = crew_.start(threads, &ParallelSeal::help, this);
    mac_here_ = helpers_ == 0;  // else the first run computes the tag
}

ParallelSeal::~ParallelSeal() {
    if (helpers_ > 0) crew_.wait();
}

// One run on a crew thread: the first computes the tag, the others encrypt what is left.
void ParallelSeal::help(void* self) noexcept {
    auto& seal = *static_cast<ParallelSeal*>(self);
    if (seal.roles_.fetch_add(1, std::memory_order_relaxed) == 0) {
        seal.mac_all();
        return;
    }
    while (seal.seal_one()) {
    }
}

void ParallelSeal::seal_part(size_t index) noexcept {
    const size_t from = index * part_, to = part_end(index);
    fill_(context_, plain_, from, to);
    const auto counter = static_cast<uint32_t>(1 + from / 64);
    crypto_stream_chacha20_ietf_xor_ic(sealed_ + from, plain_ + from, to - from, secrets_.nonce.data(), counter,
                                       secrets_.subkey.data());
    sealed_parts_[index].store(1, std::memory_order_release);
    sealed_parts_[index].notify_all();
}

bool ParallelSeal::seal_one() noexcept {
    const size_t index = claimed_.fetch_add(1, std::memory_order_relaxed);
    if (index >= parts_) return false;
    seal_part(index);
    return true;
}

// Every claimed part is finished by its claimer, which waits for nothing: a part that is
// not ready yet either is on its way or is claimed here.
void ParallelSeal::wait_sealed(size_t index) noexcept {
    while (sealed_parts_[index].load(std::memory_order_acquire) == 0) {
        if (!seal_one()) sealed_parts_[index].wait(0, std::memory_order_acquire);
    }
}

void ParallelSeal::mac_part(size_t index) noexcept {
    const size_t from = index * part_;
    crypto_onetimeauth_poly1305_update(mac_of(secrets_), sealed_ + from, part_end(index) - from);
}

void ParallelSeal::finish_tag() noexcept {
    pad_mac(secrets_, size_);
    std::array<uint8_t, 16> sizes;
    for (int i = 0; i < 8; ++i) {
        sizes[i] = static_cast<uint8_t>(secrets_.ad_size >> (8 * i));
        sizes[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size_) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(mac_of(secrets_), sizes.data(), sizes.size());
    crypto_onetimeauth_poly1305_final(mac_of(secrets_), sealed_ + size_);
}

void ParallelSeal::mac_all() noexcept {
    for (size_t index = 0; index < parts_; ++index) {
        wait_sealed(index);
        mac_part(index);
    }
    finish_tag();
    tagged_.store(1, std::memory_order_release);
    tagged_.notify_all();
}

std::span<const uint8_t> ParallelSeal::next() {
    if (done_) return {};
    size_t end = handed_;
    if (handed_ < parts_) {
        wait_sealed(handed_);
        end = handed_ + 1;
        while (end < parts_ && sealed_parts_[end].load(std::memory_order_acquire) != 0) ++end;
    }
    if (mac_here_) {
        for (; maced_ < end; ++maced_) mac_part(maced_);
    }
    const size_t from = handed_ * part_;
    size_t to = end == 0 ? 0 : part_end(end - 1);
    handed_ = end;
    if (end == parts_) {
        if (mac_here_) {
            finish_tag();
        } else {
            tagged_.wait(0, std::memory_order_acquire);
        }
        to += kSealTagSize;
        done_ = true;
    }
    return {sealed_ + from, to - from};
}

struct SealCrew::Shared {
    std::mutex mutex;
    std::condition_variable wake;  // to the threads: a run to make, or stop
    std::condition_variable idle;  // to wait(): the last run is over
    Job job = nullptr;
    void* context = nullptr;
    unsigned runs_left = 0;  // runs of the job not yet taken
    unsigned running = 0;    // runs being made
    bool stop = false;
    std::vector<std::thread> threads;

    void park() noexcept {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || runs_left > 0; });
            if (stop) return;
            --runs_left;
            ++running;
            const Job run = job;
            void* const on = context;
            lock.unlock();
            run(on);
            sodium_stackzero(kStackWipe);
            lock.lock();
            if (--running == 0 && runs_left == 0) idle.notify_all();
        }
    }
};

SealCrew::SealCrew() : shared_(std::make_unique<Shared>()) {}

SealCrew::~SealCrew() {
    const pid_t owner = owner_.load(std::memory_order_relaxed);
    if (owner != 0 && owner != ::getpid()) {
        // A copy made by fork: the threads are not here, and the lock and the condition
        // variables are as the threads left them, waiters that will never come back among
        // them. None of it is touched, let alone destroyed.
        (void)shared_.release();  // NOLINT(bugprone-unused-return-value): leaked on purpose
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->wake.notify_all();
    for (std::thread& thread : shared_->threads) thread.join();
}

size_t SealCrew::size() {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads.size();
}

unsigned SealCrew::start(unsigned wanted, Job job, void* context) noexcept {
    // Before the lock: in a copy made by fork it may be held by a thread that is not there.
    const pid_t self = ::getpid();
    const pid_t owner = owner_.load(std::memory_order_relaxed);
    if (owner != 0 && owner != self) return 0;
    Shared& shared = *shared_;
    std::lock_guard lock(shared.mutex);
    owner_.store(self, std::memory_order_relaxed);
    try {
        shared.threads.reserve(wanted);
        while (shared.threads.size() < wanted) shared.threads.emplace_back([&shared] { shared.park(); });
    } catch (const std::exception&) {
        // No more threads to be had: the ones there (if any) and the caller do the rest.
    }
    const auto runs = static_cast<unsigned>(std::min<size_t>(wanted, shared.threads.size()));
    if (runs == 0) return 0;
    shared.job = job;
    shared.context = context;
    shared.runs_left = runs;
    shared.wake.notify_all();
    return runs;
}

void SealCrew::wait() noexcept {
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    shared.idle.wait(lock, [&shared] { return shared.runs_left == 0 && shared.running == 0; });
}

}  // namespace storage
