#pragma once
// The custodian: what the broker withdraws when the shell reports a lifecycle event
// (workspace closed, signed out, crash recovered, device revoked), and the agent process
// roster kept in the record store across crashes.
//
//   auto event = broker::parse_lifecycle_event("signed_out");     // nullopt: "lifecycle_event_unknown"
//   auto report = broker::run_shell_lifecycle(state, *event);      // CustodianEventReport
//   TRY(broker::report_agent_roster(state, {812, 813}));

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/storage/local_store.hpp"

namespace broker {

inline constexpr std::string_view kLifecycleEventUnknown = "lifecycle_event_unknown";
inline constexpr std::string_view kLocalSessionCleanupUnconfirmed = "local_session_cleanup_unconfirmed";
inline constexpr std::string_view kRosterNamespace = "sessions";
inline constexpr std::string_view kRosterKey = "agent-process-roster";

enum class LifecycleEvent : uint8_t { WorkspaceClose, SignOut, CrashRecovery, DeviceRevocation };
// From the command's event text ("workspace_closed", "signed_out", "crash_recovered",
// "device_revoked"), byte for byte.
[[nodiscard]] std::optional<LifecycleEvent> parse_lifecycle_event(std::string_view text);
// "workspace_close", ...: also the revocation reason.
[[nodiscard]] std::string_view lifecycle_event_name(LifecycleEvent event);
// "workspace-close", ...
[[nodiscard]] std::string lifecycle_report_name(LifecycleEvent event);

struct SupervisionReport {
    std::vector<uint32_t> terminatedPids;
    std::vector<uint32_t> survivedPids;
    bool operator==(const SupervisionReport&) const = default;
};

struct CustodianEventReport {
    std::string event;
    uint64_t revokedGrants = 0;
    SupervisionReport supervision;
    std::vector<std::string> erasedNamespaceKeys;
    std::vector<uint32_t> sweptOrphanPids;
    uint64_t browserSessionsClosed = 0;
    std::vector<std::string> browserCleanupFailures;
};
void write_json(base::json::Writer& w, const SupervisionReport& report);
void write_json(base::json::Writer& w, const CustodianEventReport& report);

// A supervised child process of ours with the further process ids recorded with it. end()
// kills its process group and reaps it.
class SupervisedProcess final : public SupervisedChild {
public:
    explicit SupervisedProcess(pid_t pid, std::vector<uint32_t> further = {})
        : pid_(pid), further_(std::move(further)) {}
    ~SupervisedProcess() override { end(); }
    void end() override;
    std::optional<uint32_t> process_id() const override { return static_cast<uint32_t>(pid_); }
    std::vector<uint32_t> further_process_ids() const override { return further_; }
    bool has_exited() const override;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    std::vector<uint32_t> further_;
    bool reaped_ = false;
};

// Sets the terminated mark and splits every tracked id (each child's own, then its further
// ones) into exited (terminated) and still running (survived), without waiting for or
// ending any child; they are ended later, by run_shell_lifecycle.
[[nodiscard]] SupervisionReport sweep_supervisor(ProcessSupervisor& supervisor);

struct AgentProcessRoster {
    std::vector<uint32_t> pids;
};
[[nodiscard]] std::string write_agent_process_roster(const AgentProcessRoster& roster);
// Exactly {"pids":[...]}: no other member, no array form.
[[nodiscard]] std::optional<AgentProcessRoster> parse_agent_process_roster(std::string_view json);

// An empty roster removes the record.
[[nodiscard]] base::Result<void, storage::LocalStoreError> save_agent_process_roster(
    storage::LocalStore& store, const AgentProcessRoster& roster,
    const base::Clock& clock = base::SystemClock::instance());

// The cleanup proper, with the broker and authority locks held. `store` is null while the
// broker holds a stand-in store: crash recovery and device revocation then fail as the
// store would ("fail_closed:encrypted_local_store_unavailable").
[[nodiscard]] base::Result<CustodianEventReport, storage::LocalStoreError> run_lifecycle_cleanup(
    LifecycleEvent event, BrokerAuthority& authority, ProcessSupervisor& supervisor, storage::LocalStore* store,
    std::map<std::string, std::unique_ptr<ManagedBrowserSession>>& browser_sessions);

// The body of "zorva_local_shell_lifecycle" (and of the native sign-out, with SignOut).
[[nodiscard]] base::Result<CustodianEventReport, std::string> run_shell_lifecycle(BrokerStateMutex& state,
                                                                                  LifecycleEvent event);
// The command's body: the event text is matched before anything is locked.
[[nodiscard]] base::Result<CustodianEventReport, std::string> shell_lifecycle_command(BrokerStateMutex& state,
                                                                                      std::string_view event);

// The body of "zorva_local_report_agent_roster"; needs no context.
[[nodiscard]] base::Result<std::monostate, std::string> report_agent_roster(BrokerStateMutex& state,
                                                                            const std::vector<uint32_t>& pids);

// Takes the agent-host session out of its slot; true when there was none or its end was
// confirmed.
[[nodiscard]] bool close_agent_host_session(BrokerRuntimeState& state);

}  // namespace broker
