#pragma once
// The closed family of local-execution failures. Inside this module they are values; they
// become their identifier texts (and nothing else: no detail, no prefix) when they leave a
// blocking step or a command body.

#include <cstdint>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/storage/local_store.hpp"

namespace local_execution {

enum class LocalExecutionError : uint8_t {
    BindingInvalid = 0,
    ReceiptInvalid = 1,
    KeyUnavailable = 2,
    CustodyUnavailable = 3,
    ContextUnestablished = 4,
    AdmissionUnavailable = 5,
    AdmissionMismatch = 6,
    DeviceBindingRefused = 7,
    LaneExists = 8,
    LaneMissing = 9,
    ReplayRejected = 10,
    EvidenceInvalid = 11,
    RandomnessUnavailable = 12,
};
inline constexpr std::size_t kLocalExecutionErrorCount = 13;

// "local_execution_binding_invalid", ...
[[nodiscard]] std::string_view local_execution_error_code(LocalExecutionError error);
[[nodiscard]] inline std::string error_text(LocalExecutionError error) {
    return std::string(local_execution_error_code(error));
}

// Built as texts by the commands that refuse with them; never values of the enumeration.
inline constexpr std::string_view kLaneActive = "local_execution_lane_active";
inline constexpr std::string_view kDeviceRotated = "local_execution_device_rotated";

// Record-store failures folded into the family: the key gives its own identifier, every
// other failure (an absent record included, where a caller did not expect one) custody.
[[nodiscard]] LocalExecutionError from_store_error(storage::LocalStoreError error);

template <class T>
using Outcome = base::Result<T, LocalExecutionError>;
using Status = base::Result<void, LocalExecutionError>;

[[nodiscard]] inline auto fail(LocalExecutionError error) { return base::fail(error); }

}  // namespace local_execution
