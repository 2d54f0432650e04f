/*
 * Binds the defect-resolution commands to the program's command table. Each handler follows one
 * path: it reads the named arguments out of the call, builds a CommandContext from it, starts the
 * matching command function and lets answer turn the outcome into a reply or a rejection. The
 * handlers keep no state of their own, so whatever outlasts a call lives behind the context or the
 * app's registered states. The commands that carry a single request object share the resolve and
 * exchange templates instead of having a handler each. register_commands ties each handler to its
 * public name, its argument names, a sample payload and a help line.
 */
#include "zorva/defect_resolution/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "zorva/auth/runtime.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/defect_resolution/defect_op.hpp"
#include "zorva/defect_resolution/resolve_commands.hpp"
#include "zorva/defect_resolution/run_store.hpp"
#include "zorva/defect_resolution/user_commands.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"

namespace zorva::defect_resolution {

namespace {

using commands::CommandCall;

// The signed-in session and its client when sign-in is registered; none otherwise, so a
// command that needs a session answers that the user must sign in.
CommandContext context_of(CommandCall& call) {
    // With no sign-in registered the plane stays default-constructed and is still passed on. The
    // command function has to test its members before use, as defect_op_command does with
    // plane.session and plane.http.
    local_execution::ExecutionControlPlane plane;
    if (auto rt = call.app().states.find<auth::NativeAuthRuntime>()) plane = local_execution::session_control_plane(rt);
    return CommandContext{call.runtime(), broker::broker_state_source(call), std::move(plane)};
}

// Holds call by reference across the await, so the caller must keep its CommandCall alive until
// this is done. The handlers do so by taking the call by value, which puts it in their own
// coroutine frame, and by awaiting the task before they return.
boost::asio::awaitable<void> answer(CommandCall& call, boost::asio::awaitable<Reply> body) {
    // The body has not run before this point: a Boost.Asio awaitable starts only when it is
    // awaited. It can be awaited once and is not copyable, hence the move.
    auto reply = co_await std::move(body);
    if (reply) call.reply(std::move(*reply));
    else call.reject(base::CommandRejection{std::move(reply.error())});
}

// The pattern of every handler here: arguments are read in turn, and the first one that fails ends
// the handler before any context is built or work started. Nothing is replied from the handler
// itself in that case.
boost::asio::awaitable<void> prepare(CommandCall call) {
    PrepareRequest r;
    // The || chain stops at the first failed read, so a later argument is not looked at once an
    // earlier one is bad. Only reviewId goes through read_optional_arg; the sample payload in
    // register_commands shows it as null.
    if (!commands::read_arg(call, "projectId", r.projectId) ||
        !commands::read_arg(call, "repositoryHandleId", r.repositoryHandleId) ||
        !commands::read_arg(call, "groupId", r.groupId) || !commands::read_arg(call, "defectIds", r.defectIds) ||
        !commands::read_arg(call, "repositoryFullName", r.repositoryFullName) ||
        !commands::read_optional_arg(call, "reviewId", r.reviewId))
        co_return;
    // context_of(call) and the moves out of r happen here, while the task is being built. The
    // command's own code waits for the co_await below, so r must not be used after this line.
    auto task = answer(call, prepare_defect_resolution(context_of(call), std::move(r)));
    co_await std::move(task);
}

// Takes a list of groups where find takes a single one, so the argument is groupIds and is read
// into a vector.
boost::asio::awaitable<void> status(CommandCall call) {
    std::string project, handle;
    std::vector<std::string> groups;
    if (!commands::read_arg(call, "projectId", project) || !commands::read_arg(call, "repositoryHandleId", handle) ||
        !commands::read_arg(call, "groupIds", groups))
        co_return;
    auto task = answer(call, defect_resolution_status(context_of(call), std::move(project), std::move(handle),
                                                      std::move(groups)));
    co_await std::move(task);
}

boost::asio::awaitable<void> find(CommandCall call) {
    std::string project, handle, group;
    if (!commands::read_arg(call, "projectId", project) || !commands::read_arg(call, "repositoryHandleId", handle) ||
        !commands::read_arg(call, "groupId", group))
        co_return;
    auto task = answer(call, find_defect_resolution_command(context_of(call), std::move(project), std::move(handle),
                                                            std::move(group)));
    co_await std::move(task);
}

// The files narrow the answer to the paths the caller names; they are handed on as given, without
// a check at this level.
boost::asio::awaitable<void> checkout_changes(CommandCall call) {
    std::string id;
    std::vector<std::string> files;
    if (!commands::read_arg(call, "resolutionId", id) || !commands::read_arg(call, "files", files)) co_return;
    auto task = answer(call, defect_resolution_checkout_changes(context_of(call), std::move(id), std::move(files)));
    co_await std::move(task);
}

boost::asio::awaitable<void> remove(CommandCall call) {
    std::string id;
    // The initial value is not a default for callers: discard is read with read_arg like the id,
    // and a failed read ends the handler.
    bool discard = false;
    if (!commands::read_arg(call, "resolutionId", id) || !commands::read_arg(call, "discard", discard)) co_return;
    auto task = answer(call, remove_defect_resolution_command(context_of(call), std::move(id), discard));
    co_await std::move(task);
}

boost::asio::awaitable<void> keep(CommandCall call) {
    std::string id, message;
    if (!commands::read_arg(call, "resolutionId", id) || !commands::read_arg(call, "message", message)) co_return;
    auto task = answer(call, keep_defect_resolution(context_of(call), std::move(id), std::move(message)));
    co_await std::move(task);
}

boost::asio::awaitable<void> diff(CommandCall call) {
    std::string id;
    if (!commands::read_arg(call, "resolutionId", id)) co_return;
    auto task = answer(call, diff_defect_resolution(context_of(call), std::move(id)));
    co_await std::move(task);
}

// ---- the agent's resolve commands: one `request` argument ----

template <class Request>
using ResolveBody = boost::asio::awaitable<Reply> (*)(CommandContext, std::string, Request);

// The command function is a template argument rather than a runtime one. Each pairing of Request
// and Body therefore becomes a plain function that takes just a CommandCall, the same form as the
// handwritten handlers, and can be given to add_async directly.
template <class Request, ResolveBody<Request> Body>
boost::asio::awaitable<void> resolve(CommandCall call) {
    Request request;
    if (!commands::read_arg(call, "request", request)) co_return;
    // The window comes from the call and not from the request, so the caller's payload has no say
    // in it. defect_op_command checks it before doing anything else.
    auto task = answer(call, Body(context_of(call), call.window(), std::move(request)));
    co_await std::move(task);
}

template <class Request>
using ExchangeBody = boost::asio::awaitable<Reply> (*)(CommandContext, std::string,
                                                      std::shared_ptr<tirzo_daemon::TirzoDaemons>, Request);

// Like resolve, with one more parameter: the shared daemons object looked up in the app's states.
// Holding it as a shared_ptr keeps it alive for as long as the command runs.
template <class Request, ExchangeBody<Request> Body>
boost::asio::awaitable<void> exchange(CommandCall call) {
    Request request;
    if (!commands::read_arg(call, "request", request)) co_return;
    auto task = answer(call, Body(context_of(call), call.window(), call.app().states.find<tirzo_daemon::TirzoDaemons>(),
                                  std::move(request)));
    co_await std::move(task);
}

// ---- the run store ----

boost::asio::awaitable<void> run_save(CommandCall call) {
    std::string project, handle, run;
    if (!commands::read_arg(call, "projectId", project) || !commands::read_arg(call, "repositoryHandleId", handle) ||
        !commands::read_arg(call, "run", run))
        co_return;
    // The run travels as one string, which the sample payload shows as "{}", and it is not parsed
    // here.
    auto task = answer(call, save_resolution_run_command(context_of(call), std::move(project), std::move(handle),
                                                         std::move(run)));
    co_await std::move(task);
}

boost::asio::awaitable<void> run_load(CommandCall call) {
    std::string project, handle;
    if (!commands::read_arg(call, "projectId", project) || !commands::read_arg(call, "repositoryHandleId", handle))
        co_return;
    auto task = answer(call, load_resolution_run_command(context_of(call), std::move(project), std::move(handle)));
    co_await std::move(task);
}

boost::asio::awaitable<void> run_clear(CommandCall call) {
    std::string project, handle;
    if (!commands::read_arg(call, "projectId", project) || !commands::read_arg(call, "repositoryHandleId", handle))
        co_return;
    auto task = answer(call, clear_resolution_run_command(context_of(call), std::move(project), std::move(handle)));
    co_await std::move(task);
}

constexpr std::string_view kIdExample = R"("resolutionId":"dres_0123456789abcdef0123456789abcdef")";
constexpr std::string_view kGroupExample = R"("groupId":"grp_0123456789abcdef0123456789abcdef")";
// Holds two members in one piece, so example can take it as a single entry; the comma between them
// is already inside.
constexpr std::string_view kScopeExample = R"("projectId":"project-1","repositoryHandleId":"repo_0123456789abcdef0123456789abcdef")";

// Wraps ready-made JSON members in braces and puts commas between them. For instance, kIdExample
// and "discard":false give {"resolutionId":"dres_...","discard":false}, and an empty list gives
// {}. The members are neither escaped nor checked, so each must already be valid "name":value text
// without a leading or trailing comma.
std::string example(std::initializer_list<std::string_view> members) {
    std::string out = "{";
    for (std::string_view m : members) {
        // A size of 1 means only the opening brace is there, so the first member gets no comma.
        if (out.size() > 1) out += ',';
        out += m;
    }
    return out + "}";
}

}  // namespace

// The argument names in each entry are the same strings the handler passes to read_arg or
// read_optional_arg, so a rename has to be made in both places, and in the sample payload too.
void register_commands(commands::CommandTable& table) {
    table.add_async("zorva_defect_resolution_prepare", prepare,
                    {{"projectId", "repositoryHandleId", "groupId", "defectIds", "repositoryFullName", "reviewId"},
                     example({kScopeExample, kGroupExample, R"("defectIds":["defect-1"])",
                              R"("repositoryFullName":"owner/widget","reviewId":null)"}),
                     "Prepares a worktree on its own branch for fixing a group of review defects."});
    table.add_async("zorva_defect_resolution_status", status,
                    {{"projectId", "repositoryHandleId", "groupIds"},
                     example({kScopeExample, R"("groupIds":["grp_0123456789abcdef0123456789abcdef"])"}),
                     "Tells how far the defect fixes of review groups have come."});
    table.add_async("zorva_defect_resolution_find", find,
                    {{"projectId", "repositoryHandleId", "groupId"}, example({kScopeExample, kGroupExample}),
                     "Finds the prepared defect fix of one review group."});
    table.add_async("zorva_defect_resolution_checkout_changes", checkout_changes,
                    {{"resolutionId", "files"}, example({kIdExample, R"("files":["src/main.rs"])"}),
                     "Shows the checkout's uncommitted work on a fix's files."});
    table.add_async("zorva_defect_resolution_remove", remove,
                    {{"resolutionId", "discard"}, example({kIdExample, R"("discard":false)"}),
                     "Removes a defect fix's worktree, branch and record."});
    table.add_async("zorva_defect_resolution_keep", keep,
                    {{"resolutionId", "message"}, example({kIdExample, R"("message":"Fix the defects")"}),
                     "Commits a defect fix's worktree onto its branch."});
    table.add_async("zorva_defect_resolution_diff", diff,
                    {{"resolutionId"}, example({kIdExample}), "Shows a defect fix's changes against its base."});
    table.add_async("zorva_tirzo_resolve_defect_op", resolve<DefectOpRequest, defect_op_command>,
                    {{"request"},
                     R"({"request":{"resolutionId":"dres_0123456789abcdef0123456789abcdef","operation":{"operation":"list_defects"}}})",
                     "Lists, reads, reports on or dismisses a defect for the agent resolving it."});
    // The two raw literals have no comma between them, so the compiler joins them into one member.
    // Splitting them into two would make example add a second comma after "outcome":"applied",.
    table.add_async("zorva_tirzo_resolve_applied", resolve<AppliedRequest, report_applied_fix>,
                    {{"request"},
                     example({R"("request":{"resolutionId":"dres_0123456789abcdef0123456789abcdef","outcome":"applied",)"
                              R"("commit":"0123abc","detail":"Applied the fix"})"}),
                     "Takes the agent's report that a fix was applied in the checkout."});
    // The text is built as a std::string because a literal and a string_view cannot be joined with
    // +. The temporary lives until the end of the whole add_async statement, and example returns
    // its own string, so the view into it stays valid long enough.
    table.add_async("zorva_tirzo_resolve_approve_corrected_test",
                    resolve<ApproveCorrectedTestRequest, approve_corrected_test_command>,
                    {{"request"}, example({R"("request":{)" + std::string(kIdExample) + R"(,"defectId":"defect-1"})"}),
                     "Approves the corrected test of one defect of a fix."});
    table.add_async("zorva_tirzo_resolve_exchange_read", exchange<ResolutionRequest, read_exchange_command>,
                    {{"request"}, example({R"("request":{)" + std::string(kIdExample) + "}"}),
                     "Reads the agent's operation log of a fix."});
    table.add_async("zorva_tirzo_resolve_exchange_write", exchange<ExchangeWriteRequest, write_exchange_command>,
                    {{"request"},
                     example({R"("request":{)" + std::string(kIdExample) + R"(,"content":"[]","file":"defects"})"}),
                     "Hands the agent of a fix its defects or verdicts file."});
    table.add_async("zorva_defect_resolution_run_save", run_save,
                    {{"projectId", "repositoryHandleId", "run"}, example({kScopeExample, R"("run":"{}")"}),
                     "Keeps the document of a defect-fixing run."});
    table.add_async("zorva_defect_resolution_run_load", run_load,
                    {{"projectId", "repositoryHandleId"}, example({kScopeExample}),
                     "Gives back the kept document of a defect-fixing run."});
    table.add_async("zorva_defect_resolution_run_clear", run_clear,
                    {{"projectId", "repositoryHandleId"}, example({kScopeExample}),
                     "Forgets the kept document of a defect-fixing run."});
}

}  // namespace zorva::defect_resolution
