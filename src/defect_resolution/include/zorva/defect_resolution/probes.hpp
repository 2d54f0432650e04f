#pragma once
// Small probes of a resolution's worktree and the digest every test comparison uses. Git
// runs go through the hardened driver; files are opened below the worktree, never through
// a link leading out of it, never waiting on a FIFO.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/digest.hpp"
#include "zorva/git/command.hpp"

namespace zorva::defect_resolution {

inline constexpr std::size_t kMaxUntrackedFiles = 500;
// A test file larger than this is digested as "missing", judged by its size before a byte
// is read. Far above any real test or support file, and small enough that the up to 500
// files of one red report cannot hold it for long.
inline constexpr std::uint64_t kMaxTestFileBytes = std::uint64_t{16} << 20;

// 64 hex digits of SHA-256 over the text with each CR that directly precedes an LF left out.
[[nodiscard]] std::string normalized_text_sha256(std::string_view text);

// The same digest fed in pieces: a CR at the end of one piece waits for the next.
class NormalizedSha256 {
public:
    NormalizedSha256& update(std::string_view piece);
    [[nodiscard]] std::string finish();

private:
    base::Sha256 hash_;
    bool pending_cr_ = false;
};

// "status --porcelain --untracked-files=no" has output; false also when git fails.
[[nodiscard]] bool has_tracked_changes(const std::filesystem::path& folder);
// "rev-parse HEAD" as the runner gives it (untrimmed) or its error.
[[nodiscard]] git::GitResult<std::string> worktree_head_commit(const std::filesystem::path& folder);

// Path -> digest of the file below the worktree, or "missing" when it cannot be read as a
// regular file there (absent, a folder, a FIFO or device, a link leading out) or is larger
// than kMaxTestFileBytes. Every byte counts, whatever its encoding.
[[nodiscard]] std::map<std::string, std::string> test_file_digests(const std::filesystem::path& worktree,
                                                                   const std::set<std::string>& first,
                                                                   const std::set<std::string>& second,
                                                                   const std::vector<std::string>& list);

// A changed path equal to a listed one or in the same folder as one.
[[nodiscard]] bool touches_listed_folder(const std::vector<std::string>& changed,
                                         const std::vector<std::string>& listed);

// The text rule of extended-length drive paths, kept: it never matches a path here.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view path);
// The path's text, with that prefix removed when a drive follows it.
[[nodiscard]] std::string display_path_text(const std::filesystem::path& path);

// An ignore, attribute or module file larger than this fails the check: git reads each
// whole into memory (its own newer releases refuse ignore and attribute files past it).
inline constexpr std::uint64_t kMaxGitReadFileBytes = std::uint64_t{100} << 20;

// True when no file git opens by name while it looks at the worktree can make it wait or
// fill its memory: every ".gitignore" and ".gitattributes" in the worktree's folders
// (tracked or not, ignored ones too), looked up by name in a folder git may enter but not
// list and in each folder below it that the index names; the top ".gitmodules"; the HEAD
// and "commondir" of each nested repository's git folder (a ".git" folder, or the one a
// ".git" file names); and the "info/exclude" and "info/attributes" of the common git
// folder that the worktree's and the checkout's ".git" lead to. Each is absent or a
// regular file of at most kMaxGitReadFileBytes. A link as an in-tree ignore or attribute
// file counts as absent where git (2.32 and later) reads it so; an older git follows it,
// and its target must then lie below the worktree and pass. One walk of the folders; it
// gives up (false) once the git deadline of the calling thread is spent, and is false when
// a folder git could read cannot be read. The check narrows a race, it cannot close one:
// a FIFO planted after it is still met by the git run's own deadline.
[[nodiscard]] bool git_reads_only_plain_files(const std::filesystem::path& worktree,
                                              const std::filesystem::path& repository_root);
// The same for the user's CHECKOUT where git looks under FOLDERS alone (relative, "/"
// separated, "" for the top): each folder's tree and the folders on the way to it.
[[nodiscard]] bool git_reads_only_plain_files_in(const std::filesystem::path& checkout,
                                                 const std::vector<std::string>& folders);

// "ls-files --others --exclude-standard -z": at most the first 500 names that are UTF-8;
// empty when git fails.
[[nodiscard]] std::vector<std::string> untracked_files(const std::filesystem::path& worktree);

// True when every tracked file that differs from BASE (40 or 64 lowercase hex) is one of
// TEST_PATHS; false for any other change, a bad base or a git failure. Names are read
// NUL-separated, exactly as they are.
[[nodiscard]] bool only_tests_changed(const std::filesystem::path& worktree, std::string_view base,
                                      const std::set<std::string>& test_paths);

// Both questions of a red report, asked of one scratch repository over the worktree; when
// the untracked files cannot be listed, no untracked files and only_tests_changed false.
struct RedReportProbe {
    std::vector<std::string> untracked;
    bool only_tests_changed = false;
};
[[nodiscard]] RedReportProbe probe_red_report(const std::filesystem::path& worktree, std::string_view base,
                                              const std::set<std::string>& test_paths);

}  // namespace zorva::defect_resolution
