#pragma once
// Lane resolutions: what the broker vouches for before an agent is started (who, in which
// folder, with which provider, model and native options), kept in memory for ten minutes
// until the lane is recorded.
//
//   auto pending = TRY(tirzo_lanes::create_lane_resolution(state, request, id, clock, defects));
//   lanes.pending.store(std::move(pending), clock.now_millis());
//   auto taken = lanes.pending.take(id);    // consumed, whatever recording does next
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/clock.hpp"
#include "zorva/base/guarded.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/tirzo_lanes/requests.hpp"

namespace tirzo_lanes {

inline constexpr int64_t kResolutionLifetimeMs = 600'000;
inline constexpr std::size_t kMaxPendingResolutions = 16;
inline constexpr std::string_view kBuiltInHarnessId = "lae_a1c3e50000000001";

inline constexpr std::string_view kProviderInvalid = "local_session_tirzo_provider_invalid";
inline constexpr std::string_view kControlsInvalid = "local_session_tirzo_controls_invalid";
inline constexpr std::string_view kWorktreeUnavailable = "local_session_tirzo_worktree_unavailable";
inline constexpr std::string_view kNotNow = "local_session_tirzo_not_now";
inline constexpr std::string_view kProjectBindingRefused = "local_session_tirzo_project_binding_refused";
inline constexpr std::string_view kLaneExists = "local_execution_lane_exists";
inline constexpr std::string_view kAdmissionUnavailable = "local_execution_admission_unavailable";
inline constexpr std::string_view kAdmissionMismatch = "local_execution_admission_mismatch";
inline constexpr std::string_view kDefectResolutionNotFound = "defect_resolution_not_found";

struct NativeSelection {
    std::optional<std::string> modeId;
    std::optional<std::string> thinkingOptionId;
    std::optional<std::map<std::string, FeatureValue>> featureValues;
};

struct PendingLaneResolution {
    std::string resolutionId;
    HostSessionPurpose purpose = HostSessionPurpose::ProductPlanning;
    std::string repositoryHandleId;
    std::string accountRef;
    std::string deviceRef;
    std::string cwd;
    std::string provider;
    std::optional<std::string> model;
    NativeSelection selection;
    std::optional<broker::ExecutionBindingV1> executionBinding;
    int64_t createdAtMs = 0;
};

[[nodiscard]] CreateResolveReply resolution_reply(const PendingLaneResolution& resolution);

// At most 16 controls; one mode, one effort, each feature id once; texts of 1 to 512 bytes
// without control characters. Else kControlsInvalid.
[[nodiscard]] base::Result<NativeSelection, std::string> check_native_controls(
    const std::vector<HostNativeCreateControl>& controls);

// Milliseconds between two clock readings, saturating.
[[nodiscard]] int64_t age_millis(int64_t now, int64_t created);

// The pending resolutions behind their own lock (a poisoned lock is used as it stands).
class PendingResolutions {
public:
    // Drops those older than the lifetime, evicts the oldest (of equal times, the earliest
    // stored) while 16 are held, then keeps RESOLUTION (one of the same id is replaced).
    void store(PendingLaneResolution resolution, int64_t now_ms);
    // Removes and gives the resolution.
    [[nodiscard]] std::optional<PendingLaneResolution> take(std::string_view resolution_id);
    [[nodiscard]] std::size_t size();
    [[nodiscard]] bool holds(std::string_view resolution_id);

private:
    struct Entry {
        PendingLaneResolution resolution;
        uint64_t order = 0;
    };
    using Map = std::map<std::string, Entry, std::less<>>;
    Map::iterator oldest(Map& map);
    base::Guarded<Map>::Guard lock();
    base::Guarded<Map> map_;
    uint64_t next_order_ = 0;  // under the map's lock
};

// What a lane reaches of defect-resolution records; an empty lookup (none registered)
// answers defect_resolution_not_found.
struct DefectResolutionFacts {
    std::string repositoryHandleId;
    std::string projectRef;
    std::string repositoryRoot;
    // The resolution's worktree folder when it is a folder on the resolution's branch.
    std::optional<std::string> worktreeOnBranch;
};
using DefectResolutionLookup = std::function<base::Result<DefectResolutionFacts, std::string>(
    broker::BrokerRuntimeState&, std::string_view resolution_ref, std::string_view account_ref,
    std::string_view device_ref)>;
// Apply mode's steps before the user's checkout is handed out: the resolution's record read
// again, its branch screened for the checkout and what that left out saved with the record;
// an identifier when any of them fails.
using DefectResolutionApply = std::function<boost::asio::awaitable<base::Result<void, std::string>>(
    base::Runtime&, broker::BrokerStateSource, std::string resolution_ref)>;
// The lookup and the apply steps as the setup hook registers them among the application's states.
struct DefectResolutionLookupHook {
    DefectResolutionLookup lookup;
    DefectResolutionApply apply;
};

// The broker body of a resolution, under the broker lock: every check in order, the
// identity, the repository's checkout and the working folder of the purpose.
[[nodiscard]] base::Result<PendingLaneResolution, std::string> create_lane_resolution(
    broker::BrokerRuntimeState& state, const CreateResolveRequest& request, std::string resolution_id,
    const base::Clock& clock, const DefectResolutionLookup& defects);

// The checks of a project reference before any control-plane request: 1 to 128 bytes,
// equal to its trimmed form, no control byte.
[[nodiscard]] bool project_ref_form_ok(std::string_view project_ref);

}  // namespace tirzo_lanes
