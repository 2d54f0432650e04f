#include "zorva/lane_receipts/digest.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zorva/base/json_stream.hpp"

namespace lane_receipts {

namespace {

// The hashing of a long text on a thread of its own, a batch behind the writer. A batch is
// a list of pieces in text order: runs of the items' own texts, hashed where they lie, and
// the writer's other output, copied into the batch. The thread hashes one batch while the
// writer fills the next. Writing the text of a large turn costs less than hashing it, so
// the two together take little longer than the hash alone.
//
// Batches are hashed in order, each by whichever side takes it: the thread as a rule, the
// writer when all batches are in hand and the thread is not at work (it has not started
// yet, or waits for a processor on a busy machine), and at the end. A thread that takes
// far longer than a batch should has lost its processor: the writer then hashes the rest
// itself and never waits for the thread again.
//
// The thread is our own and lives only while one digest is computed: it is joined before
// the digest returns, on every path. A task on the blocking pool would be the usual home
// for hashing, but a writer that waits on a task queued behind a saturated pool (or behind
// other digests that wait the same way) waits for nothing or forever. What is held is
// bounded: kHashAheadBatches batches, and a ring of copies (2 MiB).
class HashAhead {
public:
    // Hashes into HASH, which is used until finish() or the destructor returns. Throws
    // std::system_error when no thread can be started.
    explicit HashAhead(base::Sha256& hash)
        : hash_(hash), copies_(new char[kCopyRing]), thread_([this] { run(); }) {}

    // When the writer stopped early (it threw): the thread drops what is left and ends.
    ~HashAhead() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // Bytes valid only now: copied, into the copy ring.
    void copy(std::string_view bytes) {
        while (!bytes.empty()) {
            Batch& batch = batches_[writing_];
            if (batch.copied == kCopyRoom || batch.count == kPieces) {
                hand_over();
                continue;
            }
            const std::size_t n = std::min({bytes.size(), kCopyRoom - batch.copied, kCopyRing - ring_at_});
            char* to = copies_.get() + ring_at_;
            std::memcpy(to, bytes.data(), n);
            ring_at_ = (ring_at_ + n) % kCopyRing;
            batch.copied += n;
            add(batch, std::string_view(to, n));
            bytes.remove_prefix(n);
        }
    }

    // Bytes valid until the digest returns: hashed where they lie.
    void refer(std::string_view bytes) {
        if (batches_[writing_].count == kPieces) hand_over();
        add(batches_[writing_], bytes);
    }

    // Hands over the last batch and returns once everything is hashed.
    void finish() {
        if (batches_[writing_].count > 0) hand_over();
        {
            std::unique_lock lock(mutex_);
            help_until(lock, 0);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    // A batch holds pieces of about kBatchText bytes of text, of which at most kCopyRoom
    // are copies, in at most kPieces pieces. Copies go round a ring far larger than the
    // batches in flight hold (they hold at most kHashAheadBatches * kCopyRoom of it), so
    // that what the writer overwrites was hashed long ago and has left the other thread's
    // caches: overwriting text that another processor still holds costs a round trip to it
    // for every line.
    static constexpr std::size_t kBatchText = kHashAheadBatch;
    static constexpr std::size_t kCopyRoom = kHashAheadBatch;
    static constexpr std::size_t kCopyRing = 4 * kHashAheadBatches * kCopyRoom;
    static constexpr std::size_t kPieces = 1024;
    // Far longer than one batch takes to hash.
    static constexpr std::chrono::milliseconds kBatchTimeLost{2};

    struct Batch {
        std::string_view pieces[kPieces];
        std::size_t count = 0;
        std::size_t copied = 0;  // bytes of the batch's copy room in use
        std::size_t text = 0;    // bytes of all its pieces
    };

    // A piece that goes on where the last one ended joins it: the hash is fed long runs.
    void add(Batch& batch, std::string_view bytes) {
        std::string_view& last = batch.pieces[batch.count - (batch.count > 0)];
        if (batch.count > 0 && last.data() + last.size() == bytes.data()) {
            last = std::string_view(last.data(), last.size() + bytes.size());
        } else {
            batch.pieces[batch.count++] = bytes;
        }
        batch.text += bytes.size();
        if (batch.text >= kBatchText) hand_over();
    }

    // The batch being written is complete and may be hashed. When all batches are in hand,
    // the writer goes on once half of them are hashed, so that each side wakes the other
    // seldom.
    void hand_over() {
        {
            std::unique_lock lock(mutex_);
            ++filled_;
            if (alone_ || filled_ == kHashAheadBatches) help_until(lock, kHashAheadBatches / 2);
        }
        changed_.notify_all();
        writing_ = (writing_ + 1) % kHashAheadBatches;
        Batch& next = batches_[writing_];
        next.count = next.copied = next.text = 0;
    }

    // The writer's wait until at most LEFT batches are unhashed: it hashes the next one
    // itself whenever the thread is not hashing. A batch takes a fraction of a millisecond
    // to hash; when the thread takes much longer, it lost its processor (the machine is
    // busy), and the writer then hashes all the rest itself, so that it never waits for
    // the thread again.
    void help_until(std::unique_lock<std::mutex>& lock, std::size_t left) {
        if (alone_) left = 0;
        while (filled_ > left) {
            if (!hashing_) {
                hash_next(lock);
                continue;
            }
            writer_waits_ = true;
            const auto since = std::chrono::steady_clock::now();
            changed_.wait(lock);
            writer_waits_ = false;
            if (!alone_ && std::chrono::steady_clock::now() - since > kBatchTimeLost) {
                alone_ = true;
                left = 0;
            }
        }
    }

    // Hashes the oldest unhashed batch, with the lock released meanwhile; then wakes a
    // writer that waits.
    void hash_next(std::unique_lock<std::mutex>& lock) {
        hashing_ = true;
        const Batch& batch = batches_[reading_];
        lock.unlock();
        for (std::size_t i = 0; i < batch.count; ++i) hash_.update(batch.pieces[i]);
        lock.lock();
        hashing_ = false;
        --filled_;
        reading_ = (reading_ + 1) % kHashAheadBatches;
        if (writer_waits_) changed_.notify_all();
    }

    void run() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return (filled_ > 0 && !hashing_) || alone_ || ended_ || abandoned_; });
            if (alone_ || abandoned_ || ended_) return;
            hash_next(lock);
        }
    }

    base::Sha256& hash_;
    std::unique_ptr<char[]> copies_;
    Batch batches_[kHashAheadBatches];
    // The writer's side alone.
    std::size_t writing_ = 0;
    std::size_t ring_at_ = 0;  // where the next copy goes
    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;   // batches handed over and not yet hashed
    std::size_t reading_ = 0;  // the oldest of them
    bool hashing_ = false;     // one side is hashing batch reading_
    bool writer_waits_ = false;
    bool alone_ = false;  // the writer hashes the rest
    bool ended_ = false;
    bool abandoned_ = false;
    std::thread thread_;  // last: it starts once everything it uses is ready
};

// The canonical text goes to the hash as it is written, a piece at a time, and is never
// held whole; long plain runs of the items' texts are hashed where they lie. Past
// kHashAheadFrom bytes the rest is hashed on a second thread, or here when none starts.
class HashingSink final : public base::json::ByteSink {
public:
    void take(std::string_view bytes) override {
        if (!ahead_ && (bytes = hash_here(bytes)).empty()) return;
        ahead_->copy(bytes);
    }

    void take_lasting(std::string_view bytes) override {
        if (!ahead_ && (bytes = hash_here(bytes)).empty()) return;
        ahead_->refer(bytes);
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
