/*
 * Loads and changes defect resolution records held in the broker's store. A read by context takes
 * the account and device from the broker's setup context, while a save looks the record up by id,
 * applies a change function to it and writes it back. The small builders near the end make those
 * change functions, and save_defect_resolution_change runs one of them as a single broker step.
 * The first two functions choose the error text and the lock call for a step.
 */
#include "zorva/defect_resolution/frame.hpp"

#include "zorva/broker/record_store.hpp"
#include "zorva/defect_resolution/exchange.hpp"
#include "zorva/defect_resolution/reports.hpp"

namespace zorva::defect_resolution {

std::string_view step_unavailable(StepKind kind) {
    switch (kind) {
        case StepKind::broker: return broker::kBrokerCommandUnavailable;
        case StepKind::git: return kResolutionUnavailable;
        case StepKind::exchange: return kExchangeUnavailable;
    }
    // Reached only when kind holds a value outside the cases above, which a cast can produce.
    return broker::kBrokerCommandUnavailable;
}

base::Result<broker::BrokerStateGuard, std::string> lock_for_step(broker::BrokerStateMutex& mutex, LockMark mark) {
    return mark == LockMark::marked ? broker::lock_broker_state(mutex) : broker::lock_broker_state_mutex(mutex);
}

StepResult<local_execution::LocalStoreRecords> step_records(broker::BrokerRuntimeState& state) {
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return base::fail(std::string(kResolutionUnavailable));
    return local_execution::LocalStoreRecords(*store);
}

StepResult<DefectResolutionRecordV1> load_defect_resolution_in_context(broker::BrokerRuntimeState& state,
                                                                       std::string_view resolution_id) {
    if (!state.repositorySetupContext) return base::fail(std::string(kContextUnavailable));
    // Copied, so the account and device passed below do not hang on the optional staying set in
    // the broker state.
    const broker::RepositorySetupContext context = *state.repositorySetupContext;
    auto records = TRY(step_records(state));
    return load_defect_resolution_in_scope(records, resolution_id, context.accountRef, context.deviceRef);
}

// Load, change and store happen in one call on the same state, so the change lands on the stored
// record and not on an older copy a caller holds. The lookup uses the id alone: account and device
// are not compared here, unlike in load_defect_resolution_in_context.
StepResult<DefectResolutionRecordV1> save_defect_resolution_step(broker::BrokerRuntimeState& state,
                                                                 std::string_view resolution_id,
                                                                 const RecordChange& change, SaveStamp stamp) {
    auto records = TRY(step_records(state));
    auto stored = load_defect_resolution(records, resolution_id);
    // The outer result tells whether the store could be read, the inner one whether it holds the
    // id, and each has its own error.
    if (!stored) return base::fail(std::string(kResolutionUnavailable));
    if (!*stored) return base::fail(std::string(kResolutionNotFound));
    DefectResolutionRecordV1 record = std::move(**stored);
    change(record);
    // With any other stamp, updatedAt stays as the change function left it.
    if (stamp == SaveStamp::now) record.updatedAt = now_rfc3339_millis();
    if (!save_defect_resolution(records, record)) return base::fail(std::string(kResolutionUnavailable));
    return record;
}

boost::asio::awaitable<StepResult<DefectResolutionRecordV1>> save_defect_resolution_change(
    base::Runtime& runtime, broker::BrokerStateSource source, std::string resolution_id, RecordChange change,
    SaveStamp stamp) {
    // The closure owns the id and the change, so the step borrows nothing from this coroutine's
    // parameters.
    auto step = run_broker_step<DefectResolutionRecordV1>(
        runtime, std::move(source),
        [id = std::move(resolution_id), change = std::move(change), stamp](broker::BrokerStateGuard& state) {
            return save_defect_resolution_step(*state, id, change, stamp);
        },
        LockMark::raw);
    co_return co_await std::move(step);
}

// The captured kinds are only read, and inserting a kind already present does nothing, so applying
// the change twice gives the same set as once.
RecordChange add_left_out(std::set<LeftOutKind> kinds) {
    return [kinds = std::move(kinds)](DefectResolutionRecordV1& record) { record.leftOut.insert(kinds.begin(), kinds.end()); };
}

RecordChange approve_corrected_test(std::string defect_id) {
    return [id = std::move(defect_id)](DefectResolutionRecordV1& record) { record.correctedTestsApproved.insert(id); };
}

RecordChange record_red_tests(std::string defect_id, std::map<std::string, std::string> digests) {
    return [id = std::move(defect_id), digests = std::move(digests)](DefectResolutionRecordV1& record) {
        record_red_report(record, id, digests);
    };
}

}  // namespace zorva::defect_resolution
