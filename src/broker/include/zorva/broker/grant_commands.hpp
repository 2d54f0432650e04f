#pragma once
// Bodies of the grant, revoke and readiness commands. Each runs on the blocking pool inside
// the frame (frame.hpp) and takes the broker lock itself.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json.hpp"
#include "zorva/base/result.hpp"
#include "zorva/broker/grants.hpp"
#include "zorva/broker/state.hpp"

namespace broker {


// "zorva_local_broker_issue_grant", argument "input".
[[nodiscard]] base::Result<GrantRecord, std::string> issue_grant_command(BrokerStateMutex& state,
                                                                         const IssueGrantScopeInput& input);

// "zorva_local_broker_resolve_decision", argument "input". Never an error of its own: a
// state that cannot be locked, or no context, gives a fallback receipt. `clock` stamps
// those fallback receipts (the ledger's clock is behind the lock that failed).
[[nodiscard]] base::Result<GrantDecisionReply, std::string> resolve_decision_command(
    BrokerStateMutex& state, const ResolveDecisionScopeInput& input, const base::Clock& clock = base::SystemClock::instance());

// "zorva_local_broker_revoke_grant", arguments "grant_id" then "reason".
struct RevokeGrantReply {
    RevocationResult result;
};
void write_json(base::json::Writer& w, const RevokeGrantReply& reply);
[[nodiscard]] base::Result<RevokeGrantReply, std::string> revoke_grant_command(BrokerStateMutex& state,
                                                                               std::string_view grant_id,
                                                                               std::string_view reason);

// "zorva_local_broker_revoke_all", argument "reason"; the reply is a bare count.
[[nodiscard]] base::Result<uint64_t, std::string> revoke_all_command(BrokerStateMutex& state, std::string_view reason);

// ---- readiness ------------------------------------------------------------------------------

enum class ReadinessStatus : uint8_t { Ready = 0, SetupRequired = 1, Unavailable = 2 };  // by severity
[[nodiscard]] std::string_view readiness_status_name(ReadinessStatus status);

struct ReadinessPart {
    ReadinessStatus status = ReadinessStatus::Ready;
    std::optional<std::string> reasonCode;
    bool operator==(const ReadinessPart&) const = default;
};

struct ReadinessReport {
    std::string contractVersion = "zorva-local.readiness.v1";
    ReadinessStatus overall = ReadinessStatus::Ready;
    ReadinessPart broker;
    ReadinessPart custody;
    ReadinessPart browser;
    ReadinessPart agentHost;
};
void write_json(base::json::Writer& w, const ReadinessPart& part);
void write_json(base::json::Writer& w, const ReadinessReport& report);

// The managed-browser candidates, searched in order: the browser executables inside the
// five application bundles under "/Applications".
[[nodiscard]] std::vector<std::filesystem::path> browser_candidates();
struct InstalledBrowser {
    std::filesystem::path executable;
    std::string digest;  // "sha256:" + hex of the whole file
};
// The first candidate that is a readable regular file, or "browser_discovery_failed".
[[nodiscard]] base::Result<InstalledBrowser, std::string> find_installed_browser(
    const std::vector<std::filesystem::path>& candidates);

// "zorva_local_readiness": no arguments. The candidate list is built before the lock.
[[nodiscard]] base::Result<ReadinessReport, std::string> local_readiness(BrokerStateMutex& state);
[[nodiscard]] base::Result<ReadinessReport, std::string> local_readiness(
    BrokerStateMutex& state, const std::vector<std::filesystem::path>& candidates);

}  // namespace broker
