#pragma once
// Integration of a plan worktree into the project checkout, in three phases: a
// preparation under the broker lock that checks the request and recomputes the preflight
// digest; checks of the checkout through the worktree engine with the lock free; and the
// merge step under the lock again, which re-reads everything that could have changed in
// between, records the intent, merges and makes the plan worktree ready again.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quenox/storage/rows.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/plan_worktrees/merge.hpp"
#include "zorva/plan_worktrees/replies.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

struct IntegrateRequest {
    std::string planId;
    std::string planWorktreeId;
    std::string targetBranch;
    std::string preflightDigest;
    bool confirm = false;
};

// What the preparation hands to the later phases.
struct PlanWorktreeIntegrationSubject {
    std::string accountRef, deviceRef, repositoryHandleId, planId, planWorktreeId;
    std::string repositoryRoot, catalogWorkspaceId, branch;
    std::string targetBranch, sourceCommit, targetHead;
    std::filesystem::path worktreeRoot;
    PlanWorktreeStatusView view;
    // The merge base of targetHead and sourceCommit as the preflight read it, when it did:
    // both are commit ids, so the merge step, which checks that both still stand, does not
    // ask again.
    std::optional<std::string> mergeBase;
};

// An early answer, or the subject to go on with; the error is the rejection's reason.
using IntegrationPreparation = std::variant<PlanWorktreeActionResult, PlanWorktreeIntegrationSubject>;
[[nodiscard]] base::Result<IntegrationPreparation, std::string> prepare_plan_worktree_integration(
    broker::BrokerStateMutex& state, const IntegrateRequest& request, RecordStore* store = nullptr);

// The checks of the project checkout, with the lock free: a refusal identifier, or
// nothing when the merge step may run.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> check_integration_target(
    quenox::WorkspaceRow row, std::filesystem::path repository_root, std::string target_branch);

// The merge's own result (an outcome or a git failure), or the rejection's reason.
[[nodiscard]] base::Result<CatalogResult<PlanWorktreeMergeOutcome>, std::string> apply_plan_worktree_integration(
    broker::BrokerStateMutex& state, const PlanWorktreeIntegrationSubject& subject, RecordStore* store = nullptr);

// Seams for tests: BEFORE_MERGE_STEP runs on the blocking pool once the unlocked checks
// passed, just before the merge step takes the lock; STORE replaces the state's records.
struct IntegrationSeams {
    std::function<void()> before_merge_step;
    RecordStore* store = nullptr;
};

// The whole command: the reply's JSON text or the rejection.
[[nodiscard]] boost::asio::awaitable<broker::BrokerReply> integrate_plan_worktree(base::Runtime& runtime,
                                                                                 broker::BrokerStateSource source,
                                                                                 IntegrateRequest request,
                                                                                 IntegrationSeams seams = {});

}  // namespace zorva::plan_worktrees
