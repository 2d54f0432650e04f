/*
 * Runs the cleanup that follows a workspace close, sign-out, crash recovery or device revocation,
 * and keeps the stored roster of agent process ids. An event text is parsed, then under the broker
 * state lock grants are revoked, browser sessions closed and supervised children sorted into
 * exited and surviving; crash recovery and device revocation also change the local store. Contexts
 * and session tables are reset next, even if that cleanup failed. Children are killed only
 * afterwards, under a second lock, and the supervisor's terminated flag covers the gap between the
 * two.
 */
#include "zorva/broker/custodian.hpp"

#include "zorva/base/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "zorva/base/json_record.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/record_store.hpp"

namespace broker {
namespace {

// Both tables are indexed by the numeric value of LifecycleEvent, so their order has to follow the
// enum: index 1 is "signed_out" as input and "sign_out" as name. A new event needs an entry at the
// same position in each.
constexpr std::string_view kEventTexts[] = {"workspace_closed", "signed_out", "crash_recovered", "device_revoked"};
constexpr std::string_view kEventNames[] = {"workspace_close", "sign_out", "crash_recovery", "device_revocation"};

}  // namespace

namespace json = base::json;

// A roster carrying any field besides pids is refused on reading, which recover_roster reports as
// InvalidRecord.
constexpr auto json_record(const AgentProcessRoster*) {
    return json::record<AgentProcessRoster>("struct AgentProcessRoster", json::field("pids", &AgentProcessRoster::pids))
        .with({json::UnknownFields::Refuse, false});
}

constexpr auto json_record(const SupervisionReport*) {
    using R = SupervisionReport;
    return json::record<R>("struct SupervisionReport", json::field("terminatedPids", &R::terminatedPids),
                           json::field("survivedPids", &R::survivedPids));
}

constexpr auto json_record(const CustodianEventReport*) {
    using R = CustodianEventReport;
    return json::record<R>("struct CustodianEventReport", json::field("event", &R::event),
                           json::field("revokedGrants", &R::revokedGrants), json::field("supervision", &R::supervision),
                           json::field("erasedNamespaceKeys", &R::erasedNamespaceKeys),
                           json::field("sweptOrphanPids", &R::sweptOrphanPids),
                           json::field("browserSessionsClosed", &R::browserSessionsClosed),
                           json::field("browserCleanupFailures", &R::browserCleanupFailures));
}

namespace {

// Crash recovery reads the roster and deletes it. Its ids are not acted on: after a crash
// a number in it may already belong to an unrelated process, and nothing here can tell.
base::Result<void, storage::LocalStoreError> recover_roster(storage::LocalStore& store) {
    // A missing record is the normal case after an empty roster was saved, so only other read
    // errors stop the recovery.
    auto record = storage::local_store_read(store, kRosterNamespace, kRosterKey);
    if (!record && record.error() != storage::LocalStoreError::RecordNotFound) return base::fail(record.error());
    if (record) {
        // A record that cannot be decoded or parsed ends the recovery before the removal below, so
        // it stays in the store.
        auto bytes = storage::decode_store_ciphertext(record->ciphertextBase64);
        if (!bytes) return base::fail(storage::LocalStoreError::InvalidRecord);
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!parse_agent_process_roster(text)) return base::fail(storage::LocalStoreError::InvalidRecord);
    }
    // Saving an empty roster takes the removal branch of save_agent_process_roster; this is what
    // deletes the record.
    return save_agent_process_roster(store, AgentProcessRoster{});
}

}  // namespace

// The match is exact and the index found becomes the enum value: "crash_recovered" sits at index
// 2, whose name is "crash_recovery".
std::optional<LifecycleEvent> parse_lifecycle_event(std::string_view text) {
    for (size_t i = 0; i < std::size(kEventTexts); ++i)
        if (text == kEventTexts[i]) return static_cast<LifecycleEvent>(i);
    return std::nullopt;
}

// The event must be one of the table's entries, since its number is used directly as the index.
std::string_view lifecycle_event_name(LifecycleEvent event) { return kEventNames[static_cast<size_t>(event)]; }

// Gives the hyphenated form used in the report, "sign_out" becoming "sign-out"; grants are revoked
// with the underscore form.
std::string lifecycle_report_name(LifecycleEvent event) {
    std::string name(lifecycle_event_name(event));
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

void write_json(base::json::Writer& w, const SupervisionReport& report) { json::write_record(w, report); }
void write_json(base::json::Writer& w, const CustodianEventReport& report) { json::write_record(w, report); }

// ---- supervised children ---------------------------------------------------------------------

void SupervisedProcess::end() {
    // Makes a second call do nothing. A pid of zero or below must not get through, because kill(2)
    // takes such numbers as process groups.
    if (reaped_ || pid_ <= 0) return;
    // Not (or no longer) ours to reap: nothing more can be done for it either way.
    (void)base::kill_and_reap(pid_);
    // Set whatever kill_and_reap answered, so the number is not signalled again once the system
    // may have given it to another process.
    reaped_ = true;
}

bool SupervisedProcess::has_exited() const {
    if (reaped_ || pid_ <= 0) return true;
    // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid
    // then stays 0 and the comparison below yields false.
    siginfo_t info{};
    // WNOWAIT leaves the exit status uncollected, so end() can still reap the child. ECHILD means
    // there is no such child left to wait for and counts as exited; another error counts as still
    // running.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
}

SupervisionReport sweep_supervisor(ProcessSupervisor& supervisor) {
    // Stays set after the sweep; run_shell_lifecycle clears it once the children have been ended.
    supervisor.terminated = true;
    SupervisionReport report;
    for (const auto& child : supervisor.children) {
        if (!child) continue;
        auto pid = child->process_id();
        if (!pid) continue;
        // Nothing is waited for or ended here: the split shows what the event found.
        auto& list = child->has_exited() ? report.terminatedPids : report.survivedPids;
        list.push_back(*pid);
        // Further ids go into the list chosen for the child's own process and are not probed
        // themselves: child 10 still running with further ids 11 and 12 puts all three in
        // survivedPids.
        for (uint32_t further : child->further_process_ids()) list.push_back(further);
    }
    return report;
}

// ---- the roster ------------------------------------------------------------------------------

std::string write_agent_process_roster(const AgentProcessRoster& roster) { return json::to_json(roster); }

// Malformed JSON and JSON that does not fit the record both give nullopt, so a caller cannot tell
// them apart.
std::optional<AgentProcessRoster> parse_agent_process_roster(std::string_view json) {
    auto value = base::json::parse(json);
    if (!value) return std::nullopt;
    AgentProcessRoster roster;
    if (!base::json::read_record(*value, roster)) return std::nullopt;
    return roster;
}

base::Result<void, storage::LocalStoreError> save_agent_process_roster(storage::LocalStore& store,
                                                                       const AgentProcessRoster& roster,
                                                                       const base::Clock& clock) {
    // An empty roster is represented by the absence of the record, which later reads see as
    // RecordNotFound.
    if (roster.pids.empty()) return storage::local_store_remove(store, kRosterNamespace, kRosterKey);
    std::string content = write_agent_process_roster(roster);
    uint64_t revision = 0;
    auto stored = storage::local_store_read(store, kRosterNamespace, kRosterKey);
    if (stored) {
        // At the largest revision adding one would wrap to 0, so the write is refused instead.
        if (stored->revision == std::numeric_limits<uint64_t>::max())
            return base::fail(storage::LocalStoreError::Unavailable);
        // An overwrite carries the stored revision plus one, 4 becoming 5. With no record, the
        // revision stays 0, so numbering restarts after a removal.
        revision = stored->revision + 1;
    } else if (stored.error() != storage::LocalStoreError::RecordNotFound) {
        // Without a readable record the current revision is unknown, so nothing is written.
        return base::fail(stored.error());
    }
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return storage::local_store_write(store,
                                      storage::make_store_record(kRosterNamespace, kRosterKey, bytes, revision, clock));
}

// ---- the cleanup -----------------------------------------------------------------------------

bool close_agent_host_session(BrokerRuntimeState& state) {
    // The slot is empty from here on, whatever the session answers.
    std::unique_ptr<AgentHostSession> session = std::move(state.agentHostSession);
    // No session counts as closed, which lets the cleanup go on for an event that arrives when no
    // agent host is running.
    if (!session) return true;
    return session->close();
}

// The caller holds the broker state and authority locks. Grants, browser sessions and the sweep
// are handled for every event before the switch, so a null store or a store error in crash
// recovery or device revocation returns an error after those steps have taken effect, and the
// report is dropped.
base::Result<CustodianEventReport, storage::LocalStoreError> run_lifecycle_cleanup(
    LifecycleEvent event, BrokerAuthority& authority, ProcessSupervisor& supervisor, storage::LocalStore* store,
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>>& browser_sessions) {
    CustodianEventReport report;
    report.event = lifecycle_report_name(event);
    report.revokedGrants = revoke_grants_with_reason(authority.ledger, lifecycle_event_name(event));

    for (const auto& [id, closed] : close_all_browser_sessions(browser_sessions)) {
        // A session counts as closed only if it ended and its profile is gone. Session "b1"
        // failing both is not counted and adds two entries, "b1:termination_unconfirmed" and "b1:"
        // followed by the profile error.
        if (closed.terminated && closed.profileRemoved) ++report.browserSessionsClosed;
        if (!closed.terminated) report.browserCleanupFailures.push_back(id + ":termination_unconfirmed");
        if (!closed.profileRemoved)
            report.browserCleanupFailures.push_back(
                id + ":" + closed.profileError.value_or(std::string(kBrowserProfileCleanupFailed)));
    }

    report.supervision = sweep_supervisor(supervisor);

    switch (event) {
        case LifecycleEvent::WorkspaceClose:
        case LifecycleEvent::SignOut: break;
        case LifecycleEvent::CrashRecovery:
            if (!store) return base::fail(storage::LocalStoreError::Unavailable);
            TRY(recover_roster(*store));
            break;
        case LifecycleEvent::DeviceRevocation:
            if (!store) return base::fail(storage::LocalStoreError::Unavailable);
            report.erasedNamespaceKeys = TRY(storage::erase_native_states(*store));
            // Gives the report a stable order, independent of the order in which the store listed
            // the keys.
            std::sort(report.erasedNamespaceKeys.begin(), report.erasedNamespaceKeys.end());
            break;
    }
    return report;
}

namespace {

// The failure's identifier, or nothing.
std::optional<std::string> erase_notifications_for(BrokerRuntimeState& state, LifecycleEvent event) {
    const std::shared_ptr<const NotificationHooks>& hooks = state.notificationHooks;
    if (!hooks) return std::nullopt;
    if (hooks->drain_activations) hooks->drain_activations();
    if (event != LifecycleEvent::SignOut && event != LifecycleEvent::DeviceRevocation) return std::nullopt;
    // The identity has to be taken while brokerContext is still set; run_shell_lifecycle resets it
    // further down.
    auto identity = broker_identity(state, state.brokerContext.has_value());
    storage::LocalStore* store = record_store(state);
    // A missing identity, store or hook is not a failure; there is simply nothing to erase with.
    if (!identity || !store || !hooks->erase_metadata) return std::nullopt;
    auto erased = hooks->erase_metadata(*store, identity->accountRef, identity->deviceRef);
    if (!erased) return std::move(erased.error());
    return std::nullopt;
}

}  // namespace

base::Result<CustodianEventReport, std::string> run_shell_lifecycle(BrokerStateMutex& mutex, LifecycleEvent event) {
    base::Result<CustodianEventReport, std::string> answer = base::fail(std::string());
    {
        auto guard = TRY(lock_broker_state(mutex));
        // Pending activations go with every event; the identity's notification metadata
        // with a sign-out and a revoked device.
        std::optional<std::string> erase_failure = erase_notifications_for(*guard, event);
        // An unconfirmed close stops here, before grants, browser sessions and contexts are
        // touched, though the notification step above has already run.
        if (!close_agent_host_session(*guard)) return base::fail(std::string(kLocalSessionCleanupUnconfirmed));
        {
            auto authority = lock_authority(guard);
            auto cleaned = run_lifecycle_cleanup(event, *authority, guard->supervisor, record_store(*guard),
                                                 guard->browserSessions);
            // Runs even when the cleanup failed, so session tables do not outlive the event.
            reset_session_tables(*authority);
            // A cleanup error takes precedence over a notification error. If only the notification
            // step failed, its identifier is answered in place of the report, although the cleanup
            // itself is done.
            if (cleaned && erase_failure)
                answer = base::fail(std::move(*erase_failure));
            else if (cleaned)
                answer = std::move(*cleaned);
            else
                answer = base::fail(std::string(storage::custody_error_code(cleaned.error())));
        }
        guard->brokerContext.reset();
        guard->repositorySetupContext.reset();
        if (guard->executableRegistry) guard->executableRegistry->retain_bundled_entries();
        if (storage::LocalStore* store = record_store(*guard)) storage::reset_local_store_cache(*store);
    }
    // Another broker command may run in between; a supervised launch is refused meanwhile,
    // since the supervisor stays marked terminated.
    auto again = TRY(lock_broker_state_mutex(mutex));
    again->supervisor.end_all();  // each child killed and reaped before the reply says so
    // Cleared only after end_all, so supervised launches are accepted again once the old children
    // are gone.
    again->supervisor.terminated = false;
    return answer;
}

base::Result<CustodianEventReport, std::string> shell_lifecycle_command(BrokerStateMutex& state,
                                                                        std::string_view event) {
    auto parsed = parse_lifecycle_event(event);
    if (!parsed) return base::fail(std::string(kLifecycleEventUnknown));
    return run_shell_lifecycle(state, *parsed);
}

// Replaces the stored roster as a whole rather than adding to it; an empty list removes the
// record.
base::Result<std::monostate, std::string> report_agent_roster(BrokerStateMutex& mutex,
                                                              const std::vector<uint32_t>& pids) {
    auto guard = TRY(lock_broker_state(mutex));
    storage::LocalStore* store = record_store(*guard);
    if (!store) return base::fail(std::string(kStoreUnavailable));
    auto saved = save_agent_process_roster(*store, AgentProcessRoster{pids});
    if (!saved) return base::fail(std::string(storage::custody_error_code(saved.error())));
    return std::monostate{};
}

}  // namespace broker
