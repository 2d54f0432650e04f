#pragma once
// Supervised launches: a registry entry's program started as a child of ours and kept by the
// broker's supervisor until the next shell lifecycle event ends it (with its process group).
//
//   auto pid = TRY(local_execution::launch_sidecar(state, request));   // "zorva_local_sidecar_spawn"
//
// Checks, in order, before anything starts: the broker context, the registry entry, every
// argument (exact, byte for byte), the program's pin, a live grant for process_spawn on the
// entry's process group, the supervisor's terminated mark. Nobody ever reads the child's
// output, so the supervisor drains and drops it: a child writing more than a pipe holds
// would otherwise block for ever.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/broker/state.hpp"

namespace local_execution {

inline constexpr std::string_view kSidecarArgumentNotAllowed = "sidecar_argument_not_allowed";
inline constexpr std::string_view kSupervisorAlreadyTerminated = "supervisor_already_terminated";
inline constexpr std::string_view kSupervisorSpawnFailed = "supervisor_spawn_failed";

struct SidecarLaunchRequest {
    std::string entryId;
    std::vector<std::string> arguments;
};
// An object {entryId, arguments?} (nothing else) or an array [entryId] / [entryId, arguments].
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, SidecarLaunchRequest& out);

struct SidecarLaunchPlan {
    std::filesystem::path program;
    std::vector<std::string> commandLine;  // the program's text first, then the arguments
    std::shared_ptr<base::UniqueFd> fd;    // the descriptor that was hashed, which runs
};
[[nodiscard]] base::Result<SidecarLaunchPlan, std::string> check_sidecar_launch(
    const broker::ExecutableRegistry& registry, const SidecarLaunchRequest& request);

// A launched child and the drain of its output. end() stops the drain, kills the child's
// group and reaps the child.
class SupervisedLaunch final : public broker::SupervisedChild {
public:
    explicit SupervisedLaunch(base::RunningChild child);
    ~SupervisedLaunch() override { end(); }
    void end() override;
    std::optional<uint32_t> process_id() const override;
    bool has_exited() const override { return child_.exited(); }

private:
    base::RunningChild child_;
    base::UniqueFd stop_read_, stop_write_;
    std::thread drain_;
};

// The body of "zorva_local_sidecar_spawn": the child's process id, or an identifier.
[[nodiscard]] base::Result<uint32_t, std::string> launch_sidecar(broker::BrokerStateMutex& state,
                                                                 const SidecarLaunchRequest& request);

struct SidecarSpawnReply {
    uint32_t pid = 0;
};
void write_json(base::json::Writer& w, const SidecarSpawnReply& reply);

}  // namespace local_execution
