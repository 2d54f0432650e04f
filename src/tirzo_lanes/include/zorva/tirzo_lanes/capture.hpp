#pragma once
// What an agent left in its working folder, condensed to the worktree diff digest of its
// final receipt: the binary patch of the working files against the folder's commit and the
// untracked, not ignored files with the SHA-256 of each. Git runs only in a private scratch
// repository of the folder, so nothing of the user's configuration, hooks, attributes or
// diff drivers changes the result and nothing is written into the folder.
//
// Blocking: run it on the blocking pool. Nothing the agent wrote can exhaust memory or
// block it: the patch is hashed as git writes it, untracked files are read through their
// own descriptors (never through a link, never a FIFO or device) and hashed in pieces, at
// most 256 MiB of them in one capture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tirzo_lanes {

inline constexpr std::uint64_t kMaxUntrackedBytes = std::uint64_t{256} << 20;

// The worktree diff digest, or nothing when any step fails (HEAD names no commit, git
// fails, a listed path is not UTF-8, an entry changed or vanished while it was read, the
// untracked files are too large, or one is not a regular file or link).
[[nodiscard]] std::optional<std::string> capture_worktree_delta(const std::filesystem::path& worktree);

}  // namespace tirzo_lanes
