#pragma once
// Makes one workspace: a git worktree at a folder on a new or existing branch, prepared
// (provisioning mark, include files, the project's setup script) and recorded as a catalog
// row. The mark in the worktree's git folder lives from just after the worktree exists
// until the row is written, so a crash anywhere in between leaves a folder the next
// provisioning recognises and clears; a finished worktree or someone's own folder is never
// touched.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quenox/storage/db.hpp"
#include "quenox/storage/error.hpp"
#include "quenox/worktree-ops/locations.hpp"
#include "quenox/worktree-ops/options.hpp"
#include "quenox/worktree-ops/setup_outcome.hpp"

namespace base {
class Runtime;
}

namespace quenox {

inline constexpr const char* kKeptForOwnerNote = "partial worktree preserved for owner reconciliation";
inline constexpr const char* kOccupiedNeedsOwner = "occupied worktree requires owner reconciliation";

struct ProvisionRequest {
    std::string name;
    std::string slug;
    std::filesystem::path worktree_path;
    const WorktreeLocator& locator;
    std::optional<std::string> linked_issue;
};

struct ProvisionError {
    enum class Kind {
        Failed,               // message; nothing was recorded
        Catalog,              // error; the worktree was removed again
        CatalogKeptWorktree,  // error, note; the worktree is still on disk
        SetupFailed,          // run, note (none when the worktree was removed cleanly)
    };
    Kind kind = Kind::Failed;
    std::string message;
    StorageError error;
    std::optional<std::string> note;
    SetupRun run;

    [[nodiscard]] std::string debug() const;
};

// The include copy is file-system work and runs off the asynchronous workers: on RUNTIME's
// blocking pool when one is given, else on a thread of its own.
[[nodiscard]] boost::asio::awaitable<base::Result<WorkspaceRow, ProvisionError>> provision_worktree(
    const Db& catalog, const ProjectRow& project, const ProvisionRequest& request, BranchSpec branch,
    ProvisionOptions options, base::Runtime* runtime = nullptr);

namespace detail {
// Test seam: called after each numbered step that completed (6: worktree added, 7: mark
// written, 11: row written, ...). A test kills the process there to leave a crash behind.
struct ProvisionHooks {
    std::function<void(int step)> after_step;
};
[[nodiscard]] boost::asio::awaitable<base::Result<WorkspaceRow, ProvisionError>> provision_worktree(
    const Db& catalog, const ProjectRow& project, const ProvisionRequest& request, BranchSpec branch,
    ProvisionOptions options, base::Runtime* runtime, const ProvisionHooks& hooks);
}  // namespace detail

}  // namespace quenox
