#pragma once
// Runs a project's setup script in a new worktree: "sh" "-lc" SCRIPT, in its own process
// group, input from nowhere, both output streams read line by line into a bounded
// transcript and, a copy of each line, onto the live progress channel. A deadline of 900
// seconds ends it; the kill takes the whole group, so background children die with it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenox/worktree-ops/progress.hpp"
#include "quenox/worktree-ops/setup_outcome.hpp"

namespace quenox {

inline constexpr std::chrono::seconds kSetupDeadline{900};
// A pending partial line this long is emitted without waiting for its line feed.
inline constexpr size_t kSetupLongLine = 65536;
inline constexpr size_t kSetupTranscriptLimit = 0x3FFFFF;
inline constexpr std::string_view kSetupTruncationNote = "[output truncated; the transcript file has the rest]\n";

[[nodiscard]] boost::asio::awaitable<SetupRun> run_setup_script(std::filesystem::path worktree_root,
                                                                std::string script,
                                                                std::optional<ProgressSender> progress);

// The pending bytes of a stream as one line: trailing CRs and LFs removed, read as UTF-8
// with invalid sequences replaced; PENDING is cleared.
[[nodiscard]] std::string take_output_line(std::string& pending);

namespace detail {
// Test seams: a shorter deadline and the search path used to find "sh".
struct SetupRunLimits {
    std::chrono::milliseconds deadline = kSetupDeadline;
    std::optional<std::string> search_path;  // default: $PATH
};
[[nodiscard]] boost::asio::awaitable<SetupRun> run_setup_script(std::filesystem::path worktree_root,
                                                                std::string script,
                                                                std::optional<ProgressSender> progress,
                                                                SetupRunLimits limits);
}  // namespace detail

}  // namespace quenox
