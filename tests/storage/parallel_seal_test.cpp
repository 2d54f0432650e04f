#include "zorva/storage/parallel_seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using storage::ParallelSeal;
using storage::SealSecrets;

// The message a seal makes, and how often each byte of it was made.
struct Source {
    std::vector<uint8_t> message;
    std::vector<uint8_t> made;
};

void fill_from(const void* context, uint8_t* plain, size_t from, size_t to) {
    auto& source = *static_cast<Source*>(const_cast<void*>(context));
    std::memcpy(plain + from, source.message.data() + from, to - from);
    for (size_t i = from; i < to; ++i) ++source.made[i];
}

std::vector<uint8_t> random_bytes(size_t size, std::mt19937& random) {
    std::vector<uint8_t> out(size);
    for (auto& byte : out) byte = static_cast<uint8_t>(random());
    return out;
}

std::vector<uint8_t> one_shot(const std::vector<uint8_t>& message, const std::vector<uint8_t>& ad,
                              const uint8_t* nonce, const uint8_t* key) {
    std::vector<uint8_t> out(message.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &size, message.data(), message.size(), ad.data(), ad.size(),
                                               nullptr, nonce, key);
    return out;
}

class ParallelSealTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// Sizes on both sides of the ChaCha20 block, the Poly1305 block, the part and the point
// where a seal starts threads, for parts of several sizes and any number of threads (more
// than there are parts among them), with associated data that needs padding or not: the
// runs come out in order, back to back, and are byte for byte libsodium's one-shot result;
// every byte of the message is made exactly once.
TEST_F(ParallelSealTest, SealsWhatTheOneShotCallSeals) {
    std::mt19937 random(5);
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 24> nonce;
    for (size_t part : {size_t{64}, size_t{256}, size_t{4096}}) {
        const std::vector<size_t> sizes = {0,        1,        15,       16,           63,           64,
                                           65,       part - 1, part,     part + 1,     3 * part + 7, 4 * part - 1,
                                           4 * part, 4 * part + 1, 7 * part + 13, 13 * part, 40 * part + 3};
        for (size_t size : sizes) {
            for (unsigned threads : {0u, 1u, 2u, 3u, 5u}) {
                for (size_t ad_size : {size_t{0}, size_t{16}, size_t{17}}) {
                    SCOPED_TRACE(testing::Message() << "part " << part << " size " << size << " threads " << threads
                                                    << " ad " << ad_size);
                    randombytes_buf(key.data(), key.size());
                    randombytes_buf(nonce.data(), nonce.size());
                    Source source{random_bytes(size, random), std::vector<uint8_t>(size, 0)};
                    const std::vector<uint8_t> ad = random_bytes(ad_size, random);
                    std::vector<uint8_t> plain(size), sealed(size + storage::kSealTagSize);
                    SealSecrets secrets;
                    std::vector<uint8_t> out;
                    {
                        ParallelSeal seal(secrets, key.data(), nonce.data(), ad, plain.data(), sealed.data(), size,
                                          fill_from, &source, part, threads);
                        for (;;) {
                            auto run = seal.next();
                            if (run.empty()) break;
                            ASSERT_EQ(run.data(), sealed.data() + out.size()) << "runs out of order";
                            out.insert(out.end(), run.begin(), run.end());
                        }
                        EXPECT_TRUE(seal.next().empty());
                    }
                    EXPECT_EQ(out, one_shot(source.message, ad, nonce.data(), key.data()));
                    EXPECT_EQ(plain, source.message);
                    EXPECT_EQ(std::count(source.made.begin(), source.made.end(), 1), static_cast<ptrdiff_t>(size));
                }
            }
        }
    }
}

// A seal given up after its first run (a write that failed) still ends: its threads finish
// the message and are joined before it is gone; each byte is made once, nothing twice.
TEST_F(ParallelSealTest, ASealGivenUpMidwayEndsWithItsThreadsJoined) {
    std::mt19937 random(9);
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 24> nonce{};
    for (unsigned threads : {0u, 1u, 4u}) {
        for (int taken : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " taken " << taken);
            const size_t size = 64 * 1024 + 5;
            Source source{random_bytes(size, random), std::vector<uint8_t>(size, 0)};
            std::vector<uint8_t> plain(size), sealed(size + storage::kSealTagSize);
            SealSecrets secrets;
            {
                ParallelSeal seal(secrets, key.data(), nonce.data(), {}, plain.data(), sealed.data(), size, fill_from,
                                  &source, 1024, threads);
                for (int i = 0; i < taken; ++i) EXPECT_FALSE(seal.next().empty());
            }
            EXPECT_EQ(std::count(source.made.begin(), source.made.end(), 2), 0);
            if (threads > 0) {
                EXPECT_EQ(plain, source.message);
            }
        }
    }
}

TEST(ParallelSealThreads, NoneForAFewPartsAndABoundedNumberBeyond) {
    constexpr size_t kPart = 256 * 1024;
    EXPECT_EQ(storage::parallel_seal_threads(0, kPart), 0u);
    EXPECT_EQ(storage::parallel_seal_threads(3 * kPart, kPart), 0u);
    const unsigned many = storage::parallel_seal_threads(size_t{1} << 30, kPart);
    EXPECT_LE(many, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_LE(many, 8u);
}

}  // namespace
