#pragma once
// Following a lane's agent over a WebSocket connection of our own to the project's daemon:
// finding the daemon, connecting with the hello, request round trips, the agent read, and
// the reader task that feeds every frame into the lane's timeline.
//
//   auto socket = co_await connect_lane_socket(endpoint);
//   auto payload = co_await daemon_round_trip(**socket, request, reply_type, rid, feed_lane_frame(cell));
//   LaneReader reader = start_lane_reader(runtime, *socket, cell);   // later: reader.abort()
//
// Every wait for a daemon frame while connecting or in a round trip is bounded (15 s,
// restarted by every frame that arrives); the reader task waits without limit. No lock is
// held across a wait.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/guarded.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/lane_receipts/wire.hpp"
#include "zorva/tirzo_daemon/websocket.hpp"
#include "zorva/tirzo_lanes/timeline.hpp"

namespace tirzo_lanes {

inline constexpr std::string_view kDaemonDidNotAnswer = "the daemon didn't answer";
inline constexpr std::string_view kDaemonUnreachable = "the daemon isn't reachable";
inline constexpr std::string_view kDaemonDidNotAccept = "the daemon didn't accept the broker";
inline constexpr std::string_view kDaemonRefused = "the daemon refused the broker's connection";
inline constexpr std::string_view kDaemonClosed = "the daemon closed the connection";

inline constexpr std::string_view kRepositoryUnavailable = "local_session_tirzo_repository_unavailable";
inline constexpr std::string_view kDaemonNotRunning = "local_session_tirzo_daemon_not_running";

struct LaneEndpoint {
    std::string url;       // "ws://" + listen address + "/ws"
    std::string password;  // the daemon's
    friend bool operator==(const LaneEndpoint&, const LaneEndpoint&) = default;
};

// How long each wait may take; tests shorten them.
struct LaneWaits {
    std::chrono::steady_clock::duration open = std::chrono::seconds(15);
    std::chrono::steady_clock::duration frame = std::chrono::seconds(15);
};

using LaneSocket = std::shared_ptr<tirzo_daemon::WebSocketClient>;
using LaneFrameHandler = std::function<void(std::string_view text)>;
template <class T>
using LaneResult = base::Result<T, std::string>;

// Where a repository's daemon is: the checkout of a repository handle (under the broker
// lock) and the endpoint of the project's running daemon, if any.
struct LaneDaemonDirectory {
    std::function<base::Result<std::filesystem::path, std::string>(broker::BrokerStateMutex&, std::string_view handle)>
        checkout;
    std::function<std::optional<LaneEndpoint>(std::string_view project_key)> endpoint;
};
// The directory over the repository mappings; ENDPOINT stands for the table of running
// daemons.
[[nodiscard]] LaneDaemonDirectory lane_daemon_directory(
    std::function<std::optional<LaneEndpoint>(std::string_view project_key)> endpoint);

// The endpoint, or kRepositoryUnavailable / kDaemonNotRunning; nothing is connected.
[[nodiscard]] boost::asio::awaitable<LaneResult<LaneEndpoint>> find_lane_daemon(base::Runtime& runtime,
                                                                                broker::BrokerStateSource source,
                                                                                LaneDaemonDirectory directory,
                                                                                std::string handle);

// An open connection on which the daemon accepted our hello.
[[nodiscard]] boost::asio::awaitable<LaneResult<LaneSocket>> connect_lane_socket(LaneEndpoint endpoint,
                                                                                 LaneWaits waits = {});

// Sends REQUEST and gives the payload of its reply; every other text frame that arrives
// meanwhile goes to ON_FRAME.
[[nodiscard]] boost::asio::awaitable<LaneResult<Value>> daemon_round_trip(tirzo_daemon::WebSocketClient& socket,
                                                                          std::string request,
                                                                          std::string reply_type,
                                                                          std::string request_id,
                                                                          LaneFrameHandler on_frame,
                                                                          LaneWaits waits = {});

// Reads one agent on a connection of its own: no agent, the agent, or a failure text.
[[nodiscard]] boost::asio::awaitable<LaneResult<std::optional<lane_receipts::DaemonAgent>>> fetch_daemon_agent(
    LaneEndpoint endpoint, std::string agent_id, LaneWaits waits = {});

// A lane's timeline, shared by its reader task, the lanes table and recording's round
// trips. `aborted` marks a timeline whose reader was aborted: nothing writes it any more.
struct TimelineSlot {
    explicit TimelineSlot(std::string agent_id) : timeline(std::move(agent_id)) {}
    LaneTimeline timeline;
    bool aborted = false;
};
using TimelineCell = base::Guarded<TimelineSlot>;
[[nodiscard]] std::shared_ptr<TimelineCell> new_timeline_cell(std::string agent_id);
// The slot locked; a poisoned lock is used as it stands.
[[nodiscard]] TimelineCell::Guard lock_timeline(TimelineCell& cell);

// Applies one frame text to the cell's timeline (unless its reader was aborted).
[[nodiscard]] LaneFrameHandler feed_lane_frame(std::shared_ptr<TimelineCell> cell);

// The reader task: every text frame into the timeline until the connection ends, then the
// gap ConnectionEnded unless a gap is set. An aborted reader touches the timeline no more.
[[nodiscard]] boost::asio::awaitable<void> run_lane_reader(LaneSocket socket, std::shared_ptr<TimelineCell> cell);

// The handle of a started reader task.
class LaneReader {
public:
    LaneReader() = default;
    LaneReader(LaneSocket socket, std::shared_ptr<TimelineCell> cell) : socket_(std::move(socket)), cell_(std::move(cell)) {}
    // Marks the timeline (under its lock) so the task writes it no more, and drops the
    // connection, which ends the task.
    void abort();
    [[nodiscard]] const std::shared_ptr<TimelineCell>& timeline() const { return cell_; }

private:
    LaneSocket socket_;
    std::shared_ptr<TimelineCell> cell_;
};
[[nodiscard]] LaneReader start_lane_reader(base::Runtime& runtime, LaneSocket socket, std::shared_ptr<TimelineCell> cell);

}  // namespace tirzo_lanes
