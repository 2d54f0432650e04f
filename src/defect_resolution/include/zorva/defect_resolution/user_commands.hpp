#pragma once
// The user's defect-resolution commands: prepare a resolution for a group of defects, see
// its status or find it, compare its paths with the checkout, keep, diff and remove it.
// Each answers its reply's JSON text or one identifier; the record is read and written in
// short broker steps, git runs on the blocking pool with the broker lock released.
//
//   CommandContext context{runtime, source, local_execution::session_control_plane(rt)};
//   auto reply = co_await prepare_defect_resolution(context, request);
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/defect_resolution/frame.hpp"
#include "zorva/local_execution/control_plane.hpp"

namespace zorva::defect_resolution {

struct CommandContext {
    base::Runtime& runtime;
    broker::BrokerStateSource source;
    local_execution::ExecutionControlPlane plane;  // the signed-in session and its client
};

struct PrepareRequest {
    std::string projectId;
    std::string repositoryHandleId;
    std::string groupId;
    std::vector<std::string> defectIds;
    std::string repositoryFullName;
    std::optional<std::string> reviewId;
};

// 1 to 128 (project) or 1 to 256 (repository handle) of ASCII letters, digits, "-", "_".
[[nodiscard]] bool is_project_id(std::string_view text);
[[nodiscard]] bool is_repository_handle_id(std::string_view text);
[[nodiscard]] bool is_valid_prepare_request(const PrepareRequest& request);

// "vorlan/fix-" + 12 hex digits of the id; "fix-" + its 32; "Fix " + 8 of the group's.
[[nodiscard]] std::string resolution_branch(std::string_view resolution_id);
[[nodiscard]] std::string resolution_slug(std::string_view resolution_id);
[[nodiscard]] std::string resolution_worktree_label(std::string_view group_id);

using Reply = StepResult<std::string>;

[[nodiscard]] boost::asio::awaitable<Reply> prepare_defect_resolution(CommandContext context, PrepareRequest request);
[[nodiscard]] boost::asio::awaitable<Reply> defect_resolution_status(CommandContext context, std::string project_id,
                                                                     std::string repository_handle_id,
                                                                     std::vector<std::string> group_ids);
[[nodiscard]] boost::asio::awaitable<Reply> find_defect_resolution_command(CommandContext context,
                                                                           std::string project_id,
                                                                           std::string repository_handle_id,
                                                                           std::string group_id);
[[nodiscard]] boost::asio::awaitable<Reply> defect_resolution_checkout_changes(CommandContext context,
                                                                               std::string resolution_id,
                                                                               std::vector<std::string> files);
inline constexpr std::string_view kUnkeptChanges = "defect_resolution_unkept_changes";
inline constexpr std::string_view kNotBroughtIn = "defect_resolution_not_brought_in";
inline constexpr std::string_view kWorktreeMoved = "defect_resolution_worktree_moved";
inline constexpr std::string_view kWorktreeBusy = "defect_resolution_worktree_busy";

// The three steps of a removal: the record looked up under the lock, the worktree and branch
// taken away with the lock released, the record deleted under the lock. None when all three
// were done, the refusal reason when the worktree step refused (the record then stays), or
// the identifier of the step that failed.
[[nodiscard]] boost::asio::awaitable<StepResult<std::optional<std::string>>> remove_resolution(
    CommandContext& context, std::string resolution_id, bool discard);

[[nodiscard]] boost::asio::awaitable<Reply> remove_defect_resolution_command(CommandContext context,
                                                                             std::string resolution_id, bool discard);
[[nodiscard]] boost::asio::awaitable<Reply> keep_defect_resolution(CommandContext context, std::string resolution_id,
                                                                   std::string message);
[[nodiscard]] boost::asio::awaitable<Reply> diff_defect_resolution(CommandContext context, std::string resolution_id);

}  // namespace zorva::defect_resolution
