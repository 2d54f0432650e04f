#pragma once
// What the agent's resolve commands share: the window that may call them, the lookup of
// the resolution a request names, and the daemon home folder its exchange files live in.
//
//   TRY_REJECT(call, require_main_window_for_agent(call.window()));
//   auto found = co_await load_resolution_for_request(runtime, source, request.resolutionId);
//   auto home = co_await resolution_exchange_base(runtime, source, daemons, found->record);
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/defect_resolution/frame.hpp"
#include "zorva/defect_resolution/record.hpp"

namespace tirzo_daemon {
struct TirzoDaemons;
}

namespace zorva::defect_resolution {

inline constexpr std::string_view kAgentNotAllowed = "local_session_tirzo_not_allowed";
inline constexpr std::string_view kAgentRepositoryUnavailable = "local_session_tirzo_repository_unavailable";
inline constexpr std::string_view kAgentDaemonNotRunning = "local_session_tirzo_daemon_not_running";

// Only the main window's page speaks for the agent: "local_session_tirzo_not_allowed" for
// any other label.
[[nodiscard]] base::Result<void, std::string> require_agent_window(std::string_view window);

struct RequestedResolution {
    DefectResolutionRecordV1 record;
    std::string deviceRef;  // the repository-setup context's, equal to the record's
};

// A malformed id is "defect_resolution_not_found" before any step starts. Then, under the
// broker mutex alone: no context, a store failure, an absent record or one of another
// account or device answer as the frame's resolution in context does.
[[nodiscard]] boost::asio::awaitable<StepResult<RequestedResolution>> load_resolution_for_request(
    base::Runtime& runtime, broker::BrokerStateSource source, std::string resolution_id);

// The daemon home of the record's project: the checkout of its repository handle (any
// failure "local_session_tirzo_repository_unavailable"), then the running daemon entry of
// that project ("local_session_tirzo_daemon_not_running" without one).
[[nodiscard]] boost::asio::awaitable<StepResult<std::filesystem::path>> resolution_exchange_base(
    base::Runtime& runtime, broker::BrokerStateSource source, std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
    const DefectResolutionRecordV1& record);

}  // namespace zorva::defect_resolution
