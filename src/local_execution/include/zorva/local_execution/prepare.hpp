#pragma once
// Preparing a plan's local execution: the control plane admits the plan and issues its
// execution binding, which is kept among the admitted bindings; the plan gets its plan
// worktree on its baseline commit; a planning-world plan has its source materialised into
// it by the sidecar host; the reply is the binding.
//
//   auto reply = co_await local_execution::prepare_local_execution(context, plan_id);
//
// The plan-worktree steps of two prepares never overlap: one process-wide FIFO lock is
// held from taking the preparation to publishing its source, and released on every path
// out. The broker lock is held only by short blocking steps; the network exchange, git and
// the host run happen without it. The host run has a deadline, so a hung host cannot hold
// the preparation lock for ever.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/async_mutex.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/local_execution/control_plane.hpp"
#include "zorva/local_execution/sidecar_host.hpp"
#include "zorva/plan_worktrees/placement.hpp"

namespace local_execution {

inline constexpr std::string_view kDaemonUnavailable = "plan_worktree_daemon_unavailable";
inline constexpr std::string_view kBaselineMismatch = "plan_worktree_baseline_mismatch";
inline constexpr std::string_view kPublicationFailed = "plan_worktree_publication_failed";
inline constexpr std::string_view kRequiresCapturedInputs = "plan_worktree_requires_captured_inputs";
inline constexpr std::string_view kPublicationUnavailable = "plan_worktree_publication_unavailable";

// What prepare reaches of other subsystems, bound by the setup hook; tests pass fakes.
struct PrepareServices {
    std::shared_ptr<zorva::plan_worktrees::ConversationStore> conversations;
    std::shared_ptr<zorva::plan_worktrees::SystemMap> systemMap;
    std::function<base::Result<std::filesystem::path, std::string>(broker::BrokerRuntimeState&,
                                                                   std::string_view repository_handle_id)>
        checkout;
    std::function<std::optional<std::string>(const std::filesystem::path&)> githubProject;
    std::filesystem::path storeStateDir;
    // The home folder of the running agent-runtime daemon of the project at this path; none
    // when the project has no running daemon.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& project)> daemonHome;
    // The materialisation's options (its deadline).
    HostRunOptions materialize;
};

// The one preparation lock of the process, with nothing inside.
struct PreparationLock {
    base::AsyncMutex mutex;
};

// What a prepare runs with.
struct PrepareContext {
    base::Runtime& runtime;
    broker::BrokerStateSource source;
    ExecutionControlPlane plane;
    std::shared_ptr<const PrepareServices> services;
    std::shared_ptr<PreparationLock> lock;
};

struct PrepareReply {
    ExecutionBinding binding;
};
// {"status":"ready","binding":{...}}
void write_json(base::json::Writer& w, const PrepareReply& reply);

// Puts BINDING under its planId: at most 8 plans, an existing plan's binding replaced.
[[nodiscard]] Status keep_admitted_binding(std::map<std::string, ExecutionBinding>& table, const ExecutionBinding& binding);
// A copy of the plan's binding when it names the account and device.
[[nodiscard]] Outcome<ExecutionBinding> lookup_admitted_binding(const std::map<std::string, ExecutionBinding>& table,
                                                                std::string_view plan_id, std::string_view account,
                                                                std::string_view device);

// What a checkout's default branch is taken to be when it cannot be told.
inline constexpr std::string_view kFallbackDefaultBranch = "main";
// The default branch of the repository holding CHECKOUT, as the worktree engine's git
// discovery finds it; "main" when the repository or its default branch cannot be told.
// Never fails.
[[nodiscard]] boost::asio::awaitable<std::string> locate_repository_and_default_branch(std::filesystem::path checkout);

// The body of "zorva_local_execution_prepare"; every failure is one identifier.
[[nodiscard]] boost::asio::awaitable<base::Result<PrepareReply, std::string>> prepare_local_execution(
    PrepareContext context, std::string plan_id);

}  // namespace local_execution
