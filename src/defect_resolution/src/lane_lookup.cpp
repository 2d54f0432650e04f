#include "zorva/defect_resolution/lane_lookup.hpp"

#include "zorva/base/validators.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/defect_resolution/store.hpp"
#include "zorva/defect_resolution/worktree.hpp"

namespace zorva::defect_resolution {

tirzo_lanes::DefectResolutionLookup lane_defect_lookup_function() {
    return [](broker::BrokerRuntimeState& state, std::string_view ref, std::string_view account,
              std::string_view device) -> base::Result<tirzo_lanes::DefectResolutionFacts, std::string> {
        if (!base::is_prefixed_hex_id(ref, kResolutionIdPrefix)) return base::fail(std::string(kResolutionNotFound));
        storage::LocalStore* store = broker::record_store(state);
        if (!store) return base::fail(std::string(kResolutionUnavailable));
        local_execution::LocalStoreRecords records(*store);
        DefectResolutionRecordV1 record = TRY(load_defect_resolution_in_scope(records, ref, account, device));
        tirzo_lanes::DefectResolutionFacts facts{record.repositoryHandleId, record.projectRef, record.repositoryRoot,
                                                 std::nullopt};
        if (auto worktree = resolution_worktree_on_branch(record)) facts.worktreeOnBranch = worktree->native();
        return facts;
    };
}

std::shared_ptr<tirzo_lanes::DefectResolutionLookupHook> lane_defect_lookup() {
    return std::make_shared<tirzo_lanes::DefectResolutionLookupHook>(
        tirzo_lanes::DefectResolutionLookupHook{lane_defect_lookup_function()});
}

}  // namespace zorva::defect_resolution
