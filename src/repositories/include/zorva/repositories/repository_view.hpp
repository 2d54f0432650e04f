#pragma once
// The repository view: the sidecar host looks into a connected repository (overview, file
// tree, file content, diff, system map) and we only hand its projection on, after checking
// that the reply answers this very request and stays within the asked repository and
// account.
//
//   auto reply = repositories::load_repository_view(state, request);     // the command's body
//   // one host run: "--local-repository-view", one JSON line in, one JSON reply out
//
// The broker lock is held while the directory and the host are resolved, not while the
// host runs; afterwards the context, the host program and the directory are resolved again
// and must be unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/local_execution/sidecar_host.hpp"

namespace repositories {


inline constexpr std::string_view kViewHostContract = "zorva-local-repository-view-host.v1";
inline constexpr std::string_view kViewReplyContract = "zorva-local-repository-view.v1";
inline constexpr std::string_view kConnectedRepositoryVariable = "VORLAN_ZORVA_CONNECTED_REPOSITORY_ID";
inline constexpr size_t kViewOutputLimit = 4'194'304;
inline constexpr uint64_t kViewLimitMax = 100;
inline constexpr uint64_t kViewCursorMax = 10'000'000;
// A host that has not finished by then is killed and reaped, and the view answers
// "local_repository_view_host_unavailable": a hung host must not hold a blocking thread.
inline constexpr std::chrono::milliseconds kViewHostDeadline{120'000};

// ---- the request ---------------------------------------------------------------------------

enum class ViewOperationKind : uint8_t { Overview, FileTree, Diff, FileContent, SystemMap };
[[nodiscard]] std::string_view view_operation_kind_name(ViewOperationKind kind);

struct LocalRepositoryViewOperation {
    ViewOperationKind kind = ViewOperationKind::Overview;
    std::optional<std::string> rootHandle;  // FileTree
    std::string filePathHandle;             // Diff, FileContent
    uint64_t cursor = 0;                    // Diff, FileContent
    uint64_t limit = 0;                     // FileTree, Diff, FileContent
    bool operator==(const LocalRepositoryViewOperation&) const = default;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, LocalRepositoryViewOperation& out);
// Compact, "kind" first, then the variant's own fields.
[[nodiscard]] std::string write_view_operation(const LocalRepositoryViewOperation& operation);

struct LocalRepositoryViewLoadRequest {
    std::string repositoryHandleId;
    std::optional<std::string> planId;
    LocalRepositoryViewOperation operation;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, LocalRepositoryViewLoadRequest& out);

// ---- failures ------------------------------------------------------------------------------

enum class ViewErrorKind : uint8_t { RequestInvalid, AuthorityMismatch, HostUnavailable, ProtocolInvalid, Unavailable, HostReason };
struct LocalRepositoryViewError {
    ViewErrorKind kind;
    std::string hostReason;  // HostReason only
    bool operator==(const LocalRepositoryViewError&) const = default;
};
[[nodiscard]] std::string repository_view_error_code(const LocalRepositoryViewError& error);
// One of the sixteen reasons a host may give with "unavailable".
[[nodiscard]] bool is_view_host_reason(std::string_view reason);

// ---- the host protocol ---------------------------------------------------------------------

// The form limits, checked before anything starts: request invalid.
[[nodiscard]] base::Result<void, LocalRepositoryViewError> check_view_request_form(
    const LocalRepositoryViewLoadRequest& request);
// "repository-view-" + the first 16 bytes (hex) of SHA-256(len accountRef, accountRef,
// len handle, handle, operation JSON); lengths as 64-bit big-endian integers.
[[nodiscard]] std::string repository_view_request_id(std::string_view account_ref, std::string_view handle,
                                                     std::string_view operation_json);
// RepositoryViewHostRequest, compact, in field order.
[[nodiscard]] std::string write_view_host_request(std::string_view request_id, std::string_view repository_path,
                                                  std::string_view account_ref, std::string_view handle,
                                                  std::string_view operation_json);

// The projection text of the host's reply to REQUEST_ID: protocol invalid, "unavailable"
// (or one of the host's own reasons), or the ready reply's projectionJson.
[[nodiscard]] base::Result<std::string, LocalRepositoryViewError> read_view_host_reply(std::string_view output,
                                                                                      std::string_view request_id);
// The projection's authority checks for the operation's kind.
[[nodiscard]] base::Result<void, LocalRepositoryViewError> check_view_projection(std::string_view projection,
                                                                               std::string_view repository_path,
                                                                               std::string_view account_ref,
                                                                               std::string_view handle,
                                                                               ViewOperationKind kind);

using local_execution::SidecarHostProgram;
using local_execution::sidecar_host_program;

struct ViewHostOptions {
    std::chrono::milliseconds deadline = kViewHostDeadline;
};

// One host run, without the broker lock: the projection text exactly as received.
[[nodiscard]] base::Result<std::string, LocalRepositoryViewError> run_repository_view_host(
    const SidecarHostProgram& host, const std::filesystem::path& directory, std::string_view account_ref,
    const LocalRepositoryViewLoadRequest& request, const ViewHostOptions& options = {});

// ---- the command ---------------------------------------------------------------------------

struct ProjectionReply {
    std::string contractVersion;
    std::string projectionJson;
};
// {"contractVersion":…,"projectionJson":…}, compact.
[[nodiscard]] std::string serialize_projection_reply(std::string_view contract_version,
                                                     std::string_view projection_json);
void write_json(base::json::Writer& w, const ProjectionReply& reply);

// The directory the view shows: the checkout's canonical path, or (with a plan) the plan's
// worktree, as the plan worktrees' bound view resolver finds it ("plan_worktree_not_bound"
// while none is bound).
[[nodiscard]] base::Result<std::filesystem::path, std::string> resolve_plan_worktree_for_view(
    broker::BrokerRuntimeState& state, const broker::RepositorySetupContext& snapshot, const LocalRepositoryViewLoadRequest& request);

// The body of "zorva_local_repository_view_load".
[[nodiscard]] base::Result<ProjectionReply, std::string> load_repository_view(
    broker::BrokerStateMutex& state, const LocalRepositoryViewLoadRequest& request, const ViewHostOptions& options = {});

}  // namespace repositories
