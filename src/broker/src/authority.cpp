/*
 * Settles blocked grant decisions and edits the per-session tables of a BrokerAuthority when a
 * project's mode changes, its entries are purged, or everything is reset. The project functions
 * first gather the keys of the sessions tied to the project, then work through the tables by key.
 * They take a plain reference and lock nothing, so the caller must already hold the authority
 * lock. Each waiter has its own mutex and condition variable, which lets cancel wake a thread
 * blocked in wait_for.
 */
#include "zorva/broker/authority.hpp"

#include <algorithm>

namespace broker {

void DecisionWaiter::cancel() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return;
    // A state that has already left kWaiting is kept, so a late cancel cannot overwrite an earlier
    // outcome.
    if (state_ == kWaiting) state_ = kCancelled;
    lock.unlock();
    changed_.notify_all();
}

void DecisionWaiter::mark_poisoned() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

int DecisionWaiter::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

int DecisionWaiter::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a state settled before the wait began. After a
    // timeout the result is still kWaiting.
    changed_.wait_for(lock, timeout, [this] { return state_ != kWaiting; });
    return state_;
}

SharedAuthority new_broker_authority(GrantLedger ledger) {
    BrokerAuthority authority;
    authority.ledger = std::move(ledger);
    return std::make_shared<base::Guarded<BrokerAuthority>>(std::move(authority));
}

namespace {

// Takes every waiter of the session out of the table and cancels it.
uint64_t cancel_waiters_of(BrokerAuthority& authority, const std::string& session_key) {
    uint64_t taken = 0;
    // The header has no increment because erase already returns the next iterator.
    for (auto it = authority.decisionWaiters.begin(); it != authority.decisionWaiters.end();) {
        if (it->second->session_key() != session_key) {
            ++it;
            continue;
        }
        it->second->cancel();
        it = authority.decisionWaiters.erase(it);
        ++taken;
    }
    return taken;
}

void drop_cache_records_of(SessionCache& cache, const std::string& session_key) {
    // A record's first element is its session key; the empty check comes first because front()
    // needs an element.
    std::erase_if(cache.records,
                  [&](const std::vector<std::string>& r) { return !r.empty() && r.front() == session_key; });
}

std::vector<std::string> sessions_of_project(const BrokerAuthority& authority, std::string_view project_ref) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : authority.projectSessions)
        if (entry.projectRef && *entry.projectRef == project_ref) keys.push_back(key);
    return keys;
}

}  // namespace

// Cached answers, scopes and waiters go as well, so they do not outlive the mode they arose under.
// Returns the number of sessions, whereas purge_project_entries returns the number of waiters
// cancelled.
uint64_t record_project_mode(BrokerAuthority& authority, std::string_view project_ref, std::string_view mode,
                             std::string_view policy_revision) {
    std::vector<std::string> keys = sessions_of_project(authority, project_ref);
    for (const std::string& key : keys) {
        ProjectSessionEntry& entry = authority.projectSessions[key];
        entry.mode = std::string(mode);
        entry.policyRevision = std::string(policy_revision);
    }
    for (const std::string& key : keys) {
        authority.sessionCache.entriesByKey.erase(key);
        drop_cache_records_of(authority.sessionCache, key);
        authority.sessionScopes.erase(key);
        (void)cancel_waiters_of(authority, key);
    }
    return keys.size();
}

uint64_t purge_project_entries(BrokerAuthority& authority, std::string_view project_ref) {
    uint64_t taken = 0;
    for (const std::string& key : sessions_of_project(authority, project_ref)) {
        drop_cache_records_of(authority.sessionCache, key);
        taken += cancel_waiters_of(authority, key);
    }
    return taken;
}

void reset_session_tables(BrokerAuthority& authority) {
    authority.projectSessions.clear();
    authority.sessionExtras.clear();
    authority.sessionCache = SessionCache{};
    authority.sessionScopes.clear();
    authority.ledger.pendingRegistrations.clear();
    // Cancelled before the table is cleared, so blocked threads are woken.
    for (auto& [key, waiter] : authority.decisionWaiters) waiter->cancel();
    authority.decisionWaiters.clear();
}

}  // namespace broker
