/*
 * Maps this module's errors to fixed text codes and folds the local store's errors into them.
 */
#include "zorva/local_execution/errors.hpp"

#include <array>

namespace local_execution {

// The table is indexed by the enum's value, so its order must follow the enumerators. A new
// enumerator without a text still compiles and yields an empty view. A value past the end falls
// back to the custody text.
std::string_view local_execution_error_code(LocalExecutionError error) {
    static constexpr std::array<std::string_view, kLocalExecutionErrorCount> kTexts = {
        "local_execution_binding_invalid",      "local_execution_receipt_invalid",
        "local_execution_key_unavailable",      "local_execution_custody_unavailable",
        "local_execution_context_unestablished", "local_execution_admission_unavailable",
        "local_execution_admission_mismatch",   "local_execution_device_binding_refused",
        "local_execution_lane_exists",          "local_execution_lane_missing",
        "local_execution_replay_rejected",      "local_execution_evidence_invalid",
        "local_execution_randomness_unavailable",
    };
    auto index = static_cast<std::size_t>(error);
    return index < kTexts.size() ? kTexts[index] : kTexts[static_cast<std::size_t>(LocalExecutionError::CustodyUnavailable)];
}

// Only a missing key keeps its own meaning; all other store errors become CustodyUnavailable.
LocalExecutionError from_store_error(storage::LocalStoreError error) {
    return error == storage::LocalStoreError::KeyUnavailable ? LocalExecutionError::KeyUnavailable
                                                             : LocalExecutionError::CustodyUnavailable;
}

}  // namespace local_execution
