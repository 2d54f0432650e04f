/*
 * Builds the pair of callbacks through which the broker reaches plan worktree records. On every
 * call they open a record store from the state passed in, answer custody_unavailable when there is
 * none, and otherwise hand over to classification or folder lookup.
 */
#include "zorva/plan_worktrees/hooks.hpp"

#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/classification.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"
#include "zorva/plan_worktrees/view.hpp"

namespace zorva::plan_worktrees {

std::shared_ptr<const broker::PlanWorktreeHooks> plan_worktree_hooks(std::shared_ptr<ConversationStore> conversations) {
    auto hooks = std::make_shared<broker::PlanWorktreeHooks>();
    // The lambda keeps its own shared_ptr, so the conversations live as long as the hook does. It
    // is dereferenced below without a test, so the pointer passed in must not be null.
    hooks->classify_legacy = [conversations](broker::BrokerRuntimeState& state, std::string_view account,
                                             std::string_view device) -> base::Result<void, std::string> {
        std::unique_ptr<RecordStore> store = plan_record_store(state);
        if (!store) return base::fail(plan_error_text(PlanWorktreeError::custody_unavailable));
        return classify_legacy_plan_worktrees(*store, *conversations, account, device, plan_time_text_now());
    };
    hooks->plan_view_folder = [](broker::BrokerRuntimeState& state, std::string_view account, std::string_view device,
                                 std::string_view handle,
                                 std::string_view plan_id) -> base::Result<std::filesystem::path, std::string> {
        std::unique_ptr<RecordStore> store = plan_record_store(state);
        if (!store) return base::fail(plan_error_text(PlanWorktreeError::custody_unavailable));
        return resolve_plan_worktree_folder(*store, plan_worktree_state_root(state), account, device, handle, plan_id);
    };
    return hooks;
}

}  // namespace zorva::plan_worktrees
