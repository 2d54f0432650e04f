#pragma once
// Copies the untracked files a project names in ".quenoxinclude" (gitignore-style lines at
// the root of its checkout) into a new worktree. It never overwrites, never follows or
// copies a symbolic link, never writes through one, never leaves the source root and never
// looks inside ".git". It cannot fail: every refusal and error is one entry of the report.
// Blocking file-system work: run it on the blocking pool.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quenox {

struct IncludeSkip {
    enum class Kind {
        AlreadyInWorktree,          // path: relative
        SourceIsSymlink,            // path: relative
        DestinationCrossesSymlink,  // path: the linked folder inside the worktree, in full
        MatchedNothing,             // path: the pattern line
        LeavesProjectRoot,          // path: the pattern line
        Failed,                     // path and message
        ScanLimitReached,           // path: the pattern line
    };
    Kind kind = Kind::Failed;
    std::filesystem::path path;
    std::string message;  // Failed only

    // The path (or line) followed by the reason, for logs and people.
    [[nodiscard]] std::string display() const;
    bool operator==(const IncludeSkip&) const = default;
};

struct IncludeCopyReport {
    std::vector<std::filesystem::path> copied;  // relative to the source root, ascending
    std::vector<IncludeSkip> skipped;           // in the order they arose
    bool operator==(const IncludeCopyReport&) const = default;
};

// Directory entries one pattern line may visit before it stops with ScanLimitReached.
inline constexpr size_t kIncludeScanBudget = 100000;

[[nodiscard]] IncludeCopyReport copy_included_files(const std::filesystem::path& source_root,
                                                    const std::filesystem::path& worktree_root);

namespace detail {
// Seams for tests: a hook between selecting the candidates and copying them, and the
// budget of a line.
struct IncludeCopyHooks {
    std::function<void(const std::vector<std::filesystem::path>& candidates)> after_walk;
    size_t scan_budget = kIncludeScanBudget;
};
[[nodiscard]] IncludeCopyReport copy_included_files(const std::filesystem::path& source_root,
                                                    const std::filesystem::path& worktree_root,
                                                    const IncludeCopyHooks& hooks);
}  // namespace detail

}  // namespace quenox
