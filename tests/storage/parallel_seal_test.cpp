#include "zorva/storage/parallel_seal.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using storage::ParallelSeal;
using storage::SealCrew;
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
    SealCrew crew;  // one crew for every seal, as a vault keeps one for its commits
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
                        ParallelSeal seal(crew, secrets, key.data(), nonce.data(), ad, plain.data(), sealed.data(),
                                          size, fill_from, &source, part, threads);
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
    // The threads were started once and parked between seals, never more than a seal wanted.
    EXPECT_EQ(crew.size(), 5u);
}

// A seal given up after its first run (a write that failed) still ends: its threads finish
// the message and are joined before it is gone; each byte is made once, nothing twice.
TEST_F(ParallelSealTest, ASealGivenUpMidwayEndsWithItsThreadsJoined) {
    std::mt19937 random(9);
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 24> nonce{};
    SealCrew crew;
    for (unsigned threads : {0u, 1u, 4u}) {
        for (int taken : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " taken " << taken);
            const size_t size = 64 * 1024 + 5;
            Source source{random_bytes(size, random), std::vector<uint8_t>(size, 0)};
            std::vector<uint8_t> plain(size), sealed(size + storage::kSealTagSize);
            SealSecrets secrets;
            {
                ParallelSeal seal(crew, secrets, key.data(), nonce.data(), {}, plain.data(), sealed.data(), size,
                                  fill_from, &source, 1024, threads);
                // A run is empty only once the whole message and the tag were handed out
                // (the threads may have sealed all of it before the first run).
                size_t handed = 0;
                for (int i = 0; i < taken; ++i) {
                    const auto run = seal.next();
                    if (run.empty()) {
                        EXPECT_EQ(handed, size + storage::kSealTagSize);
                        break;
                    }
                    handed += run.size();
                }
            }
            EXPECT_EQ(std::count(source.made.begin(), source.made.end(), 2), 0);
            if (threads > 0) {
                EXPECT_EQ(plain, source.message);
            }
        }
    }
}

// Seals SIZE random bytes in parts of PART on CREW with THREADS and checks them against the
// one-shot result; for a child process, where no gtest assertion reaches the parent.
bool seals_right(SealCrew& crew, size_t size, size_t part, unsigned threads) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 24> nonce;
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    Source source{random_bytes(size, random), std::vector<uint8_t>(size, 0)};
    const std::vector<uint8_t> ad = random_bytes(16, random);
    std::vector<uint8_t> plain(size), sealed(size + storage::kSealTagSize), out;
    SealSecrets secrets;
    {
        ParallelSeal seal(crew, secrets, key.data(), nonce.data(), ad, plain.data(), sealed.data(), size, fill_from,
                          &source, part, threads);
        for (auto run = seal.next(); !run.empty(); run = seal.next()) out.insert(out.end(), run.begin(), run.end());
    }
    return out == one_shot(source.message, ad, nonce.data(), key.data()) &&
           std::count(source.made.begin(), source.made.end(), 1) == static_cast<ptrdiff_t>(size);
}

// Runs BODY in a child process and answers its exit status (-1: killed at the deadline, or
// no child). The child has a deadline of its own too.
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::alarm(60);
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where threads cannot be had (an unprivileged user at its process limit), a seal that wants
// four makes do with those that started, down to none: its caller's thread does the rest,
// the bytes are the same, and nothing waits for a thread that is not there.
TEST_F(ParallelSealTest, ASealMakesDoWithTheThreadsThatCanBeHad) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own";
    constexpr uid_t kUser = 54321;  // no process of its own on the machine
    struct Case {
        rlim_t processes;  // the child itself is one
        size_t threads;    // what the crew can start
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 2}}) {
        SCOPED_TRACE(testing::Message() << "process limit " << c.processes);
        const int status = in_child([&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                return 10;
            const rlimit limit{c.processes, c.processes};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
            SealCrew crew;
            for (int round = 0; round < 3; ++round) {
                if (!seals_right(crew, 40 * 1024 + 9, 1024, 4)) return 12;
                if (crew.size() != c.threads) return 13;
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// A copy of the process made by fork has none of the crew's threads: a seal there runs on
// its caller's thread alone and the crew lets go of them without waiting; the crew of the
// original goes on as before.
TEST_F(ParallelSealTest, ACrewInAForkedCopySealsWithoutItsThreads) {
    constexpr size_t kSize = 64 * 1024 + 3;
    auto crew = std::make_unique<SealCrew>();
    ASSERT_TRUE(seals_right(*crew, kSize, 1024, 4));
    ASSERT_EQ(crew->size(), 4u);
    EXPECT_EQ(in_child([&] {
                  if (!seals_right(*crew, kSize, 1024, 4)) return 20;
                  crew.reset();  // the threads it names are not in this copy: nothing to join
                  return 0;
              }),
              0);
    EXPECT_TRUE(seals_right(*crew, kSize, 1024, 4));
    EXPECT_EQ(crew->size(), 4u);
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
