#pragma once
// The agent's resolve commands beside its defect operations: the report that a fix was
// applied in the user's checkout (proved, then the resolution removed and each defect
// reported green), the user's approval of a corrected test, and the exchange files. Each
// opens with the main-window check and answers its reply's JSON text or one identifier.
//
//   auto reply = co_await report_applied_fix(context, call.window(), request);
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/user_commands.hpp"

namespace tirzo_daemon {
struct TirzoDaemons;
}

namespace zorva::defect_resolution {

// "applied" is proved against the checkout and the resolution removed with discard;
// "already_present" is removed without discard, so an unmerged branch or unkept work in the
// worktree stops the removal and keeps all three; "blocked" changes nothing. Results are
// posted after the removal, one a defect, when the fix commit has 40 digits and the signed-in
// device is the resolution's.
[[nodiscard]] boost::asio::awaitable<Reply> report_applied_fix(CommandContext context, std::string window,
                                                               AppliedRequest request);

// {} once the defect is in the record's approvals (saved again when it was already there).
[[nodiscard]] boost::asio::awaitable<Reply> approve_corrected_test_command(CommandContext context, std::string window,
                                                                           ApproveCorrectedTestRequest request);

// {"ops": text} of the resolution's "ops.jsonl", the empty text before there is one.
[[nodiscard]] boost::asio::awaitable<Reply> read_exchange_command(CommandContext context, std::string window,
                                                                  std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                                                  ResolutionRequest request);

// {} once "defects.json" (file absent, null or "defects") or "verdicts.json" holds CONTENT.
[[nodiscard]] boost::asio::awaitable<Reply> write_exchange_command(CommandContext context, std::string window,
                                                                   std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                                                   ExchangeWriteRequest request);

}  // namespace zorva::defect_resolution
