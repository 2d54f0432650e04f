/*
 * Connects the commands that read and change a tool permission policy to the broker, using the
 * signed-in session. Each command reads its arguments, awaits a binding step that may talk to the
 * control plane, and then runs the broker's policy function with the context that step produced.
 * The control-plane adapter keeps the session between the step's calls, so a session has to be
 * fetched before anything is posted. A failed stage ends the command, and the later ones do not
 * run.
 */
#include "zorva/app/tool_permission_wiring.hpp"

#include <optional>
#include <string>

#include "zorva/app/broker_call.hpp"
#include "zorva/auth/session.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/text.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/repository.hpp"
#include "zorva/control_plane/client.hpp"

namespace app {
namespace {

namespace asio = boost::asio;

// The largest reply body the local-execution routes accept.
constexpr std::size_t kBindingReplyLimit = 65536;

// Holds the full session for the binding step and shows it only a view with the device id; the
// access token, company id and address stay in here. The object has state, so current_session must
// succeed before post can send.
class SessionControlPlane final : public broker::ToolPermissionControlPlane {
public:
    explicit SessionControlPlane(auth::AuthRuntimeHandle rt) : rt_(std::move(rt)) {}

    asio::awaitable<base::Result<broker::ControlPlaneSession, std::string>> current_session() override {
        using Out = base::Result<broker::ControlPlaneSession, std::string>;
        auto session = co_await auth::current_native_session(*rt_);
        // Signed out or unavailable: the step never says which.
        if (!session) co_return Out(base::fail(std::string("session unavailable")));
        // The device id is taken before the next line moves the session away; the two lines cannot
        // be swapped.
        broker::ControlPlaneSession view{session->device_id};
        session_ = std::move(*session);
        co_return Out(std::move(view));
    }

    // The view is ignored: the request is built from the session stored by the last successful
    // current_session.
    asio::awaitable<base::Result<std::string, std::string>> post(const broker::ControlPlaneSession& /*view*/,
                                                                 std::string route, std::string body) override {
        using Out = base::Result<std::string, std::string>;
        if (!session_) co_return Out(base::fail(std::string("no session")));
        // Refused before anything leaves the machine: a blank token or a company id the
        // header cannot carry as it is.
        if (base::trim_white_space(session_->access_token.view()).empty() ||
            !control_plane::is_valid_identifier(session_->company_id))
            co_return Out(base::fail(std::string("session unusable")));
        net::HttpRequest request = control_plane::build_control_plane_post(
            session_->control_plane_url, route, session_->access_token.view(), session_->company_id, body);
        // The request is already built, so this text is not needed again and does not stay
        // readable during the network wait.
        base::wipe(body);
        auto sent = co_await control_plane::send_control_plane_request(*rt_->async, rt_->http, std::move(request),
                                                                       kBindingReplyLimit);
        // Every send failure becomes the same text, so the caller cannot tell a refusal from a
        // lost connection.
        if (!sent) co_return Out(base::fail(std::string("control plane refused or unreachable")));
        auto bytes = sent->view();
        // Built from pointer and length, so a zero byte in the reply does not cut it short.
        co_return Out(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    // Kept as a member because both coroutines use the runtime across their suspension points.
    auth::AuthRuntimeHandle rt_;
    // Empty until current_session first succeeds; post tests this before reading any field.
    std::optional<auth::ControlPlaneSession> session_;
};

void reject_reason(CommandCall& call, std::string reason) { call.reject(base::CommandRejection{std::move(reason)}); }

// The binding step for the call; none when the call has been answered with its rejection.
asio::awaitable<std::optional<broker::ProjectPolicyContext>> bind_context(CommandCall& call, auth::AuthRuntimeHandle rt,
                                                                          std::string project_ref,
                                                                          std::string repository_handle_id) {
    // Owned by this coroutine's frame, because the step receives only a reference to it and must
    // not outlive it. The call is a reference too, so the caller has to keep it alive until this
    // finishes.
    auto plane = session_control_plane(std::move(rt));
    // Every argument of the awaited call is a named local: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto step = broker::tool_permission_binding_step(call.runtime(), broker_state_source(call), *plane,
                                                     repository_mapping_check(), std::move(project_ref),
                                                     std::move(repository_handle_id));
    auto context = co_await std::move(step);
    // The step's error text becomes the rejection as it stands; the empty result then tells the
    // command to stop without answering again.
    if (!context) {
        reject_reason(call, std::move(context.error()));
        co_return std::nullopt;
    }
    co_return std::move(*context);
}

struct PolicyArguments {
    auth::AuthRuntimeHandle rt;
    std::string project_ref;
    std::string repository_handle_id;
};

// The arguments in the order the commands list them; none when one could not be read.
std::optional<PolicyArguments> read_policy_arguments(CommandCall& call) {
    auto rt = call.state<auth::NativeAuthRuntime>("auth_state");
    if (!rt) {
        call.reject_text(rt.error());
        return std::nullopt;
    }
    // The two strings start empty and are filled in place by the reads below.
    PolicyArguments args{std::move(*rt), {}, {}};
    // A failed first read skips the second, so at most one argument is reported.
    if (!read_arg(call, "project_ref", args.project_ref) ||
        !read_arg(call, "repository_handle_id", args.repository_handle_id))
        return std::nullopt;
    return args;
}

asio::awaitable<void> get_command(CommandCall call) {
    auto args = read_policy_arguments(call);
    if (!args) co_return;
    auto bound = bind_context(call, std::move(args->rt), std::move(args->project_ref),
                              std::move(args->repository_handle_id));
    auto context = co_await std::move(bound);
    if (!context) co_return;
    // The context is moved into the closure, so the body owns what it needs wherever run_in_frame
    // runs it.
    auto body = [context = std::move(*context)](broker::BrokerStateMutex& state) {
        return broker::get_tool_permission_policy(state, context);
    };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

asio::awaitable<void> set_command(CommandCall call) {
    auto args = read_policy_arguments(call);
    if (!args) co_return;
    std::string mode;
    // Only reading the text happens this early: a mode that cannot be read ends the command before
    // the session is touched.
    if (!read_arg(call, "mode", mode)) co_return;
    // The mode text is judged by the body, after the binding step: signed out, even an
    // unknown mode is answered with the binding's refusal.
    auto bound = bind_context(call, std::move(args->rt), std::move(args->project_ref),
                              std::move(args->repository_handle_id));
    auto context = co_await std::move(bound);
    if (!context) co_return;
    // Owns both the context and the mode text; the policy function gets the mode unparsed and
    // decides whether it is known.
    auto body = [context = std::move(*context), mode = std::move(mode)](broker::BrokerStateMutex& state) {
        return broker::set_tool_permission_policy(state, context, mode);
    };
    auto task = run_in_frame(call, std::move(body));
    co_await std::move(task);
}

}  // namespace

// Each call returns a fresh adapter with no session yet, so nothing carries over from one command
// to the next.
std::unique_ptr<broker::ToolPermissionControlPlane> session_control_plane(auth::AuthRuntimeHandle rt) {
    return std::make_unique<SessionControlPlane>(std::move(rt));
}

// The mapping is loaded only to learn whether that works, and its contents are dropped. A failure
// comes back as the repository error's code text, which the binding step can pass on as a reason.
broker::RepositoryMappingCheck repository_mapping_check() {
    return [](storage::LocalStore& store, const broker::RepositorySetupContext& setup,
              std::string_view handle) -> base::Result<void, std::string> {
        auto mapped = broker::load_repository_mapping(store, setup, handle);
        if (!mapped) return base::fail(std::string(broker::repository_error_code(mapped.error())));
        return {};
    };
}

// Both handlers are coroutines that take the call by value, so it lives in their own frame across
// every wait, and the helpers can borrow it by reference.
void register_tool_permission_commands(CommandTable& table) {
    table.add_async(std::string(broker::kToolPermissionGetCommand), get_command);
    table.add_async(std::string(broker::kToolPermissionSetCommand), set_command);
}

}  // namespace app
