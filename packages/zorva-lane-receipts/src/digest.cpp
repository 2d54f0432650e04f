#include "zorva/lane_receipts/digest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zorva/base/json_stream.hpp"

namespace lane_receipts {

namespace {

std::atomic<std::size_t> hash_ahead_batches{kHashAheadBatches};

// The hashing of a long text on a thread of its own, behind the writer. A batch is kBatch
// bytes of the text in one run: everything the writer hands over is copied into batches,
// so that the thread hashes long runs of memory that lie side by side, as the hash does
// best (fed the items' texts where they lie, a piece at a time, it hashed a fifth slower),
// while the writer, the faster side, copies.
//
// Batches are hashed in order, by one side at a time. Before the thread runs the writer
// hashes each batch it hands over; once it runs, the thread hashes them all while the
// writer writes on; at the end the writer hashes what is left. Each side keeps clear of
// waiting for the other, since a wake-up may take a millisecond on a virtual machine: the
// writer goes on while up to kHashAheadBatches batches wait, and the thread, between
// batches, watches for the next one for a while before it sleeps. Were both to take
// batches all along, each would find the other at work or asleep, and every batch would
// cost a wake-up.
//
// The writer waits only for a batch the thread is hashing at the end, and when the
// batches waiting reach their limit: then until half of them are hashed. A thread that
// makes no progress for far longer than a batch takes lost its processor (the machine is
// busy, or the host took it): while it makes none, the writer hashes.
//
// The thread is our own and lives only while one digest is computed: it is joined before
// the digest returns, on every path. A task on the blocking pool would be the usual home
// for hashing, but a writer that waits on a task queued behind a saturated pool (or behind
// other digests that wait the same way) waits for nothing or forever. What is held is
// bounded: a batch is made only when no hashed one is there to reuse, so there are never
// more than kHashAheadBatches + 2.
class HashAhead {
public:
    // Hashes into HASH, which is used until finish() or the destructor returns. Throws
    // std::system_error when no thread can be started, std::bad_alloc when the first batch
    // has no room.
    explicit HashAhead(base::Sha256& hash) : hash_(hash), writing_(new char[kBatch]), thread_([this] { run(); }) {}

    // When the writer stopped early (it threw): the thread drops what is left and ends.
    ~HashAhead() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            news_.fetch_add(1, std::memory_order_relaxed);
        }
        changed_.notify_all();
        thread_.join();
    }

    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    void copy(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), kBatch - used_);
            std::memcpy(writing_.get() + used_, bytes.data(), n);
            used_ += n;
            bytes.remove_prefix(n);
            if (used_ == kBatch) hand_over();
        }
    }

    // Hands over the last batch and returns once everything is hashed: the thread stops
    // taking batches, and this one hashes the rest once the thread's last one is done.
    void finish() {
        {
            std::unique_lock lock(mutex_);
            if (used_ > 0) waiting_.push_back({std::move(writing_), used_});
            ended_ = true;
            news_.fetch_add(1, std::memory_order_relaxed);
            while (hashing_) wait_for_batch(lock);
            while (!waiting_.empty()) hash_next(lock);
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    static constexpr std::size_t kBatch = kHashAheadBatch;
    // Far longer than one batch takes to hash.
    static constexpr std::chrono::milliseconds kBatchTimeLost{2};
    // Some batches' writing, or hashing.
    static constexpr std::chrono::microseconds kWatch{200};

    struct Batch {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    // The batch being written is complete and may be hashed; the next one is a hashed one
    // again, the longest hashed, whose text has left the other thread's caches by now
    // (overwriting text that another processor still holds costs a round trip to it for
    // every line), or a new one.
    void hand_over() {
        std::unique_lock lock(mutex_);
        waiting_.push_back({std::move(writing_), used_});
        used_ = 0;
        news_.fetch_add(1, std::memory_order_relaxed);
        if (!running_ && !hashing_) hash_next(lock);
        if (thread_waits_ && !waiting_.empty()) {
            thread_due_ = std::chrono::steady_clock::now();
            changed_.notify_all();
        }
        if (waiting_.size() >= limit_) help_until(lock, limit_ / 2);
        writing_ = next_batch(lock);
    }

    std::unique_ptr<char[]> next_batch(std::unique_lock<std::mutex>& lock) {
        if (reused_.empty()) {
            if (std::unique_ptr<char[]> bytes{new (std::nothrow) char[kBatch]}) return bytes;
            // No room for another: the next one hashed is reused.
            while (reused_.empty() && (hashing_ || !waiting_.empty()))
                help_until(lock, waiting_.empty() ? 0 : waiting_.size() - 1);
            if (reused_.empty()) throw std::bad_alloc();
        }
        std::unique_ptr<char[]> bytes = std::move(reused_.front());
        reused_.pop_front();
        return bytes;
    }

    // The writer's wait until at most LEFT batches wait. A thread that was due to hash and
    // has hashed nothing for kBatchTimeLost lost its processor: the writer then hashes
    // batches itself, while the thread makes no progress, and waits only for a batch the
    // thread holds.
    void help_until(std::unique_lock<std::mutex>& lock, std::size_t left) {
        while (waiting_.size() > left || (left == 0 && hashing_)) {
            const auto now = std::chrono::steady_clock::now();
            if (thread_hashed_ != seen_hashed_) {
                seen_hashed_ = thread_hashed_;
                thread_due_ = now;
            }
            if (!hashing_ && !waiting_.empty() && (!running_ || now - thread_due_ >= kBatchTimeLost)) {
                hash_next(lock);
                continue;
            }
            writer_waits_ = true;
            changed_.wait_until(lock, thread_due_ + kBatchTimeLost);
            writer_waits_ = false;
        }
    }

    // The writer's wait, at the end, for the batch the thread is hashing: watched for a
    // while, then slept.
    void wait_for_batch(std::unique_lock<std::mutex>& lock) {
        const std::size_t seen = news_.load(std::memory_order_relaxed);
        lock.unlock();
        watch(seen);
        lock.lock();
        if (!hashing_) return;
        writer_waits_ = true;
        changed_.wait(lock, [&] { return !hashing_; });
        writer_waits_ = false;
    }

    // Hashes the oldest batch waiting, with the lock released meanwhile; then wakes a side
    // that waits for it.
    void hash_next(std::unique_lock<std::mutex>& lock) {
        hashing_ = true;
        Batch batch = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        hash_.update(std::string_view(batch.bytes.get(), batch.size));
        lock.lock();
        hashing_ = false;
        if (reused_.size() < limit_) reused_.push_back(std::move(batch.bytes));
        news_.fetch_add(1, std::memory_order_relaxed);
        if (writer_waits_ || (thread_waits_ && !waiting_.empty())) changed_.notify_all();
    }

    // Spins until news_ is no longer SEEN, or kWatch has passed.
    void watch(std::size_t seen) const {
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (news_.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until)
            for (int i = 0; i < 32; ++i) pause();
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    void run() noexcept {
        std::unique_lock lock(mutex_);
        running_ = true;
        bool watched = false;
        for (;;) {
            if (ended_) return;
            if (!waiting_.empty() && !hashing_) {
                hash_next(lock);
                ++thread_hashed_;
                watched = false;
            } else if (!watched) {
                const std::size_t seen = news_.load(std::memory_order_relaxed);
                lock.unlock();
                watch(seen);
                lock.lock();
                watched = true;
            } else {
                thread_waits_ = true;
                changed_.wait(lock);
                thread_waits_ = false;
                watched = false;
            }
        }
    }

    base::Sha256& hash_;
    const std::size_t limit_ = hash_ahead_batches.load(std::memory_order_relaxed);  // of batches waiting
    // The writer's side alone.
    std::unique_ptr<char[]> writing_;  // the batch being filled
    std::size_t used_ = 0;             // its bytes so far
    std::size_t seen_hashed_ = 0;      // the thread's progress, as last seen
    std::chrono::steady_clock::time_point thread_due_ = std::chrono::steady_clock::now();
    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> waiting_;                    // handed over, not yet hashed, oldest first
    std::deque<std::unique_ptr<char[]>> reused_;  // hashed, longest hashed first
    std::size_t thread_hashed_ = 0;                // batches the thread hashed
    bool hashing_ = false;                         // one side is hashing a batch
    bool running_ = false;                         // the thread has started
    bool thread_waits_ = false;
    bool writer_waits_ = false;
    bool ended_ = false;  // the thread takes no more batches: the writer hashes the rest, or drops it
    std::atomic<std::size_t> news_{0};  // counts the changes either side watches for; read unlocked
    std::thread thread_;                // last: it starts once everything it uses is ready
};

// The canonical text goes to the hash as it is written, a piece at a time, and is never
// held whole. Past kHashAheadFrom bytes the rest is hashed on a second thread, or here
// when none starts.
class HashingSink final : public base::json::ByteSink {
public:
    void take(std::string_view bytes) override {
        if (!ahead_ && (bytes = hash_here(bytes)).empty()) return;
        ahead_->copy(bytes);
    }

    std::string finish() {
        if (ahead_) {
            ahead_->finish();
            ahead_.reset();
        }
        return base::digest_text(hash_.finish());
    }

private:
    // Hashes BYTES here up to kHashAheadFrom bytes in all and returns the rest, if any,
    // for the second thread: ahead_ is set then, or everything is hashed here and nothing
    // is returned.
    std::string_view hash_here(std::string_view bytes) {
        const std::size_t head = std::min(bytes.size(), kHashAheadFrom - hashed_here_);
        hash_.update(bytes.substr(0, head));
        hashed_here_ += head;
        bytes.remove_prefix(head);
        if (bytes.empty()) return bytes;
        if (!tried_ahead_) {
            tried_ahead_ = true;
            try {
                ahead_ = std::make_unique<HashAhead>(hash_);
            } catch (const std::system_error&) {
                // No thread to be had: this thread hashes it all.
            } catch (const std::bad_alloc&) {
                // Nor room for the batches.
            }
        }
        if (ahead_) return bytes;
        hash_.update(bytes);
        return {};
    }

    base::Sha256 hash_;  // before ahead_: the thread uses it until ahead_ is gone
    std::size_t hashed_here_ = 0;
    bool tried_ahead_ = false;
    std::unique_ptr<HashAhead> ahead_;
};

}  // namespace

void set_hash_ahead_batches_for_testing(std::size_t batches) {
    hash_ahead_batches.store(batches == 0 ? kHashAheadBatches : batches, std::memory_order_relaxed);
}

std::string bare_hash_text(std::string_view bytes) { return base::digest_hex(base::sha256(bytes)); }

std::string worktree_diff_digest(std::string_view diff_bytes, std::vector<UntrackedEntry> entries) {
    return worktree_diff_digest(base::sha256(diff_bytes), std::move(entries));
}

std::string worktree_diff_digest(const base::Sha256Digest& diff_hash, std::vector<UntrackedEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const UntrackedEntry& a, const UntrackedEntry& b) {
        return std::string_view(a.path) < std::string_view(b.path);
    });
    HashingSink hash;
    base::json::StreamWriter out(hash);
    out.raw("[").string(kWorktreeDiffDomain).raw(",").string(base::digest_hex(diff_hash)).raw(",[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.raw(",");
        out.raw("[").string(entries[i].path).raw(",").string(entries[i].digest).raw("]");
    }
    out.raw("]]").flush();
    return hash.finish();
}

std::string lane_evidence_digest(std::string_view turn_id, std::span<const Value> items,
                                 std::string_view worktree_diff_digest) {
    HashingSink hash;
    base::json::StreamWriter out(hash);
    out.raw("[").string(kLaneEvidenceDomain).raw(",").string(turn_id).raw(",[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.raw(",");
        write_canonical_json(items[i], out);
    }
    out.raw("],").string(worktree_diff_digest).raw("]").flush();
    return hash.finish();
}

}  // namespace lane_receipts
