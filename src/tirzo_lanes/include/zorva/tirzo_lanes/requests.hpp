/*
 * Carries the lane commands' input and output between JSON and plain structs. A request is filled
 * by its decode_json overload and passed on to the broker bodies, which answer with a reply struct
 * that a write_json overload turns back into text. The structs check nothing themselves, so
 * identifier form and the calling window are tested by separate functions. Member order is part of
 * the wire format: moving a member changes both the array form and the written replies.
 */
#pragma once
// The lane commands' requests, read strictly (every other member refused; the array form
// of the values in declared order, trailing optional ones may be left out), their replies
// written compactly in declared order, and the checks every lane command shares.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/tirzo_lanes/lane_record.hpp"

namespace tirzo_lanes {

inline constexpr std::string_view kNotAllowed = "local_session_tirzo_not_allowed";
inline constexpr std::string_view kRequestInvalid = "local_session_tirzo_request_invalid";
inline constexpr std::string_view kIdentityUnavailable = "local_session_tirzo_identity_unavailable";

struct RepositoryRequest {
    std::string repositoryHandleId;
};
struct SessionRequest {
    std::string sessionId;
};
struct ReceiptRequest {
    std::string receiptId;
};
// The handle and purpose are also held by the pending resolution that resolutionId names, and
// record_lane receives both copies. Taking a resolution removes it, so one id serves a single
// take.
struct LaneRecordRequest {
    std::string sessionId;
    std::string repositoryHandleId;
    HostSessionPurpose purpose = HostSessionPurpose::ProductPlanning;
    std::string resolutionId;
};
// An empty cleanupComplete stays distinct from false. As the last member it may be left out of the
// array form, as in ["s1"].
struct LaneSettleRequest {
    std::string sessionId;
    std::optional<bool> cleanupComplete;
};
enum class DefectResolutionMode : std::uint8_t { Apply };
// A new mode needs its word here as well as its enumerator.
constexpr auto json_words(DefectResolutionMode) {
    return base::json::words<DefectResolutionMode>({{"apply", DefectResolutionMode::Apply}});
}
// Only the last three optional members trail; harnessId and nativeModelId stand before
// nativeControls, so the array form cannot drop them alone.
struct CreateResolveRequest {
    std::string repositoryHandleId;
    HostSessionPurpose purpose = HostSessionPurpose::ProductPlanning;
    std::optional<std::string> harnessId;
    std::optional<std::string> nativeModelId;
    std::vector<HostNativeCreateControl> nativeControls;
    std::optional<std::string> projectRef;
    std::optional<std::string> defectResolutionRef;
    std::optional<DefectResolutionMode> defectResolutionMode;
};

[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, RepositoryRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, SessionRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ReceiptRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, LaneRecordRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, LaneSettleRequest& out);
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, CreateResolveRequest& out);
// The type is an alias of std::variant, yet argument-dependent lookup finds this overload because
// the alternatives belong to this namespace.
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, HostNativeCreateControl& out);

// 1 to 128 bytes of A-Z a-z 0-9 "." "_" ":" "-": session ids and repository handles.
[[nodiscard]] bool is_lane_identifier(std::string_view text);

// The guard's window check: "main" exactly, else kNotAllowed.
[[nodiscard]] base::Result<void, std::string> lane_command_guard(std::string_view window);

// ---- replies -----------------------------------------------------------------------------------

using FeatureValue = std::variant<bool, std::string>;

// Leaves out the account, device and execution binding that the pending resolution also holds.
struct CreateResolveReply {
    std::string resolutionId;
    std::string cwd;
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> modeId;
    std::optional<std::string> thinkingOptionId;
    std::optional<std::map<std::string, FeatureValue>> featureValues;
};
struct EmptyReply {};
struct SettleReply {
    bool cleanupComplete = false;
    std::optional<std::string> receipt;
};
struct ClearReply {
    std::optional<std::string> receipt;
};
// Three states: true, false and no answer.
struct GoneReply {
    std::optional<bool> gone;
};
struct SessionRepositoryReply {
    std::optional<std::string> repositoryHandleId;
};

void write_json(base::json::Writer& w, const CreateResolveReply& reply);
void write_json(base::json::Writer& w, const EmptyReply& reply);
void write_json(base::json::Writer& w, const SettleReply& reply);
void write_json(base::json::Writer& w, const ClearReply& reply);
void write_json(base::json::Writer& w, const GoneReply& reply);
void write_json(base::json::Writer& w, const SessionRepositoryReply& reply);

}  // namespace tirzo_lanes
