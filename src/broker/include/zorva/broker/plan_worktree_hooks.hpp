#pragma once
// What broker bodies of other subsystems ask of plan worktrees and of the lane lifecycle
// of local execution, bound by the setup hook. Each slot that is empty does what is right
// while its subsystem keeps nothing: no classification, no plan folder for a view, no
// lifecycle known.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace broker {

struct BrokerRuntimeState;

struct PlanWorktreeHooks {
    // Under the broker lock, with the account and device being bound; errors are
    // identifier texts.
    std::function<base::Result<void, std::string>(BrokerRuntimeState&, std::string_view account,
                                                  std::string_view device)>
        classify_legacy;
    // Under the broker lock: the folder a repository view of PLAN_ID shows.
    std::function<base::Result<std::filesystem::path, std::string>(
        BrokerRuntimeState&, std::string_view account, std::string_view device, std::string_view repository_handle_id,
        std::string_view plan_id)>
        plan_view_folder;
};

// What the settlement of a plan worktree reads of the lane's retained workspace lifecycle.
struct WorkspaceLifecycleFacts {
    std::string acceptedRevisionId;
    bool isTerminal = false;
    bool cleanupComplete = false;
    bool operator==(const WorkspaceLifecycleFacts&) const = default;
};
// Under the broker lock: the lifecycle of (account, device, repository handle, plan
// workspace), none when absent; an error when it cannot be read.
using WorkspaceLifecycleReader = std::function<base::Result<std::optional<WorkspaceLifecycleFacts>, std::string>(
    BrokerRuntimeState&, std::string_view account, std::string_view device, std::string_view repository_handle_id,
    std::string_view plan_workspace_id)>;

}  // namespace broker
