/*
 * Carries out one defect operation for an agent, from window check to written reply. The stored
 * record, the worktree's HEAD and the state of the checkout decide whether the operation is well
 * formed and allowed; only then is the signed-in session asked for. A result report is judged
 * against the defect's tests before it goes to the control plane. The record is compared with its
 * first reading before the send and again after it, and the test digests are saved in that second
 * step. Errors end the command, while refusals are ordinary replies the agent can read.
 */
#include "zorva/defect_resolution/defect_op.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "zorva/base/text.hpp"
#include "zorva/control_plane/client.hpp"
#include "zorva/defect_resolution/guard.hpp"
#include "zorva/defect_resolution/manifest.hpp"
#include "zorva/defect_resolution/probes.hpp"
#include "zorva/defect_resolution/reports.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/git/command.hpp"
#include "zorva/tirzo_lanes/requests.hpp"
#include "zorva/tirzo_lanes/resolve.hpp"

namespace zorva::defect_resolution {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

const std::string kTestsUnreadableText =
    "Vorlan couldn't read this defect's tests to check your report against them. Report it again in a moment.";
const std::string kAnswerTooLargeText =
    "This defect's details are too large to read here. Use list_defects and its guidance instead.";

// For failures of the command itself: the identifier becomes the error of the Reply, which the
// command layer turns into a rejection.
Reply fail_with(std::string_view identifier) { return base::fail(std::string(identifier)); }

// For answers the agent should act on: the refusal is written into a successful Reply, with no
// recorded result beside it.
Reply refused(AgentRefusal refusal) { return write_defect_op_reply(DefectOpReply{std::move(refusal), std::nullopt}); }

control_plane::DefectRoute plane_route(DefectRoute route) {
    switch (route) {
        case DefectRoute::list: return control_plane::DefectRoute::List;
        case DefectRoute::get: return control_plane::DefectRoute::Get;
        case DefectRoute::result: return control_plane::DefectRoute::Result;
        case DefectRoute::dismiss: return control_plane::DefectRoute::Dismiss;
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so
    // compilers can warn when a new route is added without a case.
    return control_plane::DefectRoute::List;
}

// The worktree on its branch and its HEAD, trimmed.
struct WorktreeHead {
    fs::path worktree;
    std::string head;
};

// Fails with the same identifier whether the worktree is gone, is off its branch or has no
// readable HEAD. It does git work, so callers run it in a git step under a deadline scope.
StepResult<WorktreeHead> worktree_head(const DefectResolutionRecordV1& record) {
    auto worktree = resolution_worktree_on_branch(record);
    if (!worktree) return base::fail(std::string(tirzo_lanes::kWorktreeUnavailable));
    auto head = worktree_head_commit(*worktree);
    if (!head) return base::fail(std::string(tirzo_lanes::kWorktreeUnavailable));
    return WorktreeHead{std::move(*worktree), std::string(base::trim_white_space(*head))};
}

// The session's parts the control-plane calls use.
struct Session {
    std::shared_ptr<net::HttpClient> http;
    local_execution::SessionView view;
    [[nodiscard]] control_plane::PostCredentials credentials() const {
        return {view.control_plane_url, view.access_token.view(), view.company_id};
    }
};

// A control plane's answer: its 2xx body read as JSON (none when it is not JSON), or its
// refusal; a failed call is an error.
struct PlaneAnswer {
    std::optional<json::Value> body;
    std::optional<AgentRefusal> refusal;
};

// Gives none when the call failed in any way other than a refusal. A refusal comes back as a
// PlaneAnswer with no body, so callers that need data must test body and not just the outer
// optional.
asio::awaitable<std::optional<PlaneAnswer>> post(CommandContext& context, const Session& session,
                                                 const json::Value& body, DefectRoute route) {
    // The awaitable keeps references: both live in this frame until it is done.
    const control_plane::PostCredentials credentials = session.credentials();
    auto sending =
        control_plane::post_control_plane_json(context.runtime, session.http, credentials, body, plane_route(route));
    auto sent = co_await std::move(sending);
    if (!sent) {
        if (sent.error().kind != control_plane::ControlPlanePostError::Kind::Refused) co_return std::nullopt;
        co_return PlaneAnswer{std::nullopt, AgentRefusal{sent.error().code, sent.error().message}};
    }
    // Borrows the bytes held by sent, which stays in this frame until the parse is done.
    std::string_view text(reinterpret_cast<const char*>(sent->data()), sent->size());
    auto parsed = json::parse(text);
    co_return PlaneAnswer{parsed ? std::optional<json::Value>(std::move(*parsed)) : std::nullopt, std::nullopt};
}

// What the judgement of a result report lets through: a refusal for the agent, or a pass
// with the digests to record once the control plane acknowledges it.
using Verdict = std::variant<RedCheckPass, AgentRefusal>;

// Fetches the defect's tests from the control plane and judges the agent's report against them in
// a git step. An error means the check could not be carried out; a refusal inside the Verdict
// means the report was turned down or the tests could not be read.
asio::awaitable<StepResult<Verdict>> verify_report(CommandContext& context, const Session& session,
                                                   const DefectResolutionRecordV1& record, fs::path worktree,
                                                   const json::Value& sent, git::SharedGitDeadline deadline) {
    // Both fields are dereferenced without a test, so sent must be a body that
    // parse_defect_result_op accepted for the result route. The one caller passes exactly that.
    const std::string defect_id = *string_member(sent, "defectId");
    const ResultToken result = *parse_result_token(string_member(sent, "result"));
    const json::Value ask(json::Value::Object{{"defectId", json::Value(defect_id)}});
    auto fetching = post(context, session, ask, DefectRoute::get);
    auto fetched = co_await std::move(fetching);
    // A failed call, a refused one and a body that is not JSON all end up here, as a refusal that
    // asks the agent to report again.
    if (!fetched || !fetched->body) co_return Verdict{AgentRefusal{std::string(kTestsUnreadableCode), kTestsUnreadableText}};
    DefectTests tests = parse_defect_tests(*fetched->body);
    // With no tests to hold the report against it passes at once, without a git step.
    if (tests.empty()) co_return Verdict{RedCheckPass{}};
    auto judging = run_plain_step<RedCheckOutcome>(
        context.runtime, StepKind::git,
        [record, worktree = std::move(worktree), tests = std::move(tests), defect_id, result,
         deadline = std::move(deadline)]() -> StepResult<RedCheckOutcome> {
            git::GitDeadlineScope scope(deadline);
            return judge_result_report(record, worktree, tests, defect_id, result);
        });
    auto judged = co_await std::move(judging);
    if (!judged) co_return base::fail(std::move(judged.error()));
    if (auto* refusal = std::get_if<AgentRefusal>(&*judged)) co_return Verdict{std::move(*refusal)};
    co_return Verdict{std::get<RedCheckPass>(std::move(*judged))};
}

// The record as stored now, required to be the one read first: under the broker mutex
// alone, then, when RED_TESTS is given, saved with them in the same hold of the lock.
asio::awaitable<StepResult<bool>> unchanged_then_save(CommandContext& context, DefectResolutionRecordV1 first,
                                                      std::optional<RecordChange> red_tests) {
    auto step = run_broker_step<bool>(
        context.runtime, context.source,
        [first, red_tests = std::move(red_tests)](broker::BrokerStateGuard& state) -> StepResult<bool> {
            DefectResolutionRecordV1 now = TRY(load_defect_resolution_in_context(*state, first.resolutionId));
            // The comparison is of the record as a whole, not of a version number, so a difference
            // in any compared field stops the command here, before anything is saved.
            if (now != first) return base::fail(std::string(kResolutionChanged));
            // Without a change to save this is a pure check. The bool only tells whether a save
            // took place; the callers look just at success or failure.
            if (!red_tests) return false;
            TRY(save_defect_resolution_step(*state, first.resolutionId, *red_tests, SaveStamp::as_stored));
            return true;
        },
        LockMark::raw);
    co_return co_await std::move(step);
}

// The control plane's answer as the agent gets it; none when it cannot be brought within
// the budget.
std::optional<json::Value> shaped_answer(json::Value body, const DefectResolutionRecordV1& record, DefectRoute route) {
    if (route == DefectRoute::list || route == DefectRoute::get)
        return parse_defect_manifest(std::move(body), record, route == DefectRoute::get);
    if (json_text_length(body) <= kAnswerBudget) return body;
    return std::nullopt;
}

}  // namespace

asio::awaitable<Reply> defect_op_command(CommandContext context, std::string window, DefectOpRequest request) {
    if (auto allowed = require_agent_window(window); !allowed) co_return fail_with(allowed.error());
    auto loading = load_resolution_for_request(context.runtime, context.source, request.resolutionId);
    auto found = co_await std::move(loading);
    if (!found) co_return fail_with(found.error());
    const DefectResolutionRecordV1& record = found->record;

    // One deadline for every git run and walk of the command, as the other commands hold.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    // The lambda holds its own copy of the record, and shares the deadline with the later git
    // steps of this command.
    auto heading = run_plain_step<WorktreeHead>(context.runtime, StepKind::git, [record, deadline] {
        git::GitDeadlineScope scope(deadline);
        return worktree_head(record);
    });
    auto head = co_await std::move(heading);
    if (!head) co_return fail_with(head.error());

    bool checkout_changes = false;
    if (read_uncommitted_flag(request.operation)) {
        auto probing = run_plain_step<bool>(context.runtime, StepKind::git, [root = fs::path(record.repositoryRoot), deadline] {
            git::GitDeadlineScope scope(deadline);
            return StepResult<bool>(has_tracked_changes(root));
        });
        auto probed = co_await std::move(probing);
        // A probe that fails leaves the flag false, the same as a checkout without tracked
        // changes, and does not end the command.
        checkout_changes = probed && *probed;
    }

    // Decides between three outcomes: a malformed operation fails the command, a refused one is
    // answered to the agent, and an accepted one yields the route and the body to send. This comes
    // before the session is needed, so the first two are answered the same way with nobody signed
    // in.
    ParsedDefectOperation parsed = parse_defect_result_op(record, request.operation, head->head, checkout_changes);
    if (std::holds_alternative<InvalidOperation>(parsed)) co_return fail_with(tirzo_lanes::kRequestInvalid);
    if (auto* refusal = std::get_if<AgentRefusal>(&parsed)) co_return refused(std::move(*refusal));
    const DefectOperation operation = std::get<DefectOperation>(std::move(parsed));

    // Both are empty when no sign-in runtime was registered, because the plane was then left
    // default-constructed.
    if (!context.plane.session || !context.plane.http) co_return fail_with(kResolutionUnavailable);
    auto asking = context.plane.session();
    auto view = co_await std::move(asking);
    if (!view) co_return fail_with(kResolutionUnavailable);
    // The record belongs to the device it was found under, so a session of another device may not
    // act on it.
    if (view->device_id != found->deviceRef) co_return fail_with(kContextUnavailable);
    const Session session{context.plane.http, std::move(*view)};

    // Stays empty for every route but result, which keeps the save step below from writing
    // anything for the others.
    std::optional<DigestMap> red_tests;
    if (operation.route == DefectRoute::result) {
        auto verifying = verify_report(context, session, record, head->worktree, operation.body, deadline);
        auto verdict = co_await std::move(verifying);
        if (!verdict) co_return fail_with(verdict.error());
        if (auto* refusal = std::get_if<AgentRefusal>(&*verdict)) co_return refused(std::move(*refusal));
        red_tests = std::get<RedCheckPass>(std::move(*verdict)).record;
    }

    // Nothing is sent for a record that changed while the report was judged.
    auto checking = unchanged_then_save(context, record, std::nullopt);
    if (auto checked = co_await std::move(checking); !checked) co_return fail_with(checked.error());

    auto sending = post(context, session, operation.body, operation.route);
    auto answered = co_await std::move(sending);
    if (!answered) co_return fail_with(kResolutionUnavailable);

    std::optional<RecordChange> save;
    // The digests are kept only when the control plane answered a result in one of its two known
    // forms, recorded or unrecorded. A refusal has no body, so it saves nothing.
    if (red_tests && answered->body &&
        (parse_recorded_result(operation.route, *answered->body) ||
         parse_unrecorded_result(operation.route, *answered->body)))
        save = record_red_tests(*string_member(operation.body, "defectId"), std::move(*red_tests));
    // Runs even with nothing to save, since the record may have changed while the request was
    // under way. Its failure takes precedence over a refusal from the control plane, which is
    // looked at afterwards.
    auto saving = unchanged_then_save(context, record, std::move(save));
    if (auto saved = co_await std::move(saving); !saved) co_return fail_with(saved.error());

    if (answered->refusal) co_return refused(std::move(*answered->refusal));
    if (!answered->body) co_return fail_with(kResolutionUnavailable);
    const json::Value& body = *answered->body;
    // Starts out as the too-large refusal, which a shaped answer replaces if there is one. The
    // recorded result is set apart from that, so the agent still learns that its report was
    // recorded when the answer itself does not fit.
    DefectOpReply reply{AgentRefusal{std::string(kAnswerTooLargeCode), kAnswerTooLargeText}, std::nullopt};
    if (auto texts = parse_recorded_result(operation.route, body))
        reply.recorded = RecordedDefectResult{texts->defectId, texts->status,
                                              is_green_fixed_result(operation.route, operation.body, body)};
    if (auto answer = shaped_answer(body, record, operation.route)) reply.answer = std::move(*answer);
    co_return write_defect_op_reply(reply);
}

}  // namespace zorva::defect_resolution
