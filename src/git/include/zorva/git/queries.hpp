#pragma once
// Questions asked of a checkout, a linked worktree or a scratch repository, and the
// file-level checks that go with them. Paths exchanged with git are relative to the work
// tree, "/"-separated, and read from NUL-separated output, so nothing is unquoted.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zorva/git/command.hpp"

namespace zorva::git {

// Why a changed path must not reach the user's checkout.
enum class LeftOutKind : uint8_t {
    link = 0,     // a symbolic link whose target leads outside the project
    ignored = 1,  // a path the checkout ignores, inside an ignored folder, or above one
};
using LeftOutChanges = std::map<std::string, LeftOutKind>;  // ascending byte order

struct WorktreeFileChange {
    std::string path;
    uint32_t additions = 0;
    uint32_t deletions = 0;
    bool operator==(const WorktreeFileChange&) const = default;
};

// Yes when refs/heads/BRANCH names an object; every failure is no.
[[nodiscard]] bool local_branch_exists(const std::filesystem::path& directory, std::string_view branch);
// Yes when the commit id is contained in HEAD; a malformed id is no without running git.
[[nodiscard]] bool commit_is_ancestor_of_head(const std::filesystem::path& directory, std::string_view commit_id);
// Exit 0: yes; exit 1: no; anything else (a revision naming no commit) git_failed.
[[nodiscard]] GitResult<bool> check_ancestry(const std::filesystem::path& directory, std::string_view ancestor,
                                             std::string_view descendant);
[[nodiscard]] GitResult<std::filesystem::path> resolve_common_git_dir(const std::filesystem::path& directory);
// Yes when the repository (or the user's global configuration) defines merge.*.driver.
[[nodiscard]] GitResult<bool> has_custom_merge_driver(const RepositoryLayout& layout);
// Untracked, not ignored symbolic links whose target leads outside the checkout.
[[nodiscard]] GitResult<std::set<std::string>> list_escaping_untracked_links(const ScratchRepository& scratch);
// The same, over a NUL-separated listing of untracked files already read from SCRATCH, for
// callers that need the listing themselves and should not have git produce it twice.
[[nodiscard]] std::set<std::string> escaping_untracked_links(const ScratchRepository& scratch,
                                                             std::string_view listing);
// Purely lexical: does TARGET, read from a link at LINK_PATH (relative), leave the project?
[[nodiscard]] bool link_target_escapes(std::string_view link_path, std::string_view target);
// Changes between two trees that must be left out: links leading outside, and paths at,
// inside or above one of LISTED (the checkout's ignored paths).
[[nodiscard]] GitResult<LeftOutChanges> diff_tree_entries(const GitCommandBuilder& builder, std::string_view old_tree,
                                                          std::string_view new_tree,
                                                          const std::vector<std::string>& listed);
// Gives the index entries under each path exactly the tree's content, in one
// update-index run; the work tree is left alone.
[[nodiscard]] GitResult<void> reset_index_paths(const GitCommandBuilder& builder, std::string_view tree_id,
                                                const std::vector<std::string>& paths);

struct BoundedFile {
    std::string bytes;
    timespec modified{};
};
inline constexpr size_t kGitLinkFileLimit = 4096;
inline constexpr size_t kExcludeFileLimit = 1 << 20;
inline constexpr size_t kIndexFileLimit = size_t{512} << 20;

// Follows links; refuses a folder, anything but a regular file, and a file above LIMIT.
[[nodiscard]] std::optional<BoundedFile> read_bounded_file(const std::filesystem::path& path, size_t limit);
// A ".git" or "gitdir" file: at most 4096 bytes of UTF-8, trailing CR and LF removed.
[[nodiscard]] GitResult<std::string> read_git_link_file(const std::filesystem::path& path);
// Creates the file only when it does not exist, writes it whole, stamps its mtime.
[[nodiscard]] bool write_new_file_with_mtime(const std::filesystem::path& path, std::string_view bytes,
                                             const timespec& modified);
// Writes "index.vorlan" beside the index and renames it over "index".
[[nodiscard]] bool replace_git_index(const std::filesystem::path& git_dir, std::string_view bytes,
                                     const timespec& modified);
[[nodiscard]] base::Result<std::filesystem::path, std::error_code> canonicalize_plain_path(
    const std::filesystem::path& path);
// Proves ROOT is a linked worktree registered in COMMON (canonical) and gives its admin
// folder COMMON/worktrees/<name>.
[[nodiscard]] GitResult<std::filesystem::path> parse_gitdir_file(const std::filesystem::path& common,
                                                                 const std::filesystem::path& root);
// The output of rev-list --left-right --count: exactly two unsigned 32-bit numbers.
[[nodiscard]] GitResult<std::pair<uint32_t, uint32_t>> parse_left_right_counts(std::string_view text);
[[nodiscard]] std::vector<WorktreeFileChange> parse_numstat_lines(std::string_view text);
// The same from "--numstat -z" output: NUL-ended records, each path as git has it.
[[nodiscard]] std::vector<WorktreeFileChange> parse_numstat_records(std::string_view records);
// Listed entries that are regular files inside FOLDER (not links, no "..", not absolute),
// at most MAXIMUM of them.
[[nodiscard]] std::vector<std::string> filter_regular_untracked_files(const std::filesystem::path& folder,
                                                                      std::string_view listing, size_t maximum);

[[nodiscard]] std::vector<std::string_view> split_nul_pieces(std::string_view bytes);
[[nodiscard]] std::set<std::string> collect_member_pieces(std::string_view bytes, const std::set<std::string>& members);
[[nodiscard]] std::vector<std::string> collect_map_entries(const std::set<std::string>& entries, size_t n);

// An optional leading "+", then digits, no overflow.
[[nodiscard]] std::optional<uint32_t> parse_u32(std::string_view text);
// Same sequence of components ("/" only separates; "//", a trailing "/" and "." after the
// first component do not count); each component byte for byte.
[[nodiscard]] bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] inline UntrustedGitError io_error_to_git_failed(const std::error_code&) {
    return UntrustedGitError::git_failed;
}

}  // namespace zorva::git
