#pragma once
// The one-time classification of the plans accepted before plan worktrees existed: once
// per account and device, every acceptance the conversation store lists is recorded as a
// plan of the selected checkout, then a marker says it is done. The caller holds the
// broker lock.
#include <string>
#include <string_view>

#include "zorva/plan_worktrees/neighbours.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees {

inline constexpr uint32_t kAcceptanceListCap = 4096;
// The store's bound on a key.
inline constexpr size_t kStoreKeyMaxBytes = 256;

// An acceptance whose references no classification can hold (they break the record's
// identifier rule) is skipped and not counted: no such plan can ever have a record. A
// store failure ends the run before the marker.
[[nodiscard]] base::Result<void, std::string> classify_legacy_plan_worktrees(RecordStore& store,
                                                                             ConversationStore& conversations,
                                                                             std::string_view account,
                                                                             std::string_view device,
                                                                             std::string_view now);

}  // namespace zorva::plan_worktrees
