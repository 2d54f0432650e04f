#pragma once
// The preflight of an integration or a removal: what the user is shown before confirming,
// and the digest over exactly those facts that the action itself recomputes under the
// broker lock, so nothing is integrated or removed that changed after the user looked.
// The record is read under the lock; every git run happens after it is released.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/probes.hpp"
#include "zorva/plan_worktrees/replies.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

inline constexpr size_t kMaxPlanIdBytes = 256;

// planId of 1 to 256 bytes and a well-formed plan worktree id; else "plan_worktree_invalid".
[[nodiscard]] base::Result<void, std::string> check_plan_arguments(std::string_view plan_id,
                                                                   std::string_view plan_worktree_id);

// The first record of the context's account and device whose planId is PLAN_ID; none is
// "plan_worktree_not_bound". Store failures carry the record layer's identifiers.
[[nodiscard]] base::Result<PlanWorktreeRecordV1, std::string> find_plan_record(RecordStore& store,
                                                                               const broker::BrokerContext& context,
                                                                               std::string_view plan_id);

// What the locked read copies out of the state so the git work can run without the lock.
struct PlanWorktreePreflightSubject {
    std::string planWorktreeId;
    std::string baselineCommit;
    std::filesystem::path worktreeRoot;
    SettlementHold settlement = SettlementHold::settlement_unknown;
    std::optional<std::string> worktreeDirectory;  // the ready folder
    std::optional<std::string> recordedFolder;     // the record's folder, ready or not
    std::optional<std::string> repositoryRoot;
    std::optional<std::string> branch;
    std::optional<std::string> baseRef;
    bool retired = false;       // archived, or another operation's intent pending
    bool removalBegun = false;  // see removal_has_begun
};

// Whether a removal of this plan worktree has begun, as the preflight and the removal both
// judge it: the record is archived, or a removal intent of this worktree is stored that is
// still pending (an interrupted removal) or failed (git's removal may have been cut short,
// leaving a folder git can no longer read), or whose folder is no longer a ready worktree.
// A begun removal's digest rests on the accepted baseline and the counts when they can be
// read, so a retry always gets one and finishes what the first attempt left.
[[nodiscard]] bool removal_has_begun(const PlanWorktreeRecordV1& record,
                                     const std::optional<PlanWorktreeIntentV1>& removal_intent,
                                     bool folder_ready);

// Under the broker lock. STORE replaces the state's record store (tests).
[[nodiscard]] base::Result<PlanWorktreePreflightSubject, std::string> read_preflight_subject(
    broker::BrokerStateMutex& state, std::string_view plan_id, std::string_view plan_worktree_id,
    RecordStore* store = nullptr);

// The facts of an integration as git shows them now.
struct IntegrationProbe {
    std::string sourceCommit;
    std::string targetHead;
    BranchDivergence divergence;
    PlanWorktreeChangeCounts changeCounts;
};
[[nodiscard]] std::optional<IntegrationProbe> preflight_plan_worktree(const std::filesystem::path& worktree_directory,
                                                                      const std::filesystem::path& repository_root,
                                                                      std::string_view target_branch,
                                                                      std::string_view branch);

// The project's default branch from the worktree catalog, checked and resolved in the
// checkout; nothing when any of that fails.
[[nodiscard]] std::optional<std::string> default_integration_target(const std::filesystem::path& worktree_root,
                                                                    std::string_view repository_root);

// The source commit and change counts of a removal digest, chosen the same way by the
// removal preflight and by the removal itself: once the removal has begun the source is
// the accepted baseline, before it the folder's HEAD; the counts come from the recorded
// folder whenever it is a real directory. Either is absent when it cannot be read.
struct RemovalDigestBasis {
    std::optional<std::string> sourceCommit;
    std::optional<PlanWorktreeChangeCounts> changeCounts;
};
[[nodiscard]] RemovalDigestBasis removal_digest_basis(bool removal_begun, std::string_view baseline_commit,
                                                      const std::optional<std::string>& recorded_folder);

// Everything after the locked read: git, the reasons, the digest. Never fails.
[[nodiscard]] PlanWorktreePreflight preflight_plan_worktree_action(const PlanWorktreePreflightSubject& subject,
                                                                   PlanWorktreePreflightAction action,
                                                                   const std::optional<std::string>& target_branch);

}  // namespace zorva::plan_worktrees
