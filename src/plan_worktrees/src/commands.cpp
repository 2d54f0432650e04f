#include "zorva/plan_worktrees/commands.hpp"

#include "zorva/broker/command_entry.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace zorva::plan_worktrees {

void register_commands(commands::CommandTable& table) {
    broker::add_frame_command<std::string>(
        table, "zorva_local_plan_worktree_status", {"planId"},
        [](broker::BrokerStateMutex& state, const std::string& plan_id) { return plan_worktree_status(state, plan_id); },
        R"({"planId":"plan-1"})");
    broker::add_frame_command<std::string>(
        table, "zorva_local_plan_worktree_reveal", {"planId"},
        [](broker::BrokerStateMutex& state, const std::string& plan_id) {
            std::unique_ptr<platform::Opener> opener = platform::make_xdg_opener();
            return reveal_plan_worktree(state, plan_id, *opener);
        },
        R"({"planId":"plan-1"})");
    broker::add_frame_command<std::string, std::string>(
        table, "zorva_local_plan_worktree_archive", {"planId", "planWorktreeId"},
        [](broker::BrokerStateMutex& state, const std::string& plan_id, const std::string& plan_worktree_id) {
            return archive_plan_worktree(state, plan_id, plan_worktree_id);
        },
        R"({"planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef"})");
}

}  // namespace zorva::plan_worktrees
