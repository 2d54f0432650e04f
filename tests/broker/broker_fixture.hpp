/*
 * Builds a broker state whose time, store and executable registry are under the test's control.
 * StateFixture creates the clock and the log first, hands the log to both recording classes, and
 * passes them to new_broker_state. The store writes its listings and its release to that log, the
 * registry only its release, so a test can check what happened and in which order. Setting a
 * public error string makes the matching call fail.
 */
#pragma once
// Shared pieces of the broker tests: a manual clock, grant inputs and a state with a store
// that records what happens to it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/broker/grants.hpp"
#include "zorva/broker/state.hpp"

namespace broker_test {

// 2025-01-01T00:00:00.000Z
inline constexpr int64_t kT0 = 1735689600000;

inline std::string at(int64_t millis) { return base::format_rfc3339_millis(millis); }

// The defaults describe a session grant for "repo-1" that starts at kT0 and lasts one hour,
// 3,600,000 ms. A test for expiry passes its own times.
inline broker::IssueGrantScopeInput scope_input(std::string value = "repo-1", std::string persistence = "session",
                                                int64_t issued = kT0, int64_t expires = kT0 + 3'600'000) {
    broker::IssueGrantScopeInput in;
    in.action = "repository_read";
    in.resourceScope = {"repository", std::move(value)};
    in.persistence = std::move(persistence);
    in.issuedAt = at(issued);
    in.expiresAt = at(expires);
    return in;
}

// The account and device match those set by StateFixture::bind; only the plan varies, so another
// plan gives a grant outside the bound context.
inline broker::GrantIssueInput issue_input(broker::IssueGrantScopeInput scope, std::string plan = "plan-1") {
    return broker::GrantIssueInput{"acct-1", "dev-1", std::move(plan), std::move(scope)};
}

// The record store as the broker sees it, with a log of calls shared by the test.
class RecordingStore final : public broker::BrokerStore {
public:
    RecordingStore(std::filesystem::path snapshot, std::shared_ptr<std::vector<std::string>> log)
        : snapshot_(std::move(snapshot)), log_(std::move(log)) {}
    // Runs when the last owner lets go. The store holds its own share of the log, so this write is
    // valid even if the fixture's share is gone.
    ~RecordingStore() override { log_->push_back("store released"); }
    const std::string& label() const override { return label_; }
    std::atomic<bool>& in_use_marker() override { return in_use_; }
    std::filesystem::path snapshot_path() const override { return snapshot_; }
    base::Result<std::vector<std::string>, std::string> list_keys(std::string_view ns, size_t limit) override {
        // Logged before the error check, so a failing call leaves its entry too. A limit of 10 on
        // "grants" gives "list grants 10".
        log_->push_back("list " + std::string(ns) + " " + std::to_string(limit));
        if (!list_error.empty()) return base::fail(list_error);
        return std::vector<std::string>{};
    }
    // Empty means that list_keys succeeds, with no keys.
    std::string list_error;

private:
    std::string label_ = "install-1";
    std::filesystem::path snapshot_;
    std::shared_ptr<std::vector<std::string>> log_;
    std::atomic<bool> in_use_{false};
};

class RecordingRegistry final : public broker::ExecutableRegistry {
public:
    explicit RecordingRegistry(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
    ~RecordingRegistry() override { log_->push_back("registry released"); }
    base::Result<void, std::string> verify_sidecar_host_pin() override {
        if (!error.empty()) return base::fail(error);
        return {};
    }
    // Empty means that the pin check passes; other text is returned as its error.
    std::string error;

private:
    std::shared_ptr<std::vector<std::string>> log_;
};

struct StateFixture {
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kT0);
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    // The fixture keeps a share of the store and the registry, so resetting the state alone does
    // not log their release; these members must be reset as well.
    std::shared_ptr<RecordingStore> store;
    std::shared_ptr<RecordingRegistry> registry;
    broker::SharedBrokerState state;

    explicit StateFixture(std::filesystem::path snapshot = "/nonexistent/snapshot") {
        store = std::make_shared<RecordingStore>(std::move(snapshot), log);
        registry = std::make_shared<RecordingRegistry>(log);
        state = broker::new_broker_state({store, registry, "/tmp/state", clock});
    }

    // Writes the context directly instead of going through bind_shell_session, so nothing is
    // revoked.
    void bind(std::string plan = "plan-1") {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "dev-1", std::move(plan)};
    }

    // Runs fn on the ledger under the authority lock, without the broker lock (tests only).
    template <class F>
    auto with_ledger(F fn) {
        // The authority is reached through the state, so the state's lock is taken first. Both
        // guards last until the result of fn is built. It is returned by value, so a reference
        // into the ledger is copied under the locks, but a pointer would outlive them.
        auto guard = state->lock();
        auto authority = (*guard)->authority->lock();
        return fn((*authority)->ledger);
    }
};

}  // namespace broker_test
