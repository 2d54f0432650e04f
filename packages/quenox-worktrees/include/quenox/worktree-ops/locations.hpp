#pragma once
// Where the engine puts worktrees, how it recognises a folder a provisioning left half-made,
// and how it compares folder paths.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenox/git/queries.hpp"
#include "quenox/storage/db.hpp"
#include "quenox/worktree-ops/options.hpp"
#include "zorva/base/result.hpp"

namespace quenox {

inline constexpr std::string_view kProvisioningMarkName = "quenox-provisioning";

// DATA_DIR/projects/PROJECT_ID/worktrees/SLUG. The parts are taken as given: callers pass
// validated single folder names.
[[nodiscard]] std::filesystem::path workspace_worktree_path(const std::filesystem::path& data_dir,
                                                            std::string_view project_id, std::string_view slug);

class WorktreeLocator {
public:
    virtual ~WorktreeLocator() = default;
    [[nodiscard]] virtual base::Result<std::filesystem::path, std::string> worktree_path(const ProjectRow& project,
                                                                                       std::string_view slug) const = 0;
    // True when FOLDER is the folder worktree_path gives (both resolved through links). A
    // folder that is itself a symbolic link is never owned, nor is a missing one.
    [[nodiscard]] bool owns_path(const ProjectRow& project, std::string_view slug,
                                 const std::filesystem::path& folder) const;
};

// The program's locator: the standard location under DATA_DIR.
class HostDerivedLocator final : public WorktreeLocator {
public:
    explicit HostDerivedLocator(std::filesystem::path data_dir) : data_dir(std::move(data_dir)) {}
    [[nodiscard]] base::Result<std::filesystem::path, std::string> worktree_path(const ProjectRow& project,
                                                                               std::string_view slug) const override;
    // "HostDerivedLocator { data_dir: \"...\" }"
    [[nodiscard]] std::string debug() const;

    std::filesystem::path data_dir;
};

// Where a linked worktree's provisioning mark lives (in its own git folder), from the
// worktree's ".git" file; nothing for a main worktree or an unreadable ".git".
[[nodiscard]] std::optional<std::filesystem::path> provisioning_mark_path(const std::filesystem::path& worktree);

// Clears FOLDER when it is an interrupted provisioning: it carries the mark and no catalog
// row names it. Refusals are warnings; only a folder that cannot be cleared fails.
[[nodiscard]] boost::asio::awaitable<base::Result<void, std::string>> reclaim_occupied_path(
    const WorktreeRepository& repo, std::filesystem::path folder, BranchSpec branch, const Db& catalog);

// Both canonical when both can be; otherwise both exactly as given.
[[nodiscard]] bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);
// Each canonical when it can be, else as given, then compared.
[[nodiscard]] bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes PATH and everything below it without following any symbolic link: a link is
// removed itself, never what it points at.
[[nodiscard]] base::Result<void, std::string> remove_tree_no_follow(const std::filesystem::path& path);

// The path as text, with sequences that are not UTF-8 replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace quenox
