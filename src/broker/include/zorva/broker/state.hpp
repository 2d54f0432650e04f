#pragma once
// The broker runtime state behind its one mutex, the guard every broker body takes, the
// contexts for whom the broker acts, and the authority guards.
//
//   auto guard = TRY(broker::lock_broker_state(mutex));     // "broker_state_poisoned", ...
//   auto context = TRY(broker::current_broker_context(*guard));
//   auto grant = broker::find_grant_locked(guard, id);       // takes the authority lock
//
// Lock order: broker state lock, then the authority lock, then the record store's own
// mutex. Never the reverse, and nothing waits for the broker lock while holding another.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zorva/base/guarded.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/authority.hpp"
#include "zorva/broker/execution_records.hpp"
#include "zorva/broker/grants.hpp"
#include "zorva/broker/notification_hooks.hpp"
#include "zorva/broker/plan_worktree_hooks.hpp"
#include "zorva/broker/services.hpp"

namespace broker {

inline constexpr std::string_view kBrokerStatePoisoned = "broker_state_poisoned";
inline constexpr std::string_view kBrokerContextUnestablished = "broker_context_unestablished";
inline constexpr std::string_view kBrokerCommandUnavailable = "broker_command_unavailable";
inline constexpr std::string_view kBrokerIdentityInvalid = "broker_identity_invalid";

struct BrokerContext {
    std::string accountRef;
    std::string deviceRef;
    std::string planWorkspaceRef;
    bool operator==(const BrokerContext&) const = default;
};

struct RepositorySetupContext {
    std::string accountRef;
    std::string deviceRef;
    bool operator==(const RepositorySetupContext&) const = default;
};

// Always copies, never references into the state.
struct BrokerIdentity {
    std::string accountRef;
    std::string deviceRef;
    std::optional<std::string> planWorkspaceRef;
    bool operator==(const BrokerIdentity&) const = default;
};

struct BrokerRuntimeState {
    // Declared, and released at exit, in this order.
    std::shared_ptr<BrokerStore> localStore;
    SharedAuthority authority;
    ProcessSupervisor supervisor;
    std::optional<BrokerContext> brokerContext;
    std::optional<RepositorySetupContext> repositorySetupContext;
    std::shared_ptr<ExecutableRegistry> executableRegistry;
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>> browserSessions;
    std::unique_ptr<AgentHostSession> agentHostSession;
    std::map<std::string, ExecutionBindingV1> executionBindings;  // by plan id
    std::optional<ActiveExecutionLane> activeExecutionLane;
    std::filesystem::path stateRoot;
    std::shared_ptr<const PlanWorktreeHooks> planWorktreeHooks;  // bound by the setup hook
    WorkspaceLifecycleReader workspaceLifecycle;                  // bound by the setup hook
    std::shared_ptr<const NotificationHooks> notificationHooks;   // bound by the setup hook

    BrokerRuntimeState() = default;
    BrokerRuntimeState(BrokerRuntimeState&&) = default;
    BrokerRuntimeState& operator=(BrokerRuntimeState&&) = default;
    // Members are released in declaration order (C++ alone would go in reverse): the store
    // first, then the authority, then the supervised children are ended, and so on.
    ~BrokerRuntimeState();
};

using BrokerStateMutex = base::Guarded<BrokerRuntimeState>;
using SharedBrokerState = std::shared_ptr<BrokerStateMutex>;

struct BrokerStateParts {
    std::shared_ptr<BrokerStore> localStore;
    std::shared_ptr<ExecutableRegistry> executableRegistry;
    std::filesystem::path stateRoot;
    GrantClock clock;  // the system clock at setup
};

// A new state: empty slots and maps, no contexts, a fresh ledger and authority.
[[nodiscard]] SharedBrokerState new_broker_state(BrokerStateParts parts);

// Exclusive access to the state. Released (normally or while a failure unwinds) it first
// lowers the store's in-use marker (when it raised it), then releases the mutex; a
// release during a failure poisons the mutex.
class BrokerStateGuard {
public:
    BrokerStateGuard(BrokerStateGuard&& other) noexcept
        : guard_(std::move(other.guard_)), marker_(std::exchange(other.marker_, nullptr)) {}
    BrokerStateGuard& operator=(BrokerStateGuard&&) = delete;
    ~BrokerStateGuard() {
        if (marker_) marker_->exchange(false, std::memory_order_acq_rel);
    }

    BrokerRuntimeState& operator*() const { return *guard_; }
    BrokerRuntimeState* operator->() const { return &*guard_; }

private:
    friend base::Result<BrokerStateGuard, std::string> lock_broker_state(BrokerStateMutex&);
    friend base::Result<BrokerStateGuard, std::string> lock_broker_state_mutex(BrokerStateMutex&);
    BrokerStateGuard(BrokerStateMutex::Guard guard, std::atomic<bool>* marker)
        : guard_(std::move(guard)), marker_(marker) {}

    BrokerStateMutex::Guard guard_;
    std::atomic<bool>* marker_;
};

// Takes the mutex and raises the store's in-use marker: "broker_state_poisoned" or
// "fail_closed:encrypted_local_store_unavailable" (the mutex released at once).
[[nodiscard]] base::Result<BrokerStateGuard, std::string> lock_broker_state(BrokerStateMutex& mutex);
// The mutex alone, for bodies that touch only in-memory members; the marker is untouched.
[[nodiscard]] base::Result<BrokerStateGuard, std::string> lock_broker_state_mutex(BrokerStateMutex& mutex);

// Copies of the shell context, or "broker_context_unestablished".
[[nodiscard]] base::Result<BrokerContext, std::string> current_broker_context(const BrokerRuntimeState& state);
[[nodiscard]] std::optional<BrokerIdentity> broker_identity(const BrokerRuntimeState& state, bool want_shell_context);
// Lock, identity (shell context wanted exactly when one is bound), release.
[[nodiscard]] base::Result<void, std::string> require_broker_identity(BrokerStateMutex& mutex);

// ---- authority guards: each takes the authority lock for one operation ---------------------
//
// A poisoned authority lock makes the taking body fail: it throws, which poisons the broker
// state as well and which the frame reports as "broker_command_unavailable".

using AuthorityGuard = base::Guarded<BrokerAuthority>::Guard;
// For the one body that holds the authority across several steps (lifecycle cleanup).
[[nodiscard]] AuthorityGuard lock_authority(const BrokerStateGuard& state);

[[nodiscard]] std::optional<GrantRecord> find_grant_locked(const BrokerStateGuard& state, std::string_view grant_id);
[[nodiscard]] base::Result<GrantRecord, GrantIssueError> issue_grant_locked(const BrokerStateGuard& state,
                                                                            const GrantIssueInput& input);
[[nodiscard]] base::Result<std::string, std::string> authorize_dispatch(const BrokerStateGuard& state,
                                                                        const GrantDispatchContext& context,
                                                                        const GrantDispatchScope& scope);
[[nodiscard]] GrantDecisionReply resolve_grant_decision_locked(const BrokerStateGuard& state,
                                                               const GrantDecisionInput& input);
[[nodiscard]] RevocationResult revoke_grant_locked(const BrokerStateGuard& state, std::string_view grant_id,
                                                   std::string_view reason);
[[nodiscard]] uint64_t revoke_all_grants(const BrokerStateGuard& state, std::string_view reason);
[[nodiscard]] uint64_t revoke_grants_on_context_rebind(const BrokerStateGuard& state);
[[nodiscard]] uint64_t revoke_grants_on_mode_change(const BrokerStateGuard& state);
[[nodiscard]] uint64_t revoke_grants_on_company_switch(const BrokerStateGuard& state);
[[nodiscard]] uint64_t revoke_grants_on_acceptance_bind(const BrokerStateGuard& state);

enum class ToolPermissionMode : uint8_t { ReadOnly, AskEveryTime, FullAccess };
[[nodiscard]] std::string_view tool_permission_mode_name(ToolPermissionMode mode);
[[nodiscard]] uint64_t purge_project_entries_locked(const BrokerStateGuard& state, std::string_view project_ref);
[[nodiscard]] uint64_t record_project_mode_locked(const BrokerStateGuard& state, std::string_view project_ref,
                                                  ToolPermissionMode mode, std::string_view policy_revision);

}  // namespace broker
