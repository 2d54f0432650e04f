#pragma once
// The agent's defect operations: list, get, report a result, dismiss. Each is checked
// against the resolution's record and worktree, a result report is judged against the
// defect's tests, and only then is it sent to the control plane with the user's session.
// The answer comes back narrowed to the resolution's defects and within a size budget.
//
//   auto reply = co_await defect_op_command(context, call.window(), std::move(request));
//   // {"answer":{...},"recorded":null}, {"refusal":{"code":...,"message":...},"recorded":null}
//
// The record is read under the broker mutex alone, never held across git or the control
// plane; it is read again and compared whole right before the operation is sent and once
// more after, and an accepted red report's digests are saved in that last hold of the lock.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/user_commands.hpp"

namespace zorva::defect_resolution {

inline constexpr std::string_view kTestsUnreadableCode = "defect_tests_unreadable";
inline constexpr std::string_view kAnswerTooLargeCode = "defect_answer_too_large";

[[nodiscard]] boost::asio::awaitable<Reply> defect_op_command(CommandContext context, std::string window,
                                                              DefectOpRequest request);

}  // namespace zorva::defect_resolution
