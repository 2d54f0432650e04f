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
    std::string content;  // the bytes, kept while the delta stays within the capture limits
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

// Fails NotBootstrapped without a HEAD commit; unsafe names and file types as the listing.
[[nodiscard]] Checked<Snapshot> take_snapshot(const Repository& repo);

// "worldrel_sha256_" and the hex SHA-256 of our capture format's name.
[[nodiscard]] std::string capture_release_id();

}  // namespace sidecar
