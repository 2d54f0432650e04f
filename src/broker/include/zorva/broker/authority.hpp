#pragma once
// The broker authority: the grant ledger and the authority's session tables, behind the
// "authority lock". It is only ever locked while the broker state lock is held, and each
// guard in state.hpp holds it for one operation.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorva/base/guarded.hpp"
#include "zorva/broker/grants.hpp"

namespace broker {

// A thread waiting for the user's decision on a session's permission request. Its state
// moves once, from waiting to cancelled, under its own mutex; a holder that failed
// half-way marks the waiter poisoned, and a poisoned waiter is dropped without waking.
class DecisionWaiter {
public:
    static constexpr int kWaiting = 2;
    static constexpr int kCancelled = 1;

    explicit DecisionWaiter(std::string session_key) : sessionKey_(std::move(session_key)) {}
    const std::string& session_key() const { return sessionKey_; }

    // Cancels a waiting waiter and wakes everyone; a poisoned one is left as it is.
    void cancel();
    void mark_poisoned();
    int state() const;
    // Blocks until cancelled or until `timeout` passes; returns the state then.
    int wait_for(std::chrono::milliseconds timeout);

private:
    std::string sessionKey_;
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    int state_ = kWaiting;
    std::condition_variable changed_;
};

struct SessionCache {
    std::unordered_set<std::string> sessionKeys;
    std::unordered_map<std::string, std::vector<std::string>> entriesByKey;  // key -> texts
    std::vector<std::vector<std::string>> records;                          // first text: the session key
};

struct ProjectSessionEntry {
    std::optional<std::string> projectRef;
    std::optional<std::string> mode;
    std::optional<std::string> policyRevision;
};

struct BrokerAuthority {
    GrantLedger ledger;
    SessionCache sessionCache;
    std::unordered_map<std::string, ProjectSessionEntry> projectSessions;
    std::unordered_map<std::string, std::string> sessionExtras;
    std::unordered_map<std::string, std::shared_ptr<DecisionWaiter>> decisionWaiters;
    std::unordered_map<std::string, std::set<std::string>> sessionScopes;
};

// The authority behind its lock, shared through BrokerRuntimeState::authority.
using SharedAuthority = std::shared_ptr<base::Guarded<BrokerAuthority>>;
[[nodiscard]] SharedAuthority new_broker_authority(GrantLedger ledger);

// Table operations; each runs with the authority lock held.
// Number of projectSessions entries updated.
[[nodiscard]] uint64_t record_project_mode(BrokerAuthority& authority, std::string_view project_ref,
                                           std::string_view mode, std::string_view policy_revision);
// Number of decision waiters taken out (and cancelled).
[[nodiscard]] uint64_t purge_project_entries(BrokerAuthority& authority, std::string_view project_ref);
void reset_session_tables(BrokerAuthority& authority);

}  // namespace broker
