#pragma once
// The record steps that keep a plan-worktree record in step with local-execution prepare:
// where the created worktree is, the publication that makes the record ready, and the
// failure marking. Each takes the broker lock for its whole run; the `_in` forms run under
// a lock the caller holds, on the store it gives.
//
//   TRY(record_plan_worktree_physical(mutex, binding, created));
//   TRY(publish_plan_worktree_source(mutex, binding, snapshot_id, world_model_id, std::nullopt));
//   (void)mark_plan_worktree_failed(mutex, binding, "plan_worktree_git_failed");
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/broker/execution_records.hpp"
#include "zorva/plan_worktrees/catalog.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"

namespace zorva::plan_worktrees {

struct CapturedInput {
    std::string digest;
    uint32_t fileCount = 0;
    uint64_t byteCount = 0;
};

// The intents' bound on a failure reason, in bytes.
inline constexpr size_t kFailureReasonMaxBytes = 64;
// At most 64 bytes of TEXT, cut on a character boundary (bytes that are not UTF-8 read as
// U+FFFD first); none for an empty text.
[[nodiscard]] std::optional<std::string> failure_reason(std::string_view text);

using StepResult = base::Result<void, std::string>;

[[nodiscard]] StepResult record_plan_worktree_physical(broker::BrokerStateMutex& mutex,
                                                       const broker::ExecutionBindingV1& binding,
                                                       const PlanWorktreeReservation& created);
[[nodiscard]] StepResult publish_plan_worktree_source(broker::BrokerStateMutex& mutex,
                                                      const broker::ExecutionBindingV1& binding,
                                                      std::string_view repository_snapshot_id,
                                                      std::string_view repository_world_model_id,
                                                      const std::optional<CapturedInput>& captured);
// Fails only when the record cannot be read.
[[nodiscard]] StepResult mark_plan_worktree_failed(broker::BrokerStateMutex& mutex,
                                                   const broker::ExecutionBindingV1& binding,
                                                   std::string_view failure);

[[nodiscard]] StepResult record_plan_worktree_physical_in(RecordStore& store, const broker::BrokerContext& context,
                                                          const broker::ExecutionBindingV1& binding,
                                                          const PlanWorktreeReservation& created,
                                                          std::string_view now);
[[nodiscard]] StepResult publish_plan_worktree_source_in(RecordStore& store, const broker::BrokerContext& context,
                                                         const broker::ExecutionBindingV1& binding,
                                                         std::string_view repository_snapshot_id,
                                                         std::string_view repository_world_model_id,
                                                         const std::optional<CapturedInput>& captured,
                                                         std::string_view now);
[[nodiscard]] StepResult mark_plan_worktree_failed_in(RecordStore& store, const broker::BrokerContext& context,
                                                      const broker::ExecutionBindingV1& binding,
                                                      std::string_view failure, std::string_view now);

}  // namespace zorva::plan_worktrees
