#pragma once
// The plan worktrees' access to the worktree engine's catalog: where the catalog and the
// worktrees live, reservation and adoption of a plan's target path, removal of a
// catalogued worktree with its row, and the small services of the plan-worktree commands.
// Every operation opens its own catalog connection and drops it on return; every git run
// goes through the hardened git driver. All of it blocks the calling thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quenox/storage/db.hpp"
#include "quenox/storage/rows.hpp"
#include "zorva/platform/opener.hpp"
#include "zorva/plan_worktrees/errors.hpp"
#include "zorva/plan_worktrees/records.hpp"

namespace zorva::plan_worktrees {

inline constexpr std::string_view kCatalogFolder = "plan-worktrees";
inline constexpr std::string_view kCatalogFile = "quenox-workspaces.db";
inline constexpr std::string_view kEmptyHooksFolder = "hooks-empty";

struct PlanWorktreeRoot {
    std::filesystem::path catalog_base;    // holds plan-worktrees/quenox-workspaces.db
    std::filesystem::path worktrees_base;  // worktrees at projects/<project id>/worktrees/<slug>
};

// A drive path in the verbatim form ("\\?\C:...") loses its first four characters; any
// other text is kept.
[[nodiscard]] std::string normalize_root_text(std::string_view text);

[[nodiscard]] PlanWorktreeRoot make_repository_root(std::string_view path);
// The chosen folder must be absolute, apart from the catalog base (neither inside the
// other), a real folder (created when missing) and not inside any repository.
[[nodiscard]] CatalogResult<PlanWorktreeRoot> prepare_plan_worktrees_root(std::string_view catalog_base,
                                                                          std::string_view chosen_folder);
[[nodiscard]] CatalogResult<quenox::Db> open_plan_worktree_catalog(const PlanWorktreeRoot& root);
[[nodiscard]] CatalogResult<std::optional<quenox::WorkspaceRow>> lookup_catalog_workspace(
    const PlanWorktreeRoot& root, std::string_view workspace_id);

// The creation request of a plan worktree, as reservation and adoption read it.
struct PlanWorktreeCreateRequest {
    std::filesystem::path repositoryRoot;
    std::string projectName;
    std::string defaultBranch;
    std::string workspaceName;
    std::string slug;
    std::string branchName;
    std::string baseCommit;
};

// The physical part an adopted worktree gives its record.
struct PlanWorktreeReservation {
    std::string worktreePath;
    std::string branch;
    std::string baseCommit;
    std::string catalogWorkspaceId;
    std::string repositoryRoot;
    bool operator==(const PlanWorktreeReservation&) const = default;
};

struct ReservationVacant {
    bool operator==(const ReservationVacant&) const = default;
};
struct ReservationOccupied {
    bool operator==(const ReservationOccupied&) const = default;
};
using ReservationOutcome = std::variant<ReservationVacant, PlanWorktreeReservation, ReservationOccupied>;

// What a creation of ours that was cut short left at the target is settled first (see
// leftovers.hpp), unless the caller is that creation itself (SETTLE false).
[[nodiscard]] CatalogResult<ReservationOutcome> reserve_plan_worktree(const PlanWorktreeRoot& root,
                                                                      PlanWorktreeCreateRequest request,
                                                                      bool settle = true);

// Whether a removal may throw away uncommitted work in the worktree.
enum class RemovalMode : uint8_t { require_clean, discard };

// FOLDER_REMOVED, when given, is set once the folder is gone from disk (removed here or
// found gone), so a failure of the catalog step after it is told apart from one before.
// A folder already gone that git still lists as prunable has that one entry pruned; so
// does a folder a removal cut short left (is_unfinished_removal), once what is left of it
// has been deleted by hand. The clean check accepts tracked files missing from the folder:
// their content is in the worktree's commit.
[[nodiscard]] CatalogResult<void> remove_catalogued_worktree(const PlanWorktreeRoot& root,
                                                             const std::filesystem::path& worktree_path,
                                                             const std::filesystem::path& repository_root,
                                                             std::string_view workspace_id, RemovalMode mode,
                                                             bool* folder_removed = nullptr);

// True when the folder at WORKTREE_PATH has no ".git" and git's worktree list of the
// repository still names it, prunable, with BRANCH checked out: what git's removal of it
// leaves when it is cut short (it deletes the ".git" file somewhere along its walk). Such a
// folder holds nothing git can read as a worktree any more.
[[nodiscard]] CatalogResult<bool> is_unfinished_removal(const std::filesystem::path& repository_root,
                                                        const std::filesystem::path& worktree_path,
                                                        std::string_view branch);

// The catalog step of a removal whose folder is gone: deletes the workspace row when it is
// still there (the same row checks as a removal).
[[nodiscard]] CatalogResult<void> delete_removed_worktree_row(const PlanWorktreeRoot& root,
                                                              const std::filesystem::path& worktree_path,
                                                              const std::filesystem::path& repository_root,
                                                              std::string_view workspace_id);

// The worktree folder of a ready, published, catalogued record when it is a real folder
// (a link is not).
[[nodiscard]] std::optional<std::string> ready_worktree_directory(const PlanWorktreeRecordV1& record);

// True when OUTPUT is present and, trimmed of white space, equals EXPECTED.
[[nodiscard]] bool git_output_equals(std::optional<std::string> output, std::string_view expected);

// Opens the folder in the user's file manager and waits for the opener; true when that
// failed.
[[nodiscard]] bool reveal_in_explorer(platform::Opener& opener, const std::filesystem::path& folder);

}  // namespace zorva::plan_worktrees
