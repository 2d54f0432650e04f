/*
 * Turns the acceptance bindings of one account and device into stored legacy classifications, then
 * saves a marker holding their count. The marker is looked up first and ends a repeated run at
 * once. It is written last, so a run that fails half-way leaves no marker and the next call walks
 * the bindings again.
 */
#include "zorva/plan_worktrees/classification.hpp"

#include <limits>

#include "zorva/plan_worktrees/plan_access.hpp"

namespace zorva::plan_worktrees {

base::Result<void, std::string> classify_legacy_plan_worktrees(RecordStore& store, ConversationStore& conversations,
                                                               std::string_view account, std::string_view device,
                                                               std::string_view now) {
    // The marker's key keeps the references as they are; one the store cannot hold fails
    // before anything is written, so no run can leave classifications it can never finish.
    if (legacy_migration_key(account, device).size() > kStoreKeyMaxBytes)
        return base::fail(plan_error_text(PlanWorktreeError::invalid));
    auto done = legacy_migration_done(store, account, device);
    if (!done) return base::fail(plan_error_text(done.error()));
    if (*done) return {};
    auto bindings = TRY(conversations.list_acceptance_bindings(account, device, kAcceptanceListCap));
    uint32_t count = 0;
    // References a classification cannot hold give no classification at all.
    const bool classifiable = is_plan_ref(account) && is_plan_ref(device);
    for (const AcceptanceBindingEntry& binding : bindings) {
        LegacyPlanWorktreeClassificationV1 classification;
        classification.accountRef = std::string(account);
        classification.deviceRef = std::string(device);
        classification.repositoryHandleId = binding.repositoryHandleId;
        classification.planWorkspaceId = binding.planWorkspaceId;
        classification.acceptedRevisionId = binding.acceptedRevisionId;
        classification.kind = LegacyPlanWorktreeKind::legacy_selected_checkout;
        classification.classifiedAt = std::string(now);
        // With an unusable account or device each binding is skipped here, yet the marker below is
        // still saved, with count 0.
        if (!classifiable) continue;
        if (!is_plan_ref(binding.repositoryHandleId) || !is_plan_ref(binding.planWorkspaceId) ||
            !is_plan_ref(binding.acceptedRevisionId))
            continue;
        // A failed save ends the run before the marker; nothing here undoes the classifications
        // saved earlier in the loop.
        if (auto saved = save_legacy_plan_worktree_classification(store, classification); !saved)
            return base::fail(plan_error_text(saved.error()));
        // Counts saved classifications, not bindings: three bindings of which one has a malformed
        // reference give 2. At the type's maximum it stays put instead of wrapping to 0.
        if (count != std::numeric_limits<uint32_t>::max()) ++count;
    }
    if (auto marked = save_legacy_migration_marker(store, account, device, count, now); !marked)
        return base::fail(plan_error_text(marked.error()));
    return {};
}

}  // namespace zorva::plan_worktrees
