#pragma once
// Defect resolution records in the encrypted record store: one store record per resolution
// in the namespace "workspace" under "defect-resolution:v1:" and its id. Every operation
// runs in a broker command body that holds the broker lock; they take no lock themselves.
//
//   local_execution::LocalStoreRecords records(*broker::record_store(state));
//   TRY(save_defect_resolution(records, record));          // revision 0, then 1, 2, ...
//   auto found = TRY(load_defect_resolution(records, id));  // std::nullopt when absent
//   auto mine = load_defect_resolution_in_scope(records, id, account, device);
//
// Store-level operations answer the store's own errors; scope-level ones the identifiers
// the commands hand to the front end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/defect_resolution/record.hpp"
#include "zorva/defect_resolution/replies.hpp"
#include "zorva/local_execution/receipt_store.hpp"

namespace zorva::defect_resolution {

// The store calls these operations make: the seam through which tests count and fail them.
using RecordStore = local_execution::ReceiptRecords;

inline constexpr std::string_view kStoreNamespace = "workspace";
inline constexpr std::string_view kStoreKeyPrefix = "defect-resolution:v1:";

inline constexpr std::string_view kResolutionUnavailable = "defect_resolution_unavailable";
inline constexpr std::string_view kResolutionNotFound = "defect_resolution_not_found";
inline constexpr std::string_view kContextUnavailable = "defect_resolution_context_unavailable";
inline constexpr std::string_view kCheckoutUnavailable = "defect_resolution_checkout_unavailable";

using StoreResult = base::Result<void, storage::LocalStoreError>;

// "defect-resolution:v1:" + id.
[[nodiscard]] std::string defect_resolution_key(std::string_view resolution_id);

// Writes CONTENT under KEY of the "workspace" namespace with the stored revision + 1 (0
// when none is stored); the stored content is not read.
[[nodiscard]] StoreResult write_workspace_record(RecordStore& store, std::string_view key, std::string_view content,
                                                 std::string_view updated_at);

// Validates, then writes under the record's key with the stored revision + 1 (0 when none
// is stored) and the record's own updatedAt. Nothing is written on any failure.
[[nodiscard]] StoreResult save_defect_resolution(RecordStore& store, const DefectResolutionRecordV1& record);

// A malformed id is custody_invalid_record before any store read; not found is absent;
// undecodable or unreadable content, or a record of another id, is custody_record_corrupt;
// a record failing the rules custody_invalid_record.
[[nodiscard]] base::Result<std::optional<DefectResolutionRecordV1>, storage::LocalStoreError> load_defect_resolution(
    RecordStore& store, std::string_view resolution_id);

// The record when it exists and belongs to this account and device; otherwise
// "defect_resolution_not_found", or "defect_resolution_unavailable" for a store failure.
[[nodiscard]] base::Result<DefectResolutionRecordV1, std::string> load_defect_resolution_in_scope(
    RecordStore& store, std::string_view resolution_id, std::string_view account_ref, std::string_view device_ref);

// The summary of a found resolution is the prepare command's reply.
using ResolutionSummary = PreparedResolution;

// The resolution of one group when its record is this owner's and its worktree is still on
// its branch; none otherwise; "defect_resolution_unavailable" for a store failure.
[[nodiscard]] base::Result<std::optional<ResolutionSummary>, std::string> find_defect_resolution(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, std::string_view group_id);

// The records of the groups in their order (a group given twice, twice), skipping absent
// ones and those of another owner; all or nothing: "defect_resolution_unavailable".
[[nodiscard]] base::Result<std::vector<DefectResolutionRecordV1>, std::string> list_defect_resolutions(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, const std::vector<std::string>& group_ids);

// A malformed id is custody_invalid_record without touching the store; an absent record
// counts as removed.
[[nodiscard]] StoreResult remove_defect_resolution(RecordStore& store, std::string_view resolution_id);

struct ResolutionScope {
    std::string accountRef;
    std::string deviceRef;
    std::filesystem::path checkout;  // the handle's mapped folder, checked on disk
};

// The repository-setup context's references and the handle's checkout;
// "defect_resolution_context_unavailable" or "defect_resolution_checkout_unavailable".
[[nodiscard]] base::Result<ResolutionScope, std::string> defect_resolution_scope(broker::BrokerRuntimeState& state,
                                                                                std::string_view repository_handle_id);

// The clock's milliseconds (0 before 1970) as the strict 24-byte time text.
[[nodiscard]] std::string now_rfc3339_millis(const base::Clock& clock = base::SystemClock::instance());

}  // namespace zorva::defect_resolution
