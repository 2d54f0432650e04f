/*
 * Builds a complete broker state on a real record store, so tests can run commands against actual
 * files without a system keychain. A context has to be bound before commands that need one; grants
 * are then issued through the broker's own code and counted against the manual clock, which makes
 * expiry a matter of moving that clock. No registry is supplied.
 */
#pragma once
// A broker state over a real record store in a temporary folder (in-memory root secrets),
// with a manual clock for the grant ledger.
#include <filesystem>
#include <memory>
#include <string>

#include "broker_fixture.hpp"
#include "storage/storage_support.hpp"
#include "support/temp_dir.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/storage/local_store.hpp"

namespace broker_test {

struct StoreStateFixture {
    support::TempDir temp;
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kT0);
    std::shared_ptr<storage_test::MemorySecretBackend> backend = std::make_shared<storage_test::MemorySecretBackend>();
    // Members are initialised in the order they are declared, and each builds on earlier ones: the
    // root on the folder, the store on the root and backend, the state on the store. Reordering
    // them would use members before they exist. Destruction runs backwards, so the folder outlives
    // the store.
    std::filesystem::path stateRoot = temp.path() / "state";
    std::shared_ptr<storage::LocalStore> store = storage::new_local_store("install-1", stateRoot, backend);
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(store), nullptr, stateRoot, clock});

    // Writes the context directly instead of going through the bind command, so grants already
    // issued are left as they are.
    void bind(std::string account = "acct-1", std::string device = "dev-1", std::string plan = "plan-1") {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{std::move(account), std::move(device), std::move(plan)};
    }
    void bind_setup(std::string account = "acct-1", std::string device = "dev-1") {
        auto guard = state->lock();
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{std::move(account), std::move(device)};
    }

    // Issues a live grant for the bound context under both locks.
    broker::GrantRecord issue(std::string action, std::string kind, std::string value, std::string plan = "plan-1",
                              std::string persistence = "session") {
        auto guard = broker::lock_broker_state(*state);
        EXPECT_TRUE(guard.has_value());
        broker::IssueGrantScopeInput in = scope_input(std::move(value), std::move(persistence));
        in.action = std::move(action);
        in.resourceScope.kind = std::move(kind);
        auto grant = broker::issue_grant_locked(*guard, issue_input(std::move(in), std::move(plan)));
        EXPECT_TRUE(grant.has_value());
        // A failed issue is recorded as a test failure and yields an empty record.
        return grant ? *grant : broker::GrantRecord{};
    }

    size_t live_grants() {
        auto guard = state->lock();
        auto authority = (*guard)->authority->lock();
        size_t n = 0;
        for (const auto& [id, g] : (*authority)->ledger.grantsById)
            if (broker::grant_status_at(g, clock->now_millis()) == broker::GrantStatus::Active) ++n;
        return n;
    }
};

}  // namespace broker_test
