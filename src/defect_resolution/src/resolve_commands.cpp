/*
 * Runs the commands an agent window sends about a resolution, each as a coroutine that ends in
 * JSON text or an error identifier. A command checks the window first and loads the record its
 * request names before it acts. Reporting an applied fix proves the commit, makes sure the record
 * has not changed meanwhile, removes the worktree and posts the fixed results. The two exchange
 * commands share exchange_step and differ only in the work they hand it. Git and exchange file
 * work goes through run_plain_step, in closures that own what they use.
 */
#include "zorva/defect_resolution/resolve_commands.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <variant>

#include "zorva/control_plane/client.hpp"
#include "zorva/defect_resolution/applied.hpp"
#include "zorva/defect_resolution/exchange.hpp"
#include "zorva/defect_resolution/guard.hpp"
#include "zorva/defect_resolution/reports.hpp"
#include "zorva/defect_resolution/status.hpp"
#include "zorva/git/command.hpp"

namespace zorva::defect_resolution {
namespace asio = boost::asio;
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

Reply fail_with(std::string_view identifier) { return base::fail(std::string(identifier)); }

constexpr std::string_view kEmptyObject = "{}";

// The report as the agent's operation, so it is read by the same rules as one.
json::Value report_operation(const AppliedRequest& request) {
    json::Value::Object members{{"operation", json::Value(std::string("report_applied"))},
                                {"outcome", json::Value(request.outcome)},
                                {"detail", json::Value(request.detail)}};
    if (request.commit) members.push_back({"commit", json::Value(*request.commit)});
    return json::Value(std::move(members));
}

// What the second git step brings back. Without a fix no results are posted; leftOut goes into the
// reply either way.
struct FixProbe {
    std::optional<FixCommit> fix;
    std::set<LeftOutKind> leftOut;
};

// What the control plane recorded of each posted result, in order; a post that fails in any
// way adds nothing and the next one is made all the same.
asio::awaitable<std::vector<RecordedDefectResult>> post_fix_results(CommandContext& context,
                                                                    const std::vector<json::Value>& results,
                                                                    std::string_view device_ref) {
    std::vector<RecordedDefectResult> recorded;
    if (!context.plane.session || !context.plane.http) co_return recorded;
    auto asking = context.plane.session();
    auto session = co_await std::move(asking);
    // Results go out only under a session of the device the caller names. With no session, or one
    // for another device, the list stays empty and the command still replies.
    if (!session || session->device_id != device_ref) co_return recorded;
    // The token is passed as a view into session, so session must stay alive until the last post
    // is done.
    const control_plane::PostCredentials credentials{session->control_plane_url, session->access_token.view(),
                                                     session->company_id};
    for (const json::Value& body : results) {
        auto posting = control_plane::post_control_plane_json(context.runtime, context.plane.http, credentials, body,
                                                              control_plane::DefectRoute::Result);
        auto answer = co_await std::move(posting);
        if (!answer) continue;
        // The answer's bytes are wiped when `answer` goes; its parse lives only in this pass.
        auto reply = json::parse(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
        if (!reply) continue;
        auto texts = parse_recorded_result(DefectRoute::result, *reply);
        if (!texts) continue;
        recorded.push_back(RecordedDefectResult{std::move(texts->defectId), std::move(texts->status),
                                                is_green_fixed_result(DefectRoute::result, body, *reply)});
    }
    co_return recorded;
}

// The window check, the record the request names and its exchange base; then BODY (home,
// resolution id) on the blocking pool.
using ExchangeWork = std::function<Reply(const fs::path&, const std::string&)>;
// context and window are references held across suspensions, so a caller must keep both alive
// until it has awaited the result. The commands below do so by owning them as parameters.
asio::awaitable<Reply> exchange_step(CommandContext& context, const std::string& window,
                                     std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons, std::string resolution_id,
                                     std::function<StepResult<ExchangeWork>()> prepare) {
    if (auto allowed = require_agent_window(window); !allowed) co_return fail_with(allowed.error());
    auto looking = load_resolution_for_request(context.runtime, context.source, resolution_id);
    auto found = co_await std::move(looking);
    if (!found) co_return fail_with(found.error());
    auto basing = resolution_exchange_base(context.runtime, context.source, std::move(daemons), found->record);
    auto home = co_await std::move(basing);
    if (!home) co_return fail_with(home.error());
    // prepare runs after both lookups and before the blocking step, so a bad choice in the request
    // is reported only once the record and its base are found.
    auto work = prepare();
    if (!work) co_return fail_with(work.error());
    auto running = run_plain_step<std::string>(
        context.runtime, StepKind::exchange,
        [home = std::move(*home), id = std::move(resolution_id), work = std::move(*work)]() -> Reply {
            return work(home, id);
        });
    co_return co_await std::move(running);
}

}  // namespace

// Up to the removal, a failure ends the command. From there on a refused removal or a failed post
// only shapes the reply, since part of the work may already be done.
asio::awaitable<Reply> report_applied_fix(CommandContext context, std::string window, AppliedRequest request) {
    if (auto allowed = require_agent_window(window); !allowed) co_return fail_with(allowed.error());
    const std::optional<AppliedOperation> op = parse_report_applied_op(report_operation(request));
    if (!op) co_return fail_with(kExchangeRequestInvalid);
    auto looking = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto first = co_await std::move(looking);
    if (!first) co_return fail_with(first.error());

    // One deadline serves both git steps, so time spent checking the commit is not available to
    // the probe. Each step opens its own scope on it.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    std::optional<AppliedCommit> proved;
    // Only an applied outcome has a commit to prove; for the others proved stays empty and the
    // reply's commit fields are not set. Dereferencing op->commit relies on
    // parse_report_applied_op refusing an applied report without one.
    if (op->outcome == AppliedOutcome::applied) {
        auto checking = run_plain_step<AppliedCheck>(
            context.runtime, StepKind::git,
            [record = first->record, commit = *op->commit, deadline]() -> StepResult<AppliedCheck> {
                git::GitDeadlineScope scope(deadline);
                auto checked = check_applied_commit(record, commit);
                if (!checked) return base::fail(std::string(kResolutionUnavailable));
                return std::move(*checked);
            });
        auto checked = co_await std::move(checking);
        if (!checked) co_return fail_with(checked.error());
        // A commit that fails the check is an answer for the agent, so it goes back as a normal
        // reply and not as a command error.
        if (auto* refusal = std::get_if<AgentRefusal>(&*checked)) co_return write_applied_reply(*refusal);
        proved = std::get<AppliedCommit>(std::move(*checked));
    }

    // The checks ran without the lock: a record changed meanwhile is not acted on.
    auto relooking = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto second = co_await std::move(relooking);
    if (!second) co_return fail_with(second.error());
    // The whole record is compared, so a difference in a field unrelated to this fix also ends the
    // command, before the worktree is removed.
    if (second->record != first->record) co_return fail_with(kResolutionChanged);
    const DefectResolutionRecordV1& record = first->record;

    auto probing = run_plain_step<FixProbe>(
        context.runtime, StepKind::git,
        [record, outcome = op->outcome, commit = proved ? std::optional(proved->commit) : std::nullopt,
         deadline]() -> StepResult<FixProbe> {
            git::GitDeadlineScope scope(deadline);
            FixProbe probe{applied_fix_commit(record, outcome, commit), {}};
            auto kinds = current_left_out(record);
            // If the current kinds can't be read, those stored in the record stand in, so that
            // failure doesn't end the command.
            probe.leftOut = kinds ? std::move(*kinds) : record.leftOut;
            return probe;
        });
    auto probe = co_await std::move(probing);
    if (!probe) co_return fail_with(probe.error());

    AppliedReply reply;
    reply.groupId = record.groupId;
    reply.outcome = op->outcome;
    if (proved) {
        reply.commit = proved->commit;
        reply.shortCommit = proved->shortCommit;
        reply.branch = proved->branch;
    }
    reply.detail = request.detail;
    reply.leftOut = std::move(probe->leftOut);
    // A blocked report leaves the worktree in place and sets neither removeRefusal nor
    // worktreeRemoved.
    if (op->outcome != AppliedOutcome::blocked) {
        // Only a proved commit throws the worktree's leftovers and the unmerged branch away.
        auto removing = remove_resolution(context, request.resolutionId, op->outcome == AppliedOutcome::applied);
        auto removed = co_await std::move(removing);
        // The removal has three endings: an error and a refusal both become removeRefusal, and
        // only an empty optional means the worktree is gone. None of them stops the posting below.
        if (!removed) reply.removeRefusal = std::move(removed.error());
        else if (*removed) reply.removeRefusal = std::move(**removed);
        else reply.worktreeRemoved = true;
    }
    if (probe->fix) {
        if (auto results = fixed_defect_results(record, *probe->fix)) {
            auto posting = post_fix_results(context, *results, first->deviceRef);
            reply.results = co_await std::move(posting);
        }
    }
    co_return write_applied_reply(reply);
}

// Saves the person's approval of a corrected test for one defect. The defect must be one the
// record names; otherwise the command ends before anything is saved.
asio::awaitable<Reply> approve_corrected_test_command(CommandContext context, std::string window,
                                                      ApproveCorrectedTestRequest request) {
    if (auto allowed = require_agent_window(window); !allowed) co_return fail_with(allowed.error());
    auto looking = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto found = co_await std::move(looking);
    if (!found) co_return fail_with(found.error());
    const std::vector<std::string>& ids = found->record.defectIds;
    if (std::find(ids.begin(), ids.end(), request.defectId) == ids.end()) co_return fail_with(kInvalidRequest);
    auto saving = save_defect_resolution_change(context.runtime, context.source, std::move(request.resolutionId),
                                                approve_corrected_test(std::move(request.defectId)),
                                                SaveStamp::as_stored);
    auto saved = co_await std::move(saving);
    if (!saved) co_return fail_with(saved.error());
    co_return std::string(kEmptyObject);
}

asio::awaitable<Reply> read_exchange_command(CommandContext context, std::string window,
                                             std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                             ResolutionRequest request) {
    auto step = exchange_step(context, window, std::move(daemons), std::move(request.resolutionId),
                              []() -> StepResult<ExchangeWork> {
                                  // The read happens when exchange_step runs this work, not here.
                                  // A failed read leaves through TRY and becomes the command's
                                  // error.
                                  return ExchangeWork([](const fs::path& home, const std::string& id) -> Reply {
                                      std::string ops = TRY(read_exchange_ops(home, id));
                                      return write_exchange_ops_reply(ops);
                                  });
                              });
    co_return co_await std::move(step);
}

// An absent file name means defects. "verdicts" and "defects" pick their own file, and another
// name, such as "notes", gives kExchangeRequestInvalid.
asio::awaitable<Reply> write_exchange_command(CommandContext context, std::string window,
                                              std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                              ExchangeWriteRequest request) {
    // The target is chosen after the lookups, before any file is touched.
    auto choose = [file = std::move(request.file),
                   content = std::move(request.content)]() mutable -> StepResult<ExchangeWork> {
        const bool verdicts = file == "verdicts";
        if (file && !verdicts && *file != "defects") return base::fail(std::string(kExchangeRequestInvalid));
        // ExchangeWork is a std::function, so what this closure captures must be copyable; a
        // move-only capture would not compile.
        return ExchangeWork([content = std::move(content), verdicts](const fs::path& home, const std::string& id) -> Reply {
            TRY(verdicts ? write_exchange_verdicts(home, id, content) : write_exchange_defects(home, id, content));
            return std::string(kEmptyObject);
        });
    };
    auto step = exchange_step(context, window, std::move(daemons), std::move(request.resolutionId), std::move(choose));
    co_return co_await std::move(step);
}

}  // namespace zorva::defect_resolution
