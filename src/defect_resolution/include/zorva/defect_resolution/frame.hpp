#pragma once
// How the defect-resolution commands run their work: short broker steps that read and
// write records under the broker lock on the broker lane, and git or exchange-file steps
// on the general blocking pool with the lock released.
//
//   auto record = co_await run_broker_step<Record>(runtime, source,
//       [id](broker::BrokerStateGuard& state) { return load_in_context(*state, id); });
//   auto changes = co_await run_plain_step<Changes>(runtime, StepKind::git, [path] { ... });
//
// A step that throws, or finds no registered broker state, does not complete: its kind's
// identifier answers ("broker_command_unavailable" for broker steps). A broker step that
// throws while holding the lock poisons the state, so every later broker step of every
// subsystem answers "broker_state_poisoned".
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/defect_resolution/store.hpp"

namespace zorva::defect_resolution {

template <class T>
using StepResult = base::Result<T, std::string>;

inline constexpr std::string_view kInvalidRequest = "defect_resolution_invalid_request";
inline constexpr std::string_view kSignInRequired = "defect_resolution_sign_in_required";
inline constexpr std::string_view kProjectUnbound = "defect_resolution_project_unbound";
inline constexpr std::string_view kWorktreeUnavailable = "defect_resolution_worktree_unavailable";
inline constexpr std::string_view kWorktreeRepairRequired = "defect_resolution_worktree_repair_required";
inline constexpr std::string_view kWorktreeUntrusted = "defect_resolution_worktree_untrusted";
inline constexpr std::string_view kKeepFailed = "defect_resolution_keep_failed";
inline constexpr std::string_view kDiffUnavailable = "defect_resolution_diff_unavailable";
inline constexpr std::string_view kStatusUnavailable = "defect_resolution_status_unavailable";
inline constexpr std::string_view kRemoveFailed = "defect_resolution_remove_failed";
inline constexpr std::string_view kResolutionChanged = "defect_resolution_changed";

// What answers a step that did not complete, by the kind of step.
enum class StepKind { broker, git, exchange };
[[nodiscard]] std::string_view step_unavailable(StepKind kind);

// How a broker step takes the lock: marked raises the record store's in-use mark (a store
// already in use refuses the step); raw takes the mutex alone.
enum class LockMark { marked, raw };
[[nodiscard]] base::Result<broker::BrokerStateGuard, std::string> lock_for_step(broker::BrokerStateMutex& mutex,
                                                                               LockMark mark);

// Body: BrokerStateGuard& -> StepResult<T>, run on the broker lane under the lock.
template <class T, class Body>
[[nodiscard]] boost::asio::awaitable<StepResult<T>> run_broker_step(base::Runtime& runtime,
                                                                    broker::BrokerStateSource source, Body body,
                                                                    LockMark mark = LockMark::marked) {
    auto job = [source = std::move(source), body = std::move(body), mark]() mutable -> StepResult<T> {
        broker::SharedBrokerState state = source ? source() : nullptr;
        if (!state) throw std::logic_error("state() called before manage() for broker::BrokerRuntimeState");
        auto guard = lock_for_step(*state, mark);
        if (!guard) return base::fail(std::move(guard.error()));
        return body(*guard);
    };
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto task = runtime.run_blocking_lane(std::move(job));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return base::fail(std::string(step_unavailable(StepKind::broker)));
    co_return std::move(*outcome);
}

// Body: () -> StepResult<T>, run without any lock on the pool of what it waits on: git steps
// on the children's, exchanges on the network's, so neither holds the general pool.
template <class T, class Body>
[[nodiscard]] boost::asio::awaitable<StepResult<T>> run_plain_step(base::Runtime& runtime, StepKind kind, Body body) {
    auto task = runtime.run_waiting(kind == StepKind::exchange ? base::Waits::network : base::Waits::children,
                                    std::move(body));
    auto outcome = co_await std::move(task);
    if (!outcome) co_return base::fail(std::string(step_unavailable(kind)));
    co_return std::move(*outcome);
}

// The record store of the locked state; "defect_resolution_unavailable" without one.
[[nodiscard]] StepResult<local_execution::LocalStoreRecords> step_records(broker::BrokerRuntimeState& state);

// The record of this id for the repository-setup context: "..._context_unavailable" without
// a context (before the store is read), "..._unavailable" for a store failure or an
// unusable record, "..._not_found" when absent or of another account or device.
[[nodiscard]] StepResult<DefectResolutionRecordV1> load_defect_resolution_in_context(
    broker::BrokerRuntimeState& state, std::string_view resolution_id);

// One command's own change to a stored record.
using RecordChange = std::function<void(DefectResolutionRecordV1&)>;

// The save of a change made after the lock was let go: under the mutex alone (no in-use
// mark, no context check) the record is read again and only CHANGE is applied to what is
// stored now, so a change another command stored meanwhile is kept; a record removed
// meanwhile is not written back ("defect_resolution_not_found"). updatedAt becomes the
// time of the save, or stays as stored when STAMP says so. The record as saved.
enum class SaveStamp { now, as_stored };
[[nodiscard]] StepResult<DefectResolutionRecordV1> save_defect_resolution_step(broker::BrokerRuntimeState& state,
                                                                               std::string_view resolution_id,
                                                                               const RecordChange& change,
                                                                               SaveStamp stamp = SaveStamp::now);

// The same, run as a raw broker step.
[[nodiscard]] boost::asio::awaitable<StepResult<DefectResolutionRecordV1>> save_defect_resolution_change(
    base::Runtime& runtime, broker::BrokerStateSource source, std::string resolution_id, RecordChange change,
    SaveStamp stamp = SaveStamp::now);

// The changes of the lane resolution and of the corrected-test approval.
[[nodiscard]] RecordChange add_left_out(std::set<LeftOutKind> kinds);
[[nodiscard]] RecordChange approve_corrected_test(std::string defect_id);
// An accepted red report (see record_red_report).
[[nodiscard]] RecordChange record_red_tests(std::string defect_id, std::map<std::string, std::string> digests);

}  // namespace zorva::defect_resolution
