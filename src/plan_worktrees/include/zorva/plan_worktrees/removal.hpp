#pragma once
// Removal of a plan worktree's folder after a confirmed removal preflight, in five steps:
// the records are read under the broker lock; the digest is recomputed from the folder
// with git, the lock free; the removal intent is recorded under the lock, once the record
// is seen unchanged; git removes the folder, the lock free (on a large checkout that takes
// minutes); and the record is archived and the intent settled under the lock. While the
// intent is pending every other command of the plan refuses, and a claim on the folder,
// held from the first step to the last, keeps a second removal of it from starting.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/leftovers.hpp"
#include "zorva/plan_worktrees/replies.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

// What the first step copies out of the state for the steps after it.
struct PlanWorktreeRemovalSubject {
    PlanWorktreeRecordV1 record;  // as read under the lock
    std::filesystem::path stateRoot;
    std::string folder;           // the ready folder, or the record's for a removal begun
    bool begun = false;           // see removal_has_begun
    std::string removalTime;      // set when the intent is recorded
    std::shared_ptr<TargetClaim> claim;
};

// An answer that ends the removal, or the subject to go on with; errors are rejections.
using PlanWorktreeRemovalStep = std::variant<PlanWorktreeActionResult, PlanWorktreeRemovalSubject>;
[[nodiscard]] base::Result<PlanWorktreeRemovalStep, std::string> locate_plan_worktree_removal(
    broker::BrokerStateMutex& state, std::string_view plan_id, std::string_view plan_worktree_id, bool confirm,
    RecordStore* store = nullptr);

// Git, with the lock free: the digest recomputed from the folder and compared. An answer
// when the removal goes no further.
[[nodiscard]] base::Result<std::optional<PlanWorktreeActionResult>, std::string> check_plan_worktree_removal(
    const PlanWorktreeRemovalSubject& subject, std::string_view preflight_digest);

// Under the lock: the record read again must be the one the digest was checked against;
// the removal intent is then recorded (pending) at the removal time.
[[nodiscard]] base::Result<std::optional<PlanWorktreeActionResult>, std::string> begin_plan_worktree_removal(
    broker::BrokerStateMutex& state, PlanWorktreeRemovalSubject& subject, RecordStore* store = nullptr);

// Git, with the lock free: the folder and its catalog row removed.
struct PlanWorktreeFolderRemoval {
    CatalogResult<void> removed;
    bool folderRemoved = false;  // the folder is gone, whatever became of the catalog step
};
[[nodiscard]] PlanWorktreeFolderRemoval remove_plan_worktree_folder(const PlanWorktreeRemovalSubject& subject);

// Under the lock: the record archived and the intent applied, or the intent failed.
[[nodiscard]] base::Result<PlanWorktreeActionResult, std::string> finish_plan_worktree_removal(
    broker::BrokerStateMutex& state, const PlanWorktreeRemovalSubject& subject,
    const PlanWorktreeFolderRemoval& removal, RecordStore* store = nullptr);

// All five steps in turn on the calling thread. The reply, or the rejection's reason.
// STORE replaces the state's record store (tests).
[[nodiscard]] base::Result<PlanWorktreeActionResult, std::string> remove_plan_worktree(
    broker::BrokerStateMutex& state, std::string_view plan_id, std::string_view plan_worktree_id,
    std::string_view preflight_digest, bool confirm, RecordStore* store = nullptr);

}  // namespace zorva::plan_worktrees
