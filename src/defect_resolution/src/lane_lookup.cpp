/*
 * Supplies lanes with two callbacks about defect resolutions. The lookup is synchronous and reads
 * facts from the broker state it is handed. The apply callback is a coroutine in three stages: it
 * loads the record, screens the resolution's branch with git, and saves what was left out if that
 * adds anything. The first failing stage ends it with that stage's error.
 */
#include "zorva/defect_resolution/lane_lookup.hpp"

#include <algorithm>

#include "zorva/base/validators.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/defect_resolution/frame.hpp"
#include "zorva/defect_resolution/guard.hpp"
#include "zorva/defect_resolution/store.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/git/command.hpp"

namespace zorva::defect_resolution {

namespace {
constexpr std::string_view kLaneWorktreeUnavailable = "local_session_tirzo_worktree_unavailable";
}  // namespace

tirzo_lanes::DefectResolutionLookup lane_defect_lookup_function() {
    return [](broker::BrokerRuntimeState& state, std::string_view ref, std::string_view account,
              std::string_view device) -> base::Result<tirzo_lanes::DefectResolutionFacts, std::string> {
        if (!base::is_prefixed_hex_id(ref, kResolutionIdPrefix)) return base::fail(std::string(kResolutionNotFound));
        storage::LocalStore* store = broker::record_store(state);
        if (!store) return base::fail(std::string(kResolutionUnavailable));
        local_execution::LocalStoreRecords records(*store);
        // The scope is the account and device the caller passes, not the broker's own setup
        // context, so a lane is matched against its own owner.
        DefectResolutionRecordV1 record = TRY(load_defect_resolution_in_scope(records, ref, account, device));
        tirzo_lanes::DefectResolutionFacts facts{record.repositoryHandleId, record.projectRef, record.repositoryRoot,
                                                 std::nullopt};
        // The field stays empty when no worktree is found on the branch; the lookup still succeeds
        // with the other facts.
        if (auto worktree = resolution_worktree_on_branch(record)) facts.worktreeOnBranch = worktree->native();
        return facts;
    };
}

tirzo_lanes::DefectResolutionApply lane_defect_apply_function() {
    return [](base::Runtime& runtime, broker::BrokerStateSource source,
              std::string ref) -> boost::asio::awaitable<base::Result<void, std::string>> {
        // The source is copied here because the save further down needs it again.
        auto loading = load_resolution_for_request(runtime, source, std::move(ref));
        auto found = co_await std::move(loading);
        if (!found) co_return base::fail(std::move(found.error()));
        const DefectResolutionRecordV1 record = std::move(found->record);
        // The closure holds its own copy of the record, since the coroutine still reads the record
        // after the screening.
        auto screening = run_plain_step<std::set<LeftOutKind>>(
            runtime, StepKind::git, [record]() -> StepResult<std::set<LeftOutKind>> {
                // Must be in place before the screening starts, so that its git calls share one
                // deadline. It ends with the closure.
                git::GitDeadlineScope scope(git::new_command_git_deadline());
                auto kinds = screen_resolution_branch(record);
                if (!kinds) return base::fail(std::string(kLaneWorktreeUnavailable));
                return std::move(*kinds);
            });
        auto kinds = co_await std::move(screening);
        if (!kinds) co_return base::fail(std::move(kinds.error()));
        // Nothing new: the record is not written.
        if (std::includes(record.leftOut.begin(), record.leftOut.end(), kinds->begin(), kinds->end()))
            co_return base::Result<void, std::string>{};
        // Reached only when the screening found a kind the record lacks: with {a, b} recorded, {b}
        // or an empty set has returned already, while {b, c} comes here. The save reloads the
        // record by id and adds to what is stored by then, so kinds recorded during the screening
        // are kept.
        auto saving = save_defect_resolution_change(runtime, std::move(source), record.resolutionId,
                                                    add_left_out(std::move(*kinds)));
        auto saved = co_await std::move(saving);
        if (!saved) co_return base::fail(std::move(saved.error()));
        co_return base::Result<void, std::string>{};
    };
}

// Both callbacks capture nothing; what they need comes in with each call, so one hook can serve
// many lanes.
std::shared_ptr<tirzo_lanes::DefectResolutionLookupHook> lane_defect_lookup() {
    return std::make_shared<tirzo_lanes::DefectResolutionLookupHook>(
        tirzo_lanes::DefectResolutionLookupHook{lane_defect_lookup_function(), lane_defect_apply_function()});
}

}  // namespace zorva::defect_resolution
