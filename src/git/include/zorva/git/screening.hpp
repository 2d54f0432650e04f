#pragma once
// Keeping two kinds of change out of the user's checkout: symbolic links that lead
// outside the project, and changes to paths the checkout ignores. Tree building uses a
// private index in a private folder, so the checkout's own index is never touched.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/git/command.hpp"
#include "zorva/git/queries.hpp"

namespace zorva::git {

using LeftOutKinds = std::set<LeftOutKind>;

struct CommitWithoutLeftOuts {
    std::string commit;      // the commit to integrate: the tip itself when nothing was left out
    LeftOutKinds kinds;      // what was left out
    LeftOutChanges entries;  // each left-out path with its kind
};

// One commit on top of TIP whose tree puts every offending path back to its state in
// BASE; author and committer are git's own defaults for the repository.
[[nodiscard]] GitResult<CommitWithoutLeftOuts> commit_without_left_outs(const RepositoryLayout& layout,
                                                                        std::string_view base, std::string_view tip);

struct ScreeningResult {
    LeftOutKinds kinds;                  // empty when the branch needed no change
    std::vector<std::string> left_out;  // every path left out, in order of first appearance
};

// Rewrites refs/heads/BRANCH commit by commit from BASE so that no commit carries an
// offending change, keeping authors, committers, dates and messages byte for byte; moves
// the branch with a guarded update and puts WORKTREE's index in line with the new tip.
[[nodiscard]] GitResult<ScreeningResult> screen_branch(const RepositoryLayout& layout, std::string_view branch,
                                                       std::string_view base,
                                                       const std::optional<std::filesystem::path>& worktree);

// Untracked paths the checkout's ignore rules match (a wholly ignored folder is one entry,
// without its trailing "/").
[[nodiscard]] GitResult<std::vector<std::string>> list_ignored_checkout_paths(const std::filesystem::path& checkout);

// A tree equal to TREE except that each of PATHS has its content from BASE.
[[nodiscard]] GitResult<std::string> rebuild_tree_without(const GitCommandBuilder& builder,
                                                          const std::filesystem::path& private_index,
                                                          std::string_view tree, std::string_view base,
                                                          const std::vector<std::string>& paths);

[[nodiscard]] GitResult<void> replace_worktree_index(const RepositoryLayout& layout,
                                                     const std::filesystem::path& worktree,
                                                     std::string_view branch_ref, std::string_view new_tip,
                                                     const std::vector<std::string>& left_out);

struct IdentityLine {
    std::string name, email, date;
    bool operator==(const IdentityLine&) const = default;
};
// The first "author " / "committer " line of a raw commit header.
[[nodiscard]] std::optional<IdentityLine> parse_identity_line(std::string_view header, std::string_view key);
[[nodiscard]] LeftOutKinds left_out_kinds(const LeftOutChanges& changes);
[[nodiscard]] std::vector<std::string> map_through_table(const std::vector<std::string>& parents,
                                                         const std::map<std::string, std::string>& table);

[[nodiscard]] GitCommandBuilder private_index_runner(GitCommandBuilder builder, std::filesystem::path index);
[[nodiscard]] GitCommandBuilder dirs_private_index_runner(RepositoryLayout layout, std::filesystem::path index);
// A byte run that must exit 0 with UTF-8 output, trimmed.
[[nodiscard]] GitResult<std::string> run_git_trimmed(const GitCommandBuilder& builder, const GitArgs& args);

}  // namespace zorva::git
