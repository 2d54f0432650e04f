#pragma once
// Deadlines for the git runs whose work grows with the checkout (adding, reading or removing
// a worktree's files): the caller's flat figure plus a share for every entry git's index
// declares, so that a run over a very large repository is not cut off at a figure made for
// a small one. The count is read from the index files' headers (and a split index's link to
// its shared part); no git runs for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The number of entries the git index at INDEX_FILE declares in its 12-byte header; for a
// split index (a "sharedindex.*" beside it and a "link" extension in it) with those of the
// shared index it names added, or, when that cannot be read, as many as the shared index's
// size could hold. Nothing when the path is no regular file (a link is not followed, a FIFO or device is
// never waited on), cannot be read, or its header is short, has the wrong signature or an
// unknown version, or declares more entries than a file of its size can hold.
[[nodiscard]] std::optional<uint32_t> index_entry_count(const std::filesystem::path& index_file);

// The file name ("sharedindex.<id>") of the shared index that the split index held in
// INDEX_BYTES names in its "link" extension; nothing when the bytes hold no split index or
// do not parse as an index of git's making.
[[nodiscard]] std::optional<std::string> shared_index_name(std::string_view index_bytes);

struct CheckoutDeadlineScale {
    // The share each 1,000 entries adds. On a loaded machine a bare `git worktree add` of
    // 400,000 files took 19 to 37 s and a `git worktree remove --force` of them over four
    // minutes (the file system deletes one file at a time): a second per 1,000 covers the
    // slowest with room, and a run that hangs still ends.
    std::chrono::milliseconds per_thousand_entries{1'000};
    // When set, the figure a grown deadline starts from in place of the caller's, so that a
    // test can show the growth with runs of a few seconds.
    std::optional<std::chrono::milliseconds> floor;
};

// The deadline of a run over a checkout of ENTRIES index entries: FLAT plus the scale's
// share; FLAT alone (or the scale's floor) when the count is unknown.
[[nodiscard]] std::chrono::milliseconds grown_git_deadline(std::chrono::milliseconds flat,
                                                           std::optional<uint32_t> entries);
// grown_git_deadline with the count of INDEX_FILE.
[[nodiscard]] std::chrono::milliseconds checkout_git_deadline(std::chrono::milliseconds flat,
                                                              const std::filesystem::path& index_file);

// The scale every grown deadline of the process uses.
[[nodiscard]] CheckoutDeadlineScale checkout_deadline_scale();
void use_checkout_deadline_scale(CheckoutDeadlineScale scale);

}  // namespace base
