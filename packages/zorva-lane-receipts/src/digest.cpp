#include "zorva/lane_receipts/digest.hpp"

#include <algorithm>

#include "zorva/base/json_stream.hpp"

namespace lane_receipts {

namespace {

// The canonical text goes to the hash as it is written, a piece at a time, and is never
// held whole; long plain runs of the items' texts are hashed where they lie.
class HashingSink final : public base::json::ByteSink {
public:
    void take(std::string_view bytes) override { hash_.update(bytes); }
    std::string finish() { return base::digest_text(hash_.finish()); }

private:
    base::Sha256 hash_;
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
