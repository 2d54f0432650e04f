/*
 * Holds the checks and small conversions of lane handling that work on values passed in, without
 * touching a store, a clock or the daemon. They pick the one execution binding that fits a
 * repository, build the first receipt of a lane, check the outcome a lane ends with, and reduce
 * lane records to the entries a listing shows. Refusals come back as local execution errors.
 */
#include "zorva/tirzo_lanes/checks.hpp"

#include "zorva/base/json_record.hpp"
#include "zorva/local_execution/receipt_store.hpp"

namespace tirzo_lanes {

using local_execution::LocalExecutionError;

Outcome<std::optional<ExecutionBinding>> find_execution_binding(const std::map<std::string, ExecutionBinding>& bindings,
                                                                std::string_view account_ref,
                                                                std::string_view device_ref,
                                                                std::string_view repository_handle_id) {
    using local_execution::is_identifier_text;
    if (!is_identifier_text(account_ref) || !is_identifier_text(device_ref) || !is_identifier_text(repository_handle_id))
        return local_execution::fail(LocalExecutionError::AdmissionMismatch);
    // The search goes on after a hit to prove it is the only one. Two fitting bindings are an
    // error, even if they are equal, because nothing here could choose between them; no fit is a
    // success with an empty value, which callers must tell apart from a failure.
    std::optional<ExecutionBinding> found;
    for (const auto& [plan, binding] : bindings) {
        if (binding.accountId != account_ref || binding.deviceId != device_ref ||
            binding.repositoryHandleId != repository_handle_id)
            continue;
        if (found) return local_execution::fail(LocalExecutionError::AdmissionMismatch);
        found = binding;
    }
    return found;
}

Outcome<ExecutionReceipt> new_started_receipt(const ExecutionBinding& binding, std::string lane_id,
                                              std::string receipt_id, std::int64_t occurred_at) {
    ExecutionReceipt receipt;
    receipt.dtoVersion = 1;
    receipt.receiptId = std::move(receipt_id);
    receipt.laneId = std::move(lane_id);
    receipt.binding = binding;
    receipt.kind = LocalExecutionKind::Started;
    receipt.sequence = 0;
    receipt.occurredAt = occurred_at;
    // Nothing has run yet, so the receipt carries the fixed digest for empty evidence, along with
    // sequence 0 and cleanup not complete. The finished record is still validated, which is where
    // bad ids or times passed in would be refused.
    receipt.evidenceDigest = std::string(local_execution::kEmptyEvidenceDigest);
    receipt.cleanupComplete = false;
    TRY(local_execution::validate_receipt_record(receipt));
    return receipt;
}

// Accepts just the three words that outcome_word is documented to give, matched exactly;
// "Completed" or an empty word is EvidenceInvalid.
Outcome<LocalExecutionKind> parse_execution_outcome(std::string_view word) {
    if (word == "completed") return LocalExecutionKind::Completed;
    if (word == "failed") return LocalExecutionKind::Failed;
    if (word == "cancelled") return LocalExecutionKind::Cancelled;
    return local_execution::fail(LocalExecutionError::EvidenceInvalid);
}

local_execution::Status check_lane_outcome(std::string_view last_turn_id, std::string_view word,
                                           std::string_view evidence_digest) {
    // The turn id must be 1 to 256 bytes long. The digest is checked for its form alone, not
    // against the evidence it stands for.
    if (last_turn_id.empty() || last_turn_id.size() > 256 || !local_execution::is_digest_text(evidence_digest))
        return local_execution::fail(LocalExecutionError::EvidenceInvalid);
    TRY(parse_execution_outcome(word));
    return {};
}

// Filters by repository and keeps the order of the records. Whether a lane is still open is not
// tested here, so the caller must pass open lanes only. Texts are moved out of the records, which
// is why they are taken by value.
std::vector<OpenLaneEntry> select_open_lanes(std::vector<TirzoLaneRecordV1> records,
                                             std::string_view repository_handle_id) {
    std::vector<OpenLaneEntry> entries;
    for (TirzoLaneRecordV1& record : records) {
        if (record.repositoryHandleId != repository_handle_id) continue;
        entries.push_back({std::move(record.sessionId), record.purpose, std::move(record.recordedAt),
                           record.settleIncomplete});
    }
    return entries;
}

// The pointer parameter only selects the overload by type and is not read. The quoted names are
// the JSON keys, so renaming one changes what readers of the reply see.
constexpr auto json_record(const OpenLaneEntry*) {
    using R = OpenLaneEntry;
    namespace json = base::json;
    return json::record<R>("struct OpenLaneEntry", json::field("sessionId", &R::sessionId),
                           json::field("purpose", &R::purpose), json::field("recordedAt", &R::recordedAt),
                           json::field("cleanupUnconfirmed", &R::cleanupUnconfirmed));
}

void write_json(base::json::Writer& w, const OpenLaneEntry& entry) { base::json::write_record(w, entry); }

}  // namespace tirzo_lanes
