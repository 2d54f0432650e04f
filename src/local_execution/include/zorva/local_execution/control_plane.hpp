#pragma once
// The control-plane exchanges of local execution: admission of a plan, the project's
// repository binding, and the submission pass that reports pending receipts one at a time.
//
//   local_execution::ExecutionControlPlane plane{http, session_source};
//   auto accepted = co_await local_execution::submit_pending_receipts(runtime, source, plane);
//
// Every request is a POST of compact sorted JSON with the bearer token, the company header
// and a trace context, redirects off, replies of at most 65,536 bytes in wiped buffers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/auth/session.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/project_policy.hpp"
#include "zorva/local_execution/errors.hpp"
#include "zorva/local_execution/records.hpp"
#include "zorva/net/http_client.hpp"

namespace local_execution {

inline constexpr std::string_view kAdmissionRoute = "/client/execution/admission";
inline constexpr std::string_view kReportRoute = "/client/execution/report";
inline constexpr std::string_view kResolveRoute = "/client/checkouts/resolve";
inline constexpr std::size_t kReplyLimit = 65'536;

using SessionView = auth::ControlPlaneSession;

// Where the exchanges get the signed-in session and the HTTP client.
struct ExecutionControlPlane {
    std::shared_ptr<net::HttpClient> http;
    // The usable session view, or none (signed out, or it cannot be used).
    std::function<boost::asio::awaitable<std::optional<SessionView>>()> session;
};

// The sign-in runtime's session and client.
[[nodiscard]] ExecutionControlPlane session_control_plane(auth::AuthRuntimeHandle rt);

[[nodiscard]] boost::asio::awaitable<Outcome<SessionView>> require_local_execution_session(ExecutionControlPlane& plane);

[[nodiscard]] boost::asio::awaitable<Outcome<base::SecureBytes>> call_local_execution_control_plane(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> http, const SessionView& session, std::string_view route,
    const base::json::Value& body);

[[nodiscard]] boost::asio::awaitable<Outcome<ExecutionBinding>> request_local_execution_admission(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> http, const SessionView& session, std::string plan_id);

[[nodiscard]] boost::asio::awaitable<Outcome<broker::RepositoryBinding>> fetch_project_repository_binding(
    base::Runtime& runtime, std::shared_ptr<net::HttpClient> http, const SessionView& session, std::string project_id,
    std::string device_id, std::string repository_handle_id);

// The binding of a resolve reply when it names the three ids (the tool-permission policy's
// acceptance, shared): "local_execution_admission_unavailable" or "..._mismatch".
[[nodiscard]] Outcome<broker::RepositoryBinding> match_repository_binding(std::string_view reply,
                                                                          std::string_view project_id,
                                                                          std::string_view device_id,
                                                                          std::string_view repository_handle_id);

// The reply to one report.
struct SubmitResult {
    bool accepted = false;
    std::string receiptId, laneId;         // accepted
    std::string reasonCode, safeMessage;   // rejected
};
[[nodiscard]] std::optional<SubmitResult> read_submit_result(std::string_view reply);

// One submission pass: the number of receipts accepted, or the identifier of a failed
// first step. Passes are serialised by one process-wide FIFO lock, taken outside the
// broker lock, so no receipt is reported twice.
[[nodiscard]] boost::asio::awaitable<base::Result<uint64_t, std::string>> submit_pending_receipts(
    base::Runtime& runtime, broker::BrokerStateSource source, ExecutionControlPlane& plane);

}  // namespace local_execution
