#pragma once
// The two evidence digests of a lane's final receipt. Each is SHA-256 over the canonical
// JSON of an array whose first element names its domain, written "sha256:<64 hex>":
//
//   worktree diff:  ["zorva.tirzo-worktree-diff.v1", <hex of the diff bytes>, [[path, hex], ...]]
//   lane evidence:  ["zorva.tirzo-lane-evidence.v1", <turn id>, [items...], <worktree diff digest>]
//
// Untracked entries are ordered by the unsigned bytes of their paths (stable); items keep
// their order. Pure functions: no failure, no side effect.
//
// A text longer than kHashAheadFrom bytes is hashed past that point on a thread of the
// digest's own, about kHashAheadBatch bytes at a time, while the rest is written; the thread
// ends before the digest returns. Where the text is cut changes nothing in the digest.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/digest.hpp"
#include "zorva/lane_receipts/canonical.hpp"

namespace lane_receipts {

inline constexpr std::string_view kWorktreeDiffDomain = "zorva.tirzo-worktree-diff.v1";
inline constexpr std::string_view kLaneEvidenceDomain = "zorva.tirzo-lane-evidence.v1";

// Sizes in bytes of the canonical text. Below kHashAheadFrom a second thread would cost more
// than it saves. At most kHashAheadBatches batches wait to be hashed (8 MiB): the hashing
// is the slower side, and the writer waits only once this many are ahead.
inline constexpr std::size_t kHashAheadFrom = std::size_t{512} << 10;
inline constexpr std::size_t kHashAheadBatch = std::size_t{128} << 10;
inline constexpr std::size_t kHashAheadBatches = 64;

// Digests begun from now on let at most BATCHES batches wait (0: kHashAheadBatches), so that
// a test reaches the limit with a small text.
void set_hash_ahead_batches_for_testing(std::size_t batches);

struct UntrackedEntry {
    std::string path;    // relative to the worktree, as git lists it
    std::string digest;  // 64 lowercase hexadecimal digits of the content's SHA-256
    friend bool operator==(const UntrackedEntry&, const UntrackedEntry&) = default;
};

// 64 lowercase hexadecimal digits of the SHA-256 of BYTES.
[[nodiscard]] std::string bare_hash_text(std::string_view bytes);

// From the diff bytes themselves.
[[nodiscard]] std::string worktree_diff_digest(std::string_view diff_bytes, std::vector<UntrackedEntry> entries);
// From the SHA-256 of the diff bytes, for a diff hashed as it streamed.
[[nodiscard]] std::string worktree_diff_digest(const base::Sha256Digest& diff_hash, std::vector<UntrackedEntry> entries);

[[nodiscard]] std::string lane_evidence_digest(std::string_view turn_id, std::span<const Value> items,
                                               std::string_view worktree_diff_digest);

}  // namespace lane_receipts
