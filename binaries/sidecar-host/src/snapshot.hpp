#pragma once
// The snapshot of a worktree: the commit and tree of HEAD, the changes beside them and the
// ids made of these. See binaries/sidecar-host.md for the exact digests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repository.hpp"

namespace sidecar {

// One path that differs from HEAD.
struct DeltaEntry {
    std::string path;
    std::string mode;     // "100644", "100755", "120000", or "deleted"
    std::string digest;   // hex SHA-256 of the content (a link's target); empty when deleted
    std::string content;  // the bytes, kept for a capture while the delta stays within its limits
};

struct Snapshot {
    std::string commit, tree;
    std::vector<DeltaEntry> delta;  // sorted by path
    std::optional<std::string> deltaHash, submoduleHash;
    std::string identityHash, id, releaseId;
    uint64_t deltaBytes = 0;
    bool withinCaptureLimits = true;  // at most kCapturedFilesMax entries and kCapturedBytesMax bytes
};

inline constexpr std::size_t kCapturedFilesMax = 4'096;
inline constexpr uint64_t kCapturedBytesMax = 64ull * 1024 * 1024;

// What a snapshot keeps of the changed files: their digests alone (all the ids need), or
// their bytes too, for a capture, as long as the delta stays within the capture limits.
enum class Keep : uint8_t { Digests, Contents };

// Fails NotBootstrapped without a HEAD commit; unsafe names and file types as the listing.
// A file of any size is read (for its digest) without being held whole.
[[nodiscard]] Checked<Snapshot> take_snapshot(const Repository& repo, Keep keep = Keep::Contents);

// "worldrel_sha256_" and the hex SHA-256 of our capture format's name.
[[nodiscard]] std::string capture_release_id();

}  // namespace sidecar
