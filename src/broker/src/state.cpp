/*
 * Builds, locks and tears down the broker's shared state, and guards the grant authority inside
 * it. Two locks nest in a fixed order: the state mutex first, then the authority mutex. The grant
 * functions take a BrokerStateGuard, so a caller must already hold the state, and they hold the
 * authority for just one call. Failures to lock the state come back as error strings, while
 * failures to lock the authority throw.
 */
#include "zorva/broker/state.hpp"

#include <stdexcept>

namespace broker {

// Knows a single id. Any other id, or a registry without a sidecar host entry, gives nullopt,
// which verify_registered_executable reports as registry_entry_not_registered.
std::optional<RegisteredExecutable> ExecutableRegistry::find_entry(std::string_view entry_id) const {
    if (entry_id != "lae_bundled_sidecar_host") return std::nullopt;
    auto entry = sidecar_host_entry();
    if (!entry) return std::nullopt;
    return RegisteredExecutable{std::string(entry_id), entry->program, entry->sha256Pin, {}, false};
}

// Empty slots are skipped, and clearing the list means a second call has nothing left to end.
void ProcessSupervisor::end_all() {
    for (auto& child : children)
        if (child) child->end();
    children.clear();
}

// The written order replaces the default one, which is the reverse of member declaration: the
// store and authority are let go before the children are ended, and the sessions after that. It
// also runs on the local that new_broker_state has moved from, so every step must cope with a
// moved-from member.
BrokerRuntimeState::~BrokerRuntimeState() {
    localStore.reset();
    authority.reset();
    supervisor.end_all();
    brokerContext.reset();
    repositorySetupContext.reset();
    executableRegistry.reset();
    browserSessions.clear();
    agentHostSession.reset();
    executionBindings.clear();
    activeExecutionLane.reset();
    stateRoot.clear();
}

SharedBrokerState new_broker_state(BrokerStateParts parts) {
    BrokerRuntimeState state;
    state.localStore = std::move(parts.localStore);
    state.authority = new_broker_authority(new_grant_ledger(std::string(kBrokerIssuerName), std::move(parts.clock)));
    state.executableRegistry = std::move(parts.executableRegistry);
    state.stateRoot = std::move(parts.stateRoot);
    return std::make_shared<BrokerStateMutex>(std::move(state));
}

// Needs no store and leaves the in-use marker alone, so it works where lock_broker_state would
// answer kStoreUnavailable.
base::Result<BrokerStateGuard, std::string> lock_broker_state_mutex(BrokerStateMutex& mutex) {
    auto guard = mutex.lock();
    if (!guard) return base::fail(std::string(kBrokerStatePoisoned));  // the Poisoned value releases the mutex
    return BrokerStateGuard(std::move(*guard), nullptr);
}

base::Result<BrokerStateGuard, std::string> lock_broker_state(BrokerStateMutex& mutex) {
    auto guard = mutex.lock();
    if (!guard) return base::fail(std::string(kBrokerStatePoisoned));
    BrokerStore* store = (*guard)->localStore.get();
    if (!store) return base::fail(std::string(kStoreUnavailable));
    std::atomic<bool>& marker = store->in_use_marker();
    // The exchange returns the earlier value. False means this caller has just claimed the store;
    // true means it was already claimed, and the flag stays set because it belongs to that holder.
    if (marker.exchange(true, std::memory_order_acq_rel)) return base::fail(std::string(kStoreUnavailable));
    return BrokerStateGuard(std::move(*guard), &marker);
}

base::Result<BrokerContext, std::string> current_broker_context(const BrokerRuntimeState& state) {
    if (!state.brokerContext) return base::fail(std::string(kBrokerContextUnestablished));
    return *state.brokerContext;
}

// Repository setup is required either way, and a shell context that is present must agree with it
// on account and device: setup a1/d1 with shell a1/d2 gives nullopt in both modes. The workspace
// is not compared.
std::optional<BrokerIdentity> broker_identity(const BrokerRuntimeState& state, bool want_shell_context) {
    if (!state.repositorySetupContext) return std::nullopt;
    const RepositorySetupContext& setup = *state.repositorySetupContext;
    const auto& shell = state.brokerContext;
    if (want_shell_context) {
        if (!shell || shell->accountRef != setup.accountRef || shell->deviceRef != setup.deviceRef) return std::nullopt;
        return BrokerIdentity{shell->accountRef, shell->deviceRef, shell->planWorkspaceRef};
    }
    // Without the shell context, an active lane rules out an identity; the shell branch above does
    // not look at the lane.
    if (state.activeExecutionLane) return std::nullopt;
    if (shell && (shell->accountRef != setup.accountRef || shell->deviceRef != setup.deviceRef)) return std::nullopt;
    return BrokerIdentity{setup.accountRef, setup.deviceRef, std::nullopt};
}

// An existing shell context selects the strict branch; otherwise setup alone is enough, provided
// no lane is active. The lock ends on return, so the answer holds for that moment only.
base::Result<void, std::string> require_broker_identity(BrokerStateMutex& mutex) {
    auto guard = TRY(lock_broker_state(mutex));
    if (!broker_identity(*guard, guard->brokerContext.has_value()))
        return base::fail(std::string(kBrokerContextUnestablished));
    return {};
}

// ---- authority guards ------------------------------------------------------------------------

AuthorityGuard lock_authority(const BrokerStateGuard& state) {
    // A missing authority is a logic_error, a lock that cannot be had a runtime_error. The
    // functions below call this themselves, so calling one while holding an AuthorityGuard would
    // lock the same mutex twice.
    if (!state->authority) throw std::logic_error("authority lock");
    auto guard = state->authority->lock();
    if (!guard) throw std::runtime_error("authority lock");
    return std::move(*guard);
}

std::optional<GrantRecord> find_grant_locked(const BrokerStateGuard& state, std::string_view grant_id) {
    auto authority = lock_authority(state);
    auto it = authority->ledger.grantsById.find(std::string(grant_id));
    if (it == authority->ledger.grantsById.end()) return std::nullopt;
    // A copy, so it stays usable after the authority lock is gone, but later changes to the ledger
    // do not show in it.
    return it->second;
}

base::Result<GrantRecord, GrantIssueError> issue_grant_locked(const BrokerStateGuard& state,
                                                              const GrantIssueInput& input) {
    auto authority = lock_authority(state);
    return issue_grant(authority->ledger, input);
}

base::Result<std::string, std::string> authorize_dispatch(const BrokerStateGuard& state,
                                                          const GrantDispatchContext& context,
                                                          const GrantDispatchScope& scope) {
    auto authority = lock_authority(state);
    return match_live_grant(authority->ledger, context, scope);
}

GrantDecisionReply resolve_grant_decision_locked(const BrokerStateGuard& state, const GrantDecisionInput& input) {
    auto authority = lock_authority(state);
    return resolve_grant_decision(authority->ledger, input);
}

RevocationResult revoke_grant_locked(const BrokerStateGuard& state, std::string_view grant_id,
                                     std::string_view reason) {
    auto authority = lock_authority(state);
    return revoke_grant(authority->ledger, grant_id, reason);
}

uint64_t revoke_all_grants(const BrokerStateGuard& state, std::string_view reason) {
    auto authority = lock_authority(state);
    return revoke_grants_with_reason(authority->ledger, reason);
}

// This and the next three differ only in the reason string passed along with the revocation.
uint64_t revoke_grants_on_context_rebind(const BrokerStateGuard& state) {
    return revoke_all_grants(state, "context_rebind");
}
uint64_t revoke_grants_on_mode_change(const BrokerStateGuard& state) {
    return revoke_all_grants(state, "project_tool_permission_mode_change");
}
uint64_t revoke_grants_on_company_switch(const BrokerStateGuard& state) {
    return revoke_all_grants(state, "company_switch");
}
uint64_t revoke_grants_on_acceptance_bind(const BrokerStateGuard& state) {
    return revoke_all_grants(state, "product_conversation_acceptance_bind");
}

std::string_view tool_permission_mode_name(ToolPermissionMode mode) {
    switch (mode) {
        case ToolPermissionMode::ReadOnly: return "read_only";
        case ToolPermissionMode::AskEveryTime: return "ask_every_time";
        case ToolPermissionMode::FullAccess: return "full_access";
    }
    // Reached only by a value outside the enumerators, such as one from a cast; it falls back to
    // read_only, not to a wider mode.
    return "read_only";
}

uint64_t purge_project_entries_locked(const BrokerStateGuard& state, std::string_view project_ref) {
    auto authority = lock_authority(state);
    return purge_project_entries(*authority, project_ref);
}

// The mode is handed on as its text name, so changing a name above also changes what is recorded
// here.
uint64_t record_project_mode_locked(const BrokerStateGuard& state, std::string_view project_ref,
                                    ToolPermissionMode mode, std::string_view policy_revision) {
    auto authority = lock_authority(state);
    return record_project_mode(*authority, project_ref, tool_permission_mode_name(mode), policy_revision);
}

}  // namespace broker
