/*
 * Connects the lane commands to the application's command table. For each call a handler reads the
 * `request` argument, gathers the services the command needs from the application's states, awaits
 * the command body, and turns its result into a reply or a rejection. Services are looked up anew
 * on each call, and the optional ones stay unset when their state is absent, which the bodies have
 * to allow for.
 */
#include "zorva/tirzo_lanes/commands.hpp"

#include "zorva/auth/runtime.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_lanes/lane_commands.hpp"
#include "zorva/tirzo_lanes/submission.hpp"

namespace tirzo_lanes {

namespace {

using commands::CommandCall;

LaneServices services_of(CommandCall& call) {
    commands::Application& app = call.app();
    LaneServices s;
    // The runtime pointer and the reference held by `submit` below both point into the
    // application, which must therefore outlive the returned services and the command using them.
    s.runtime = &app.runtime;
    s.source = broker::broker_state_source(call);
    s.lanes = app.states.find<TirzoLanes>();
    s.directory = lane_daemon_directory(app.states.find<tirzo_daemon::TirzoDaemons>());
    // Without a native auth runtime the plane keeps its default, and a create request that names a
    // project is then refused, since its binding cannot be confirmed.
    if (auto auth_runtime = app.states.find<auth::NativeAuthRuntime>())
        s.plane = local_execution::session_control_plane(auth_runtime);
    s.submit = [&app] { spawn_receipt_submission(app); };
    // Both hooks come from one state: either the two are taken over together or neither is.
    if (auto hook = app.states.find<DefectResolutionLookupHook>()) {
        s.defects = hook->lookup;
        s.defectApply = hook->apply;
    }
    return s;
}

// One lane command: `request` read by the shell's rules, then the body.
template <class Request, class Body>
void add_lane_command(commands::CommandTable& table, std::string name, Body body, std::string example,
                      std::string summary) {
    table.add_async(
        std::move(name),
        [body](CommandCall call) -> boost::asio::awaitable<void> {
            Request request;
            // An unreadable argument ends the handler before any service is looked up or the body
            // is started.
            if (!commands::read_arg(call, "request", request)) co_return;
            auto task = body(services_of(call), call.window(), std::move(request));
            LaneReply reply = co_await std::move(task);
            if (reply) call.reply(std::move(*reply));
            else call.reject(base::CommandRejection{std::move(reply.error())});
        },
        {{"request"}, std::move(example), std::move(summary)});
}

}  // namespace

// The quoted names are what callers invoke, so changing one breaks them. The type argument decides
// how `request` is read and must match the parameter of the body; commands that need only a
// session or a repository id share one type.
void register_commands(commands::CommandTable& table) {
    add_lane_command<CreateResolveRequest>(
        table, "zorva_tirzo_create_resolve", create_resolve_command,
        R"({"request":{"repositoryHandleId":"repo-1","purpose":"product_planning","harnessId":"claude"}})",
        "Resolves where a new agent lane runs, for a repository and a purpose.");
    // Follows a create_resolve call: `resolutionId` has to name a resolution that command stored.
    // The example shows only the "prs_" prefix, while real ids carry a random hex suffix.
    add_lane_command<LaneRecordRequest>(
        table, "zorva_tirzo_lane_record", record_lane_command,
        R"({"request":{"sessionId":"agent-1","repositoryHandleId":"repo-1","purpose":"product_planning","resolutionId":"prs_"}})",
        "Makes an agent session a lane.");
    add_lane_command<RepositoryRequest>(table, "zorva_tirzo_lanes_open", lanes_open_command,
                                        R"({"request":{"repositoryHandleId":"repo-1"}})",
                                        "Lists the open agent lanes of a repository.");
    add_lane_command<LaneSettleRequest>(table, "zorva_tirzo_lane_settle", settle_lane_command,
                                        R"({"request":{"sessionId":"agent-1"}})",
                                        "Settles an agent lane and gives it its final receipt.");
    add_lane_command<SessionRequest>(table, "zorva_tirzo_lane_clear", clear_lane_command,
                                     R"({"request":{"sessionId":"agent-1"}})", "Clears an agent lane.");
    add_lane_command<SessionRequest>(table, "zorva_tirzo_worktree_gone", worktree_gone_command,
                                     R"({"request":{"sessionId":"agent-1"}})",
                                     "Reports whether an agent lane's worktree is gone.");
    add_lane_command<SessionRequest>(table, "zorva_tirzo_session_repository", session_repository_command,
                                     R"({"request":{"sessionId":"agent-1"}})",
                                     "Answers the repository of an agent session.");
    add_lane_command<RepositoryRequest>(table, "zorva_tirzo_receipts_refused", receipts_refused_command,
                                        R"({"request":{"repositoryHandleId":"repo-1"}})",
                                        "Lists a repository's refused lane receipts.");
    add_lane_command<ReceiptRequest>(table, "zorva_tirzo_receipt_refused_clear", receipt_refused_clear_command,
                                     R"({"request":{"receiptId":"lrx_00000000000000000000000000000000"}})",
                                     "Clears one refused lane receipt.");
}

}  // namespace tirzo_lanes
