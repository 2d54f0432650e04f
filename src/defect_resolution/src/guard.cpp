/*
 * Answers the questions asked before an agent request goes on: whether it comes from the permitted
 * window, which resolution it means, and where the daemon for that resolution's checkout keeps its
 * home folder. Records are read in a broker step and checkouts are resolved on the blocking lane,
 * so the calling coroutine waits for both without blocking.
 */
#include "zorva/defect_resolution/guard.hpp"

#include "zorva/base/validators.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace zorva::defect_resolution {

// The match is exact and case sensitive: "Main" or an empty label is refused.
base::Result<void, std::string> require_agent_window(std::string_view window) {
    if (window != "main") return base::fail(std::string(kAgentNotAllowed));
    return {};
}

boost::asio::awaitable<StepResult<RequestedResolution>> load_resolution_for_request(base::Runtime& runtime,
                                                                                   broker::BrokerStateSource source,
                                                                                   std::string resolution_id) {
    // A malformed id is answered as not found before any broker step is started.
    if (!base::is_prefixed_hex_id(resolution_id, kResolutionIdPrefix))
        co_return base::fail(std::string(kResolutionNotFound));
    auto step = run_broker_step<RequestedResolution>(
        runtime, std::move(source),
        [id = std::move(resolution_id)](broker::BrokerStateGuard& state) -> StepResult<RequestedResolution> {
            DefectResolutionRecordV1 record = TRY(load_defect_resolution_in_context(*state, id));
            // Taken before the record is moved: braced initialisers run left to right, so reading
            // deviceRef in the second one would find a moved-from string.
            std::string device = record.deviceRef;
            return RequestedResolution{std::move(record), std::move(device)};
        },
        LockMark::raw);
    co_return co_await std::move(step);
}

// The record is borrowed and the coroutine starts only when awaited, so the caller must keep it
// alive until then. Only its repository handle is used, and the job takes a copy of that.
boost::asio::awaitable<StepResult<std::filesystem::path>> resolution_exchange_base(
    base::Runtime& runtime, broker::BrokerStateSource source, std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
    const DefectResolutionRecordV1& record) {
    auto job = [source = std::move(source), handle = record.repositoryHandleId]() -> StepResult<std::filesystem::path> {
        // An empty source and a source that yields no state end in the same error.
        broker::SharedBrokerState state = source ? source() : nullptr;
        if (!state) return base::fail(std::string(kAgentRepositoryUnavailable));
        return repositories::resolve_repository_checkout(*state, handle);
    };
    auto task = runtime.run_blocking_lane(std::move(job));
    auto checkout = co_await std::move(task);
    // The outer result is that of the lane, the inner one that of the checkout lookup. The caller
    // sees one error for both.
    if (!checkout || !*checkout) co_return base::fail(std::string(kAgentRepositoryUnavailable));
    if (!daemons) co_return base::fail(std::string(kAgentDaemonNotRunning));
    auto home = tirzo_daemon::daemon_home_dir(*daemons, tirzo_daemon::project_key(**checkout));
    if (!home) co_return base::fail(std::string(kAgentDaemonNotRunning));
    co_return std::move(*home);
}

}  // namespace zorva::defect_resolution
