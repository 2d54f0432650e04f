#include "zorva/defect_resolution/resolve_commands.hpp"

#include <algorithm>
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
    if (!session || session->device_id != device_ref) co_return recorded;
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

// The window check, then the record the request names; its exchange base for the file commands.
asio::awaitable<StepResult<fs::path>> exchange_home(CommandContext& context, const std::string& window,
                                                    std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                                    std::string resolution_id) {
    using Out = StepResult<fs::path>;
    if (auto allowed = require_agent_window(window); !allowed) co_return Out(base::fail(std::move(allowed.error())));
    auto looking = load_resolution_for_request(context.runtime, context.source, std::move(resolution_id));
    auto found = co_await std::move(looking);
    if (!found) co_return Out(base::fail(std::move(found.error())));
    auto basing = resolution_exchange_base(context.runtime, context.source, std::move(daemons), found->record);
    co_return co_await std::move(basing);
}

}  // namespace

asio::awaitable<Reply> report_applied_fix(CommandContext context, std::string window, AppliedRequest request) {
    if (auto allowed = require_agent_window(window); !allowed) co_return fail_with(allowed.error());
    const std::optional<AppliedOperation> op = parse_report_applied_op(report_operation(request));
    if (!op) co_return fail_with(kExchangeRequestInvalid);
    auto looking = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto first = co_await std::move(looking);
    if (!first) co_return fail_with(first.error());

    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    std::optional<AppliedCommit> proved;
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
        if (auto* refusal = std::get_if<AgentRefusal>(&*checked)) co_return write_applied_reply(*refusal);
        proved = std::get<AppliedCommit>(std::move(*checked));
    }

    // The checks ran without the lock: a record changed meanwhile is not acted on.
    auto relooking = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto second = co_await std::move(relooking);
    if (!second) co_return fail_with(second.error());
    if (second->record != first->record) co_return fail_with(kResolutionChanged);
    const DefectResolutionRecordV1& record = first->record;

    auto probing = run_plain_step<FixProbe>(
        context.runtime, StepKind::git,
        [record, outcome = op->outcome, commit = proved ? std::optional(proved->commit) : std::nullopt,
         deadline]() -> StepResult<FixProbe> {
            git::GitDeadlineScope scope(deadline);
            FixProbe probe{applied_fix_commit(record, outcome, commit), {}};
            auto kinds = current_left_out(record);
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
    if (op->outcome != AppliedOutcome::blocked) {
        // Only a proved commit throws the worktree's leftovers and the unmerged branch away.
        auto removing = remove_resolution(context, request.resolutionId, op->outcome == AppliedOutcome::applied);
        auto removed = co_await std::move(removing);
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

asio::awaitable<Reply> approve_corrected_test_command(CommandContext context, std::string window,
                                                      ApproveCorrectedTestRequest request) {
    if (auto allowed = require_agent_window(window); !allowed) co_return fail_with(allowed.error());
    auto looking = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto found = co_await std::move(looking);
    if (!found) co_return fail_with(found.error());
    const std::vector<std::string>& ids = found->record.defectIds;
    if (std::find(ids.begin(), ids.end(), request.defectId) == ids.end()) co_return fail_with(kInvalidRequest);
    auto saving = save_defect_resolution_change(context.runtime, context.source, std::move(request.resolutionId),
                                                approve_corrected_test(std::move(request.defectId)));
    auto saved = co_await std::move(saving);
    if (!saved) co_return fail_with(saved.error());
    co_return std::string(kEmptyObject);
}

asio::awaitable<Reply> read_exchange_command(CommandContext context, std::string window,
                                             std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                             ResolutionRequest request) {
    const std::string id = request.resolutionId;
    auto basing = exchange_home(context, window, std::move(daemons), std::move(request.resolutionId));
    auto home = co_await std::move(basing);
    if (!home) co_return fail_with(home.error());
    auto reading = run_plain_step<std::string>(context.runtime, StepKind::exchange,
                                               [home = std::move(*home), id]() -> Reply {
                                                   std::string ops = TRY(read_exchange_ops(home, id));
                                                   return write_exchange_ops_reply(ops);
                                               });
    co_return co_await std::move(reading);
}

asio::awaitable<Reply> write_exchange_command(CommandContext context, std::string window,
                                              std::shared_ptr<tirzo_daemon::TirzoDaemons> daemons,
                                              ExchangeWriteRequest request) {
    const std::string id = request.resolutionId;
    auto basing = exchange_home(context, window, std::move(daemons), std::move(request.resolutionId));
    auto home = co_await std::move(basing);
    if (!home) co_return fail_with(home.error());
    const bool verdicts = request.file == "verdicts";
    if (request.file && !verdicts && *request.file != "defects") co_return fail_with(kExchangeRequestInvalid);
    auto writing = run_plain_step<std::string>(
        context.runtime, StepKind::exchange,
        [home = std::move(*home), id, content = std::move(request.content), verdicts]() -> Reply {
            TRY(verdicts ? write_exchange_verdicts(home, id, content) : write_exchange_defects(home, id, content));
            return std::string(kEmptyObject);
        });
    co_return co_await std::move(writing);
}

}  // namespace zorva::defect_resolution
