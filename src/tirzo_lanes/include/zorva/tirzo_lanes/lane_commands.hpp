#pragma once
// The bodies of the nine lane commands, over what they reach (the broker state, the lanes,
// the daemons, the control plane, the submission task), so tests drive them directly.
// Each answers the reply's JSON text or the error identifier of its rejection.
//
//   tirzo_lanes::LaneServices services = ...;
//   auto reply = co_await tirzo_lanes::settle_lane_command(services, window, request);
//
// Every command checks the window first; broker work runs on the blocking lane under the
// broker lock; daemon reads, the capture and the control plane run without any lock.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/clock.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/local_execution/control_plane.hpp"
#include "zorva/tirzo_lanes/lanes.hpp"
#include "zorva/tirzo_lanes/operations.hpp"
#include "zorva/tirzo_lanes/reader.hpp"
#include "zorva/tirzo_lanes/requests.hpp"

namespace tirzo_lanes {

struct LaneServices {
    base::Runtime* runtime = nullptr;
    broker::BrokerStateSource source;
    std::shared_ptr<TirzoLanes> lanes;
    LaneDaemonDirectory directory;
    local_execution::ExecutionControlPlane plane;
    // Starts the background submission of the receipts a command added.
    std::function<void()> submit;
    DefectResolutionLookup defects;
    DefectResolutionApply defectApply;
    const base::Clock* clock = &base::SystemClock::instance();
    LaneWaits waits;
    // The record store of a locked state; empty: the state's own.
    std::function<std::shared_ptr<StoreRecords>(broker::BrokerRuntimeState&)> records;
};

using LaneReply = base::Result<std::string, std::string>;

[[nodiscard]] boost::asio::awaitable<LaneReply> create_resolve_command(LaneServices s, std::string window,
                                                                       CreateResolveRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> record_lane_command(LaneServices s, std::string window,
                                                                    LaneRecordRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> lanes_open_command(LaneServices s, std::string window,
                                                                   RepositoryRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> settle_lane_command(LaneServices s, std::string window,
                                                                    LaneSettleRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> clear_lane_command(LaneServices s, std::string window,
                                                                   SessionRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> worktree_gone_command(LaneServices s, std::string window,
                                                                      SessionRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> session_repository_command(LaneServices s, std::string window,
                                                                           SessionRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> receipts_refused_command(LaneServices s, std::string window,
                                                                        RepositoryRequest request);
[[nodiscard]] boost::asio::awaitable<LaneReply> receipt_refused_clear_command(LaneServices s, std::string window,
                                                                             ReceiptRequest request);

}  // namespace tirzo_lanes
