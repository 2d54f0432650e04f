#pragma once
// The stored record of a followed lane, the purpose of its agent session, and the create
// controls a user chose for a new session. All readers are strict: exactly the listed
// forms, every other member or repeated member refused.
//
//   auto record = tirzo_lanes::deserialize_lane_record(text);   // object or positional form
//   auto purpose = tirzo_lanes::deserialize_host_session_purpose(value);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/storage/local_store.hpp"

namespace tirzo_lanes {

inline constexpr std::string_view kLaneRecordContract = "zorva-tirzo-lane.v1";

enum class HostSessionPurpose : std::uint8_t { ProductPlanning = 0, WorkspaceExecution = 1, DefectResolution = 2 };
constexpr auto json_words(HostSessionPurpose) {
    return base::json::words<HostSessionPurpose>({{"product_planning", HostSessionPurpose::ProductPlanning},
                                                  {"workspace_execution", HostSessionPurpose::WorkspaceExecution},
                                                  {"defect_resolution", HostSessionPurpose::DefectResolution}});
}
[[nodiscard]] std::string_view purpose_word(HostSessionPurpose purpose);

// The word as a string, or the one-member object {"word": null}.
[[nodiscard]] base::json::Status deserialize_host_session_purpose(const base::json::Value& v, HostSessionPurpose& out);
// Appends `"KEY":"word"` to the open object of W (the writer places the comma).
void write_host_session_purpose_field(base::json::Writer& w, std::string_view key, HostSessionPurpose purpose);

struct TirzoLaneRecordV1 {
    std::string contract;
    std::string accountRef;
    std::string deviceRef;
    std::string sessionId;
    std::string repositoryHandleId;
    HostSessionPurpose purpose = HostSessionPurpose::ProductPlanning;
    std::string cwd;
    std::string provider;
    std::optional<std::string> ownWorktree;
    std::optional<std::string> receiptLaneId;
    std::string recordedAt;
    bool settleIncomplete = false;
    friend bool operator==(const TirzoLaneRecordV1&, const TirzoLaneRecordV1&) = default;
};

// The record of one stored JSON text: the twelve members in any order (settleIncomplete
// may be absent), or their values in declared order (11 or 12 of them). The refusal text
// is for diagnostics only. The contract text is not checked here.
[[nodiscard]] base::Result<TirzoLaneRecordV1, std::string> deserialize_lane_record(std::string_view text);
// Compact, members in declared order.
void write_lane_record(const TirzoLaneRecordV1& record, std::string& out);
// A stored record's content (standard base64 of the JSON text) with the contract required:
// nothing for every base64, reading or contract failure.
[[nodiscard]] std::optional<TirzoLaneRecordV1> decode_lane_record(const storage::EncryptedStoreRecord& record);

// ---- create controls -------------------------------------------------------------------

struct FeatureBool {
    bool value = false;
    friend bool operator==(const FeatureBool&, const FeatureBool&) = default;
};
struct FeatureChoice {
    std::string value;
    friend bool operator==(const FeatureChoice&, const FeatureChoice&) = default;
};
using HostNativeControlValue = std::variant<FeatureBool, FeatureChoice>;

struct ModeControl {
    std::string value;
    friend bool operator==(const ModeControl&, const ModeControl&) = default;
};
struct EffortControl {
    std::string value;
    friend bool operator==(const EffortControl&, const EffortControl&) = default;
};
struct FeatureControl {
    std::string id;
    HostNativeControlValue value;
    friend bool operator==(const FeatureControl&, const FeatureControl&) = default;
};
using HostNativeCreateControl = std::variant<ModeControl, EffortControl, FeatureControl>;

[[nodiscard]] base::Result<HostNativeCreateControl, std::string> deserialize_host_native_create_control(
    const base::json::Value& v);
// Every element in order; the first refused element refuses the whole list.
[[nodiscard]] base::Result<std::vector<HostNativeCreateControl>, std::string> read_native_controls(
    const base::json::Value& v);

}  // namespace tirzo_lanes
