/*
 * Lets the broker's tool-permission code post to the control plane as the signed-in session.
 * current_session fetches the session, keeps it in the object and hands out a view made from the
 * device id; post then takes the address, token and company id from the kept session. A post
 * therefore needs an earlier successful current_session on the same object. Errors are short fixed
 * texts that do not carry the cause.
 */
#include "zorva/control_plane/session_control_plane.hpp"

#include <optional>
#include <string>

#include "zorva/auth/session.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/base/text.hpp"
#include "zorva/control_plane/client.hpp"

namespace control_plane {
namespace {

namespace asio = boost::asio;

// The largest reply body the local-execution routes accept.
constexpr std::size_t kBindingReplyLimit = 65536;

class SessionControlPlane final : public broker::ToolPermissionControlPlane {
public:
    explicit SessionControlPlane(auth::AuthRuntimeHandle rt) : rt_(std::move(rt)) {}

    asio::awaitable<base::Result<broker::ControlPlaneSession, std::string>> current_session() override {
        using Out = base::Result<broker::ControlPlaneSession, std::string>;
        auto session = co_await auth::current_native_session(*rt_);
        // Signed out or unavailable: the step never says which.
        if (!session) co_return Out(base::fail(std::string("session unavailable")));
        // Built before the move on the next line, which would leave device_id moved from.
        broker::ControlPlaneSession view{session->device_id};
        session_ = std::move(*session);
        co_return Out(std::move(view));
    }

    // The view argument is not read: the request goes out with the session kept by the latest
    // successful current_session.
    asio::awaitable<base::Result<std::string, std::string>> post(const broker::ControlPlaneSession& /*view*/,
                                                                 std::string route, std::string body) override {
        using Out = base::Result<std::string, std::string>;
        if (!session_) co_return Out(base::fail(std::string("no session")));
        // Refused before anything leaves the machine: a blank token or a company id the
        // header cannot carry as it is.
        if (base::trim_white_space(session_->access_token.view()).empty() ||
            !is_valid_identifier(session_->company_id))
            co_return Out(base::fail(std::string("session unusable")));
        net::HttpRequest request = build_control_plane_post(
            session_->control_plane_url, route, session_->access_token.view(), session_->company_id, body);
        // Has to follow the build, which still reads body; from here on only the request is
        // needed.
        base::wipe(body);
        auto sent = co_await send_control_plane_request(*rt_->async, rt_->http, std::move(request),
                                                                       kBindingReplyLimit);
        if (!sent) co_return Out(base::fail(std::string("control plane refused or unreachable")));
        auto bytes = sent->view();
        // Copies the reply by pointer and length, so zero bytes are kept and the result outlives
        // sent, whose buffer the span views.
        co_return Out(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    auth::AuthRuntimeHandle rt_;
    // Empty until current_session first succeeds, which is what post tests before it sends.
    std::optional<auth::ControlPlaneSession> session_;
};

}  // namespace

// Each call makes a separate object with no session yet, owned by the caller.
std::unique_ptr<broker::ToolPermissionControlPlane> session_control_plane(auth::AuthRuntimeHandle rt) {
    return std::make_unique<SessionControlPlane>(std::move(rt));
}

}  // namespace control_plane
