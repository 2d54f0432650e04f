#include "zorva/lane_receipts/digest.hpp"

#include <algorithm>

namespace lane_receipts {

namespace {

// Canonical text handed to the hash in pieces of about this size, so that a large turn is
// never held twice in memory and the bytes are hashed while they are still in the first
// level of cache (64 KiB pieces measured slower: they are read back from the second).
constexpr std::size_t kFlushBytes = 16 * 1024;

class HashingBuffer {
public:
    // One buffer per thread, kept between digests: a fresh one would fault in new pages
    // for every digest.
    HashingBuffer() : text_(scratch()) {
        text_.clear();
        text_.reserve(kReserve);
    }
    ~HashingBuffer() {
        if (text_.capacity() > 4 * kReserve) std::string().swap(text_);  // keep no large block
    }
    HashingBuffer(const HashingBuffer&) = delete;
    HashingBuffer& operator=(const HashingBuffer&) = delete;

    std::string& text() { return text_; }
    void maybe_flush() {
        if (text_.size() >= kFlushBytes) flush();
    }
    std::string finish() {
        flush();
        return base::digest_text(hash_.finish());
    }

private:
    // Room for a piece and the worst case of a text written after it (six bytes a byte of
    // a 16 KiB part), so that texts are escaped in one pass without growing the buffer.
    static constexpr std::size_t kReserve = 256 * 1024;
    static std::string& scratch() {
        thread_local std::string buffer;
        return buffer;
    }
    void flush() {
        hash_.update(text_);
        text_.clear();
    }
    base::Sha256 hash_;
    std::string& text_;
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
    HashingBuffer out;
    std::string& text = out.text();
    text += '[';
    base::json::write_string(text, kWorktreeDiffDomain);
    text += ',';
    base::json::write_string(text, base::digest_hex(diff_hash));
    text += ",[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ',';
        text += '[';
        base::json::write_string(text, entries[i].path);
        text += ',';
        base::json::write_string(text, entries[i].digest);
        text += ']';
        out.maybe_flush();
    }
    text += "]]";
    return out.finish();
}

std::string lane_evidence_digest(std::string_view turn_id, std::span<const Value> items,
                                 std::string_view worktree_diff_digest) {
    HashingBuffer out;
    std::string& text = out.text();
    text += '[';
    base::json::write_string(text, kLaneEvidenceDomain);
    text += ',';
    base::json::write_string(text, turn_id);
    text += ",[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += ',';
        write_canonical_json(items[i], text);
        out.maybe_flush();
    }
    text += "],";
    base::json::write_string(text, worktree_diff_digest);
    text += ']';
    return out.finish();
}

}  // namespace lane_receipts
