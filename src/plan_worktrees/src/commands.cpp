/*
 * Registers the plan worktree commands and runs them, mostly as coroutines that split their work
 * by what it waits for. Records are read or changed in a step on the broker lane, and slow git
 * runs or the file manager go to the pool for bodies that wait on children. Worker bodies return
 * values, and the coroutine turns them into a reply or a rejection. Preflight yields the digest
 * that remove and integrate take back with a confirm flag. Archive is the exception, registered as
 * a single body that gets the broker state.
 */
#include "zorva/plan_worktrees/commands.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "zorva/base/runtime.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/git/command.hpp"
#include "zorva/plan_worktrees/integration.hpp"
#include "zorva/plan_worktrees/preflight.hpp"
#include "zorva/plan_worktrees/removal.hpp"
#include "zorva/plan_worktrees/status_command.hpp"

namespace zorva::plan_worktrees {

// Ties the two words accepted on the wire to the action values. The parameter has no name because
// its type alone matters: it selects this overload for the enum.
constexpr auto json_words(PlanWorktreePreflightAction) {
    return base::json::words<PlanWorktreePreflightAction>(
        {{"integrate", PlanWorktreePreflightAction::integrate}, {"remove", PlanWorktreePreflightAction::remove}});
}

namespace {

using commands::CommandCall;

// Works in two hops: the lane body reads a subject out of the broker state, and the pool body
// works from that subject without touching the state again. Arguments are copied into the closures
// because the bodies run while this coroutine is suspended.
boost::asio::awaitable<void> preflight(CommandCall call) {
    std::string plan_id, plan_worktree_id;
    PlanWorktreePreflightAction action{};
    // Stays optional all the way to the preflight, so a call that names no branch is told apart
    // from one that names an empty branch.
    std::optional<std::string> target;
    if (!commands::read_arg(call, "planId", plan_id) || !commands::read_arg(call, "planWorktreeId", plan_worktree_id) ||
        !commands::read_arg(call, "action", action) || !commands::read_optional_arg(call, "targetBranch", target))
        co_return;
    broker::BrokerStateSource source = broker::broker_state_source(call);
    // One deadline for every git run of the command, on whichever thread it runs.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto read = [source, plan_id, plan_worktree_id,
                 deadline]() -> base::Result<PlanWorktreePreflightSubject, std::string> {
        // The state is fetched inside the body, when the lane gets to it, and the local shared
        // handle keeps it alive until the subject has been read.
        broker::SharedBrokerState state = source();
        if (!state) throw std::runtime_error("broker state not registered");
        git::GitDeadlineScope scope(deadline);
        return read_preflight_subject(*state, plan_id, plan_worktree_id);
    };
    // Every awaited task is a named local: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto read_task = call.runtime().run_blocking_lane(std::move(read));
    auto subject = co_await std::move(read_task);
    // Two layers of result are opened in turn. The outer one says whether the lane produced a
    // value at all and maps to the general unavailable text; the inner one carries the read's own
    // error, which is passed on as it is.
    if (!subject) co_return call.reject(base::CommandRejection{std::string(broker::kBrokerCommandUnavailable)});
    if (!*subject) co_return call.reject(base::CommandRejection{std::move(subject->error())});
    // The git work runs with the broker lock released.
    auto probe = [subject = std::move(**subject), action, target, deadline] {
        // A scope lasts only as long as the body that opens it, so this body opens its own over
        // the same shared deadline instead of starting a fresh one.
        git::GitDeadlineScope scope(deadline);
        return preflight_to_json(preflight_plan_worktree_action(subject, action, target));
    };
    auto probe_task = call.runtime().run_waiting(base::Waits::children, std::move(probe));
    auto reply = co_await std::move(probe_task);
    if (!reply) co_return call.reject(base::CommandRejection{std::string(broker::kBrokerCommandUnavailable)});
    call.reply(std::move(*reply));
}

// Checks only that the five arguments can be read, then leaves confirmation, digest and git work
// to integrate_plan_worktree. It passes on the state source instead of a state, so no broker state
// is held here while the integration runs.
boost::asio::awaitable<void> integrate(CommandCall call) {
    IntegrateRequest request;
    if (!commands::read_arg(call, "planId", request.planId) ||
        !commands::read_arg(call, "planWorktreeId", request.planWorktreeId) ||
        !commands::read_arg(call, "targetBranch", request.targetBranch) ||
        !commands::read_arg(call, "preflightDigest", request.preflightDigest) ||
        !commands::read_arg(call, "confirm", request.confirm))
        co_return;
    auto task = integrate_plan_worktree(call.runtime(), broker::broker_state_source(call), std::move(request));
    auto reply = co_await std::move(task);
    if (reply) call.reply(std::move(*reply));
    else call.reject(reply.error());
}

// Status and reveal: the records are read on the broker lane under the lock; the folder's
// git reads and the opener run on the pool of bodies that wait on children, so a stalled git
// or an opener that stays in the foreground holds neither the lane nor the general pool.
boost::asio::awaitable<void> status(CommandCall call) {
    std::string plan_id;
    if (!commands::read_arg(call, "planId", plan_id)) co_return;
    // Made before the first hop and captured by both bodies, so locating the worktree and reading
    // its git state draw on one allowance.
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    auto locate = [plan_id, deadline](broker::BrokerStateMutex& state) {
        git::GitDeadlineScope scope(deadline);
        return locate_plan_worktree_status(state, plan_id);
    };
    auto located_task = broker::run_blocking_step(call, std::move(locate));
    auto located = co_await std::move(located_task);
    // An empty step result ends the command with no answer sent from here, whereas an empty result
    // from run_waiting below is rejected explicitly. The same split holds in reveal and remove.
    if (!located) co_return;
    // The closure is mutable because its captured subject is moved out when it runs, which makes
    // it good for a single call.
    auto read = [subject = std::move(*located), deadline]() mutable {
        git::GitDeadlineScope scope(deadline);
        return status_reply(std::move(subject)).json;
    };
    auto read_task = call.runtime().run_waiting(base::Waits::children, std::move(read));
    auto reply = co_await std::move(read_task);
    if (!reply) co_return call.reject(base::CommandRejection{std::string(broker::kBrokerCommandUnavailable)});
    call.reply(std::move(*reply));
}

boost::asio::awaitable<void> reveal(CommandCall call) {
    std::string plan_id;
    if (!commands::read_arg(call, "planId", plan_id)) co_return;
    auto locate = [plan_id](broker::BrokerStateMutex& state) { return locate_plan_worktree_folder(state, plan_id); };
    auto located_task = broker::run_blocking_step(call, std::move(locate));
    auto located = co_await std::move(located_task);
    if (!located) co_return;
    auto open = [target = std::move(*located)]() mutable {
        // The opener is built inside the pool body and lent to reveal_reply by reference, so it
        // lives exactly as long as that call needs it.
        std::unique_ptr<platform::Opener> opener = platform::make_xdg_opener();
        return reveal_reply(std::move(target), *opener).json;
    };
    auto open_task = call.runtime().run_waiting(base::Waits::children, std::move(open));
    auto reply = co_await std::move(open_task);
    if (!reply) co_return call.reject(base::CommandRejection{std::string(broker::kBrokerCommandUnavailable)});
    call.reply(std::move(*reply));
}

// Removal as status is built: its records steps on the broker lane under the lock, its
// git (the digest's counts, and the removal itself, minutes long on a large checkout) on
// the general pool, so a removal holds neither the lock nor the lane.
boost::asio::awaitable<void> remove(CommandCall call) {
    std::string plan_id, plan_worktree_id, digest;
    bool confirm = false;
    if (!commands::read_arg(call, "planId", plan_id) || !commands::read_arg(call, "planWorktreeId", plan_worktree_id) ||
        !commands::read_arg(call, "preflightDigest", digest) || !commands::read_arg(call, "confirm", confirm))
        co_return;
    // Capturing the call by reference is sound because it is a coroutine parameter: it lives in
    // the coroutine frame, across each suspension, until the command ends.
    auto unavailable = [&call] { call.reject(base::CommandRejection{std::string(broker::kBrokerCommandUnavailable)}); };
    const git::SharedGitDeadline deadline = git::new_command_git_deadline();
    // The confirm flag goes in with the first step, so the located value can already be a final
    // result before any git runs.
    auto locate = [plan_id, plan_worktree_id, confirm](broker::BrokerStateMutex& state) {
        return locate_plan_worktree_removal(state, plan_id, plan_worktree_id, confirm);
    };
    auto located_task = broker::run_blocking_step(call, std::move(locate));
    auto located = co_await std::move(located_task);
    if (!located) co_return;
    // The located value is either a finished action result, replied as it stands, or the subject
    // of a removal that goes on.
    if (auto* early = std::get_if<PlanWorktreeActionResult>(&*located))
        co_return call.reply(action_result_to_json(*early));
    // Check, begin, removal and finish each hold a share of this one subject, so what one step
    // changes in it is seen by the next. The steps are awaited one after another, which is why the
    // subject needs no lock of its own.
    auto subject = std::make_shared<PlanWorktreeRemovalSubject>(std::get<PlanWorktreeRemovalSubject>(std::move(*located)));

    auto check = [subject, digest, deadline] {
        git::GitDeadlineScope scope(deadline);
        return check_plan_worktree_removal(*subject, digest);
    };
    auto check_task = call.runtime().run_waiting(base::Waits::children, std::move(check));
    auto checked = co_await std::move(check_task);
    if (!checked) co_return unavailable();
    if (!*checked) co_return call.reject(base::CommandRejection{std::move(checked->error())});
    // Three layers are peeled off: the pool gave a value, the check raised no error, and the
    // optional inside may hold a result that ends the command. An empty optional means the removal
    // goes on.
    if (**checked) co_return call.reply(action_result_to_json(***checked));

    // Comes after the digest check and before the folder is touched. It goes back to the lane
    // because it needs the broker state, and it can still end the command with a result of its
    // own, in which case no folder is removed.
    auto begin = [subject](broker::BrokerStateMutex& state) { return begin_plan_worktree_removal(state, *subject); };
    auto begin_task = broker::run_blocking_step(call, std::move(begin));
    auto begun = co_await std::move(begin_task);
    if (!begun) co_return;
    if (*begun) co_return call.reply(action_result_to_json(**begun));

    auto take_away = [subject, deadline] {
        git::GitDeadlineScope scope(deadline);
        return remove_plan_worktree_folder(*subject);
    };
    auto removal_task = call.runtime().run_waiting(base::Waits::children, std::move(take_away));
    auto removed = co_await std::move(removal_task);
    // Without an outcome from the pool, finish is not run, so the records stay as begin left them.
    if (!removed) co_return unavailable();
    // The outcome is handed over without being looked at here: finish sees how the folder removal
    // went and decides the result that is replied.
    auto finish = [subject, removal = std::move(*removed)](broker::BrokerStateMutex& state) {
        return finish_plan_worktree_removal(state, *subject, removal);
    };
    auto finish_task = broker::run_blocking_step(call, std::move(finish));
    auto finished = co_await std::move(finish_task);
    if (!finished) co_return;
    call.reply(action_result_to_json(*finished));
}

// The console's examples: a digest of the right shape, and confirm false, so trying one
// changes nothing.
constexpr std::string_view kIds = R"("planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef")";
// The quotes are part of the constant, so the templates below place it as a bare {} where a JSON
// string is wanted.
constexpr std::string_view kDigest = R"("sha256:0000000000000000000000000000000000000000000000000000000000000000")";

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.add_async("zorva_local_plan_worktree_status", status,
                    {{"planId"}, R"({"planId":"plan-1"})", "Reports the state of a plan's worktree."});
    table.add_async("zorva_local_plan_worktree_reveal", reveal,
                    {{"planId"}, R"({"planId":"plan-1"})", "Shows a plan's worktree folder in the file manager."});
    // Unlike the commands added with add_async, archive has no separate git hop: its one body
    // takes the state and opens its own deadline around the whole call.
    broker::add_frame_command<std::string, std::string>(
        table, "zorva_local_plan_worktree_archive", {"planId", "planWorktreeId"},
        [](broker::BrokerStateMutex& state, const std::string& plan_id, const std::string& plan_worktree_id) {
            git::GitDeadlineScope scope(git::new_command_git_deadline());
            return archive_plan_worktree(state, plan_id, plan_worktree_id);
        },
        R"({"planId":"plan-1","planWorktreeId":"pwt_0123456789abcdef0123456789abcdef"})", "Archives a plan worktree.");
    // The argument names listed here must match the keys that the handler reads. In the template a
    // doubled brace prints one brace and {} takes kIds, so the example starts with
    // {"planId":"plan-1".
    table.add_async("zorva_local_plan_worktree_preflight", preflight,
                    {{"planId", "planWorktreeId", "action", "targetBranch"},
                     fmt::format(R"({{{},"action":"integrate","targetBranch":"main"}})", kIds),
                     "Checks what integrating or removing a plan worktree would do, with a digest to confirm it."});
    table.add_async("zorva_local_plan_worktree_remove", remove,
                    {{"planId", "planWorktreeId", "preflightDigest", "confirm"},
                     fmt::format(R"({{{},"preflightDigest":{},"confirm":false}})", kIds, kDigest),
                     "Removes a plan worktree once its preflight digest is confirmed."});
    table.add_async("zorva_local_plan_worktree_integrate", integrate,
                    {{"planId", "planWorktreeId", "targetBranch", "preflightDigest", "confirm"},
                     fmt::format(R"({{{},"targetBranch":"main","preflightDigest":{},"confirm":false}})", kIds, kDigest),
                     "Integrates a plan worktree into its target branch once its preflight digest is confirmed."});
}

}  // namespace zorva::plan_worktrees
