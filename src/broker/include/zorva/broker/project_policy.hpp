#pragma once
// The per-project tool-permission policy: one mode per project reference, kept in the
// record store, bound to its account, device and repository handle by a revision digest,
// failing closed (read as read_only, unchangeable) when a stored record cannot be trusted.
//
//   auto context = co_await broker::tool_permission_binding_step(runtime, source, plane, check, ref, handle);
//   auto reply = broker::set_tool_permission_policy(state, *context, "full_access");
//
// The binding step has the control plane confirm that the project is bound to the
// repository on this device before either body runs.

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/clock.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/frame.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/storage/local_store.hpp"

namespace broker {

inline constexpr std::string_view kToolPermissionContract = "zorva-local.tool-permission.v1";
inline constexpr std::string_view kToolPermissionKeyPrefix = "tool-permission-policy:";
inline constexpr size_t kToolPermissionPolicyMaxBytes = 8192;

constexpr auto json_words(ToolPermissionMode) {
    return base::json::words<ToolPermissionMode>({{"read_only", ToolPermissionMode::ReadOnly},
                                                  {"ask_every_time", ToolPermissionMode::AskEveryTime},
                                                  {"full_access", ToolPermissionMode::FullAccess}});
}
// Exactly one of the three names, letter case included.
[[nodiscard]] std::optional<ToolPermissionMode> parse_tool_permission_mode(std::string_view text);

struct ProjectPolicyContext {
    std::string accountRef;
    std::string deviceRef;
    std::string projectRef;
    std::string repositoryHandleId;
    bool operator==(const ProjectPolicyContext&) const = default;
};

struct ProjectToolPermissionPolicy {
    std::string contractVersion;
    std::string accountRef;
    std::string deviceRef;
    std::string projectRef;
    std::string repositoryHandleId;
    ToolPermissionMode mode = ToolPermissionMode::ReadOnly;
    std::string policyRevision;
    std::string updatedAt;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, ProjectToolPermissionPolicy& out);
[[nodiscard]] std::string write_tool_permission_policy(const ProjectToolPermissionPolicy& policy);

[[nodiscard]] std::string tool_permission_policy_revision(std::string_view account_ref, std::string_view device_ref,
                                                          std::string_view project_ref,
                                                          std::string_view repository_handle_id,
                                                          std::string_view mode_name, std::string_view updated_at);

// Why a stored policy is not trusted for a context.
enum class PolicyDistrust : uint8_t {
    Integrity,       // unreadable, oversized, foreign contract, revision that does not match its own fields
    OtherOwnership,  // intact, but for another account, device or repository handle
};
[[nodiscard]] base::Result<ProjectToolPermissionPolicy, PolicyDistrust> decode_tool_permission_policy(
    const storage::EncryptedStoreRecord& record, const ProjectPolicyContext& context);

struct LoadedToolPermissionPolicy {
    ToolPermissionMode mode = ToolPermissionMode::AskEveryTime;
    std::string policyRevision;
    bool failClosed = false;
    std::optional<PolicyDistrust> distrust;  // set exactly when failClosed
};
[[nodiscard]] base::Result<LoadedToolPermissionPolicy, std::string> load_tool_permission_policy(
    storage::LocalStore& store, const ProjectPolicyContext& context);

struct SavedToolPermissionPolicy {
    std::string policyRevision;
    ToolPermissionMode mode;
    bool written = false;
};
[[nodiscard]] base::Result<SavedToolPermissionPolicy, std::string> save_tool_permission_policy(
    storage::LocalStore& store, const ProjectPolicyContext& context, ToolPermissionMode mode,
    const base::Clock& clock = base::SystemClock::instance());

// Whether the handle maps to a repository under the setup context (the repository layer's
// mapping load); any failure text makes the context "project_tool_permission_context_mismatch".
using RepositoryMappingCheck = std::function<base::Result<void, std::string>(
    storage::LocalStore&, const RepositorySetupContext&, std::string_view repository_handle_id)>;

[[nodiscard]] base::Result<ProjectPolicyContext, std::string> resolve_project_policy_context(
    storage::LocalStore* store, const std::optional<RepositorySetupContext>& setup, std::string_view project_ref,
    std::string_view repository_handle_id, const RepositoryMappingCheck& mapping_check);

struct ToolPermissionReply {
    std::string projectRef;
    ToolPermissionMode mode = ToolPermissionMode::AskEveryTime;
    std::string policyRevision;
    std::optional<bool> failClosed;           // get only
    std::optional<bool> changed;              // set only
    std::optional<uint64_t> revokedGrantCount;  // set only
};
void write_json(base::json::Writer& w, const ToolPermissionReply& reply);

[[nodiscard]] base::Result<ToolPermissionReply, std::string> get_tool_permission_policy(
    BrokerStateMutex& state, const ProjectPolicyContext& context);
[[nodiscard]] base::Result<ToolPermissionReply, std::string> set_tool_permission_policy(
    BrokerStateMutex& state, const ProjectPolicyContext& context, std::string_view mode_text,
    const base::Clock& clock = base::SystemClock::instance());

// ---- the control-plane binding step ------------------------------------------------------------

// What the binding step needs of the signed-in session.
struct ControlPlaneSession {
    std::string deviceId;
};

class ToolPermissionControlPlane {
public:
    virtual ~ToolPermissionControlPlane() = default;
    // The usable session (refreshed when needed), or any failure text.
    [[nodiscard]] virtual boost::asio::awaitable<base::Result<ControlPlaneSession, std::string>> current_session() = 0;
    // POST of `body` to `route` with the session's token and company; the success reply's
    // body bytes, or any failure text.
    [[nodiscard]] virtual boost::asio::awaitable<base::Result<std::string, std::string>> post(
        const ControlPlaneSession& session, std::string route, std::string body) = 0;
};

// The ready binding of the resolve reply, when it matches the three texts.
struct RepositoryBinding {
    std::string projectId, deviceId, repositoryHandleId, connectionId;
    std::optional<uint64_t> githubRepositoryId;
    friend bool operator==(const RepositoryBinding&, const RepositoryBinding&) = default;
};
// Why a resolve reply gives no binding: unreadable or "unavailable", or a ready binding for
// other ids (or an empty connection id, or a repository number outside 1 to 2^53 - 1).
enum class RepositoryBindingFault : uint8_t { Unavailable, Mismatch };
[[nodiscard]] base::Result<RepositoryBinding, RepositoryBindingFault> match_repository_binding(std::string_view reply,
                                                                        std::string_view project_id,
                                                                        std::string_view device_id,
                                                                        std::string_view repository_handle_id);

[[nodiscard]] boost::asio::awaitable<base::Result<ProjectPolicyContext, std::string>> tool_permission_binding_step(
    base::Runtime& runtime, BrokerStateSource source, ToolPermissionControlPlane& plane,
    RepositoryMappingCheck mapping_check, std::string project_ref, std::string repository_handle_id);

// What the tool-permission commands take from outside the broker, bound by the setup hook:
// the control plane reached with the signed-in session (a new one for each invocation: it
// keeps the session between its two calls) and the repositories' check that a handle is
// mapped under the setup context.
struct ToolPermissionBinding {
    std::function<std::unique_ptr<ToolPermissionControlPlane>()> control_plane;
    RepositoryMappingCheck mapping_check;
};

}  // namespace broker
