// The broker state, its lock and marker, contexts, authority tables and command bodies.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/broker/browser_session.hpp"
#include "zorva/broker/grant_commands.hpp"
#include "zorva/broker/frame.hpp"

namespace {

using namespace broker;
using broker_test::at;
using broker_test::kT0;
using broker_test::scope_input;
using broker_test::StateFixture;

// Two locks are told apart here: the full one takes the state's mutex and raises the store's
// in-use marker, the other takes the mutex alone. Each guard sits in its own block so that its
// release can be observed.
TEST(BrokerLock, RaisesTheMarkerAndLowersItOnRelease) {
    StateFixture f;
    {
        auto guard = lock_broker_state(*f.state);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(f.store->in_use_marker().load());
    }
    EXPECT_FALSE(f.store->in_use_marker().load());
    {
        auto alone = lock_broker_state_mutex(*f.state);
        ASSERT_TRUE(alone);
        EXPECT_FALSE(f.store->in_use_marker().load());  // the mutex alone leaves the marker be
    }
    f.store->in_use_marker() = true;  // someone else holds the store
    // The refusal comes after the mutex was taken, so the failing path has to give it back. If it
    // did not, the next line could not lock the mutex.
    EXPECT_EQ(lock_broker_state(*f.state).error(), "fail_closed:encrypted_local_store_unavailable");
    EXPECT_TRUE(lock_broker_state_mutex(*f.state));  // the mutex was released at once
    // A lock attempt that failed must not lower a marker it did not raise, or it would free the
    // store under its real holder.
    EXPECT_TRUE(f.store->in_use_marker().load());
}

TEST(BrokerLock, AFailureUnderTheGuardPoisonsForGoodButLowersTheMarker) {
    StateFixture f;
    try {
        // The guard is destroyed while the exception passes through it. That is how it learns that
        // the body failed, and it still has to lower the marker on the way out.
        auto guard = lock_broker_state(*f.state);
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(f.store->in_use_marker().load());
    // Asking again shows that reporting the poison does not clear it. Both ways of locking answer
    // the same error.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lock_broker_state(*f.state).error(), "broker_state_poisoned");
        EXPECT_EQ(lock_broker_state_mutex(*f.state).error(), "broker_state_poisoned");
    }
    // A command body that goes through the lock gets the poison error as well, before any question
    // of identity is considered.
    EXPECT_EQ(require_broker_identity(*f.state).error(), "broker_state_poisoned");
}

// An identity needs a setup context. A shell context that is present must agree with it on account
// and device, even when no shell is wanted, and the plan is filled in only when a shell is wanted.
// With setup a/d and shell a/d/p the result is a/d/p when wanted and a/d without a plan otherwise.
TEST(BrokerIdentityRules, Table) {
    struct Case {
        const char* name;
        std::optional<BrokerContext> shell;
        std::optional<RepositorySetupContext> setup;
        // Whether an execution lane is active. In the table this turns the setup-only case from an
        // identity into none.
        bool lane;
        // Passed as the second argument of broker_identity: the caller insists on a shell context
        // and gets its plan reference.
        bool want_shell;
        // An empty optional means that no identity may be derived from the two contexts.
        std::optional<BrokerIdentity> expected;
    };
    const BrokerContext shell{"a", "d", "p"};
    const RepositorySetupContext same{"a", "d"};
    const RepositorySetupContext other_device{"a", "d2"};
    const Case cases[] = {
        {"no setup context", shell, std::nullopt, false, true, std::nullopt},
        {"shell matches setup", shell, same, false, true, BrokerIdentity{"a", "d", "p"}},
        {"other device", shell, other_device, false, true, std::nullopt},
        {"other device, no shell wanted", shell, other_device, false, false, std::nullopt},
        {"setup only", std::nullopt, same, false, false, BrokerIdentity{"a", "d", std::nullopt}},
        {"setup only, lane active", std::nullopt, same, true, false, std::nullopt},
        {"shell wanted but absent", std::nullopt, same, false, true, std::nullopt},
        {"matching shell, no shell wanted", shell, same, false, false, BrokerIdentity{"a", "d", std::nullopt}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh state, so contexts or a lane from the previous row cannot leak
        // into this one.
        BrokerRuntimeState state;
        state.brokerContext = c.shell;
        state.repositorySetupContext = c.setup;
        if (c.lane) state.activeExecutionLane = ActiveExecutionLane{.laneId = "lane"};
        EXPECT_EQ(broker_identity(state, c.want_shell), c.expected) << c.name;
    }
    // current_broker_context looks only at the shell context.
    BrokerRuntimeState state;
    state.brokerContext = shell;
    state.repositorySetupContext = other_device;
    // The setup context names another device, which would rule out an identity in the table above,
    // yet the shell context is still returned.
    EXPECT_EQ(current_broker_context(state), shell);
    state.brokerContext.reset();
    EXPECT_EQ(current_broker_context(state).error(), "broker_context_unestablished");
}

TEST(BrokerStateRelease, MembersGoInTheirDeclaredOrder) {
    auto log = std::make_shared<std::vector<std::string>>();
    struct Child final : SupervisedChild {
        explicit Child(std::shared_ptr<std::vector<std::string>> l) : log(std::move(l)) {}
        // Logged from end() and not from the destructor, so the entry proves that releasing the
        // supervisor actually ends its children.
        void end() override { log->push_back("child ended"); }
        std::shared_ptr<std::vector<std::string>> log;
    };
    struct Session final : ManagedBrowserSession {
        explicit Session(std::shared_ptr<std::vector<std::string>> l) : log(std::move(l)) {}
        ~Session() override { log->push_back("browser session released"); }
        std::shared_ptr<std::vector<std::string>> log;
    };
    struct Host final : AgentHostSession {
        explicit Host(std::shared_ptr<std::vector<std::string>> l) : log(std::move(l)) {}
        ~Host() override { log->push_back("agent host released"); }
        std::shared_ptr<std::vector<std::string>> log;
    };
    {
        auto store = std::make_shared<broker_test::RecordingStore>("/x", log);
        auto registry = std::make_shared<broker_test::RecordingRegistry>(log);
        SharedBrokerState state = new_broker_state({store, registry, "/tmp", broker_test::StateFixture().clock});
        // The test drops its own references so that the state holds the last ones. Otherwise the
        // store and the registry would live on in these locals and be logged after everything
        // else.
        store.reset();
        registry.reset();
        // Declared after the state, the guard is destroyed before it at the end of the block, so
        // the mutex is unlocked by the time the members go.
        auto guard = state->lock();
        (*guard)->supervisor.children.push_back(std::make_unique<Child>(log));
        (*guard)->browserSessions["b"] = std::make_unique<Session>(log);
        (*guard)->agentHostSession = std::make_unique<Host>(log);
        (*guard)->executionBindings["k"] = ExecutionBindingV1{};
    }
    // The store goes before the supervised child and the registry after it. The execution binding
    // added above leaves no trace because it logs nothing.
    const std::vector<std::string> expected = {"store released", "child ended", "registry released",
                                               "browser session released", "agent host released"};
    EXPECT_EQ(*log, expected);
}

// The state and the authority inside it have separate locks with separate poison. This follows a
// failure from the inner one to the outer one through a command.
TEST(AuthorityLock, APoisonedAuthorityFailsTheBodyAndPoisonsTheState) {
    StateFixture f;
    f.bind();
    {
        auto guard = f.state->lock();
        // The exception is caught while the state's guard is still held, so only the authority's
        // guard is unwound. The state itself becomes poisoned later, when the command body fails
        // on the authority.
        try {
            auto authority = (*guard)->authority->lock();
            throw std::runtime_error("half-way");
        } catch (const std::runtime_error&) {
        }
    }
    base::Runtime runtime;
    // The command is handed a function that yields the state and a body to run on it. block_on
    // drives it to its reply on this thread.
    auto reply = runtime.block_on(run_broker_command(runtime, [&] { return f.state; }, [](BrokerStateMutex& s) {
        return revoke_all_command(s, "user");
    }));
    // The caller is told only that the command is unavailable; the poison shows when the state is
    // locked directly. The marker is down again in spite of the failure.
    EXPECT_EQ(reply.error().reason, "broker_command_unavailable");
    EXPECT_EQ(lock_broker_state(*f.state).error(), "broker_state_poisoned");
    EXPECT_FALSE(f.store->in_use_marker().load());
}

TEST(AuthorityTables, ModeChangesPurgesAndResetsCancelWaiters) {
    BrokerAuthority a;
    // No session belongs to the project yet, so both calls find nothing to do and answer 0.
    EXPECT_EQ(record_project_mode(a, "proj", "read_only", "r1"), 0u);
    EXPECT_EQ(purge_project_entries(a, "proj"), 0u);

    // The three sessions cover the cases the project filter must tell apart: s1 belongs to proj,
    // s2 to another project, and s3 to none. Cached entries and waiters are tied to these by
    // session key.
    a.projectSessions["s1"] = {"proj", "ask_every_time", "r0"};
    a.projectSessions["s2"] = {"other", std::nullopt, std::nullopt};
    a.projectSessions["s3"] = {std::nullopt, std::nullopt, std::nullopt};
    a.sessionCache.entriesByKey["s1"] = {"x"};
    a.sessionCache.records = {{"s1", "a"}, {"s2", "b"}};
    a.sessionScopes["s1"] = {"scope"};
    auto w1 = std::make_shared<DecisionWaiter>("s1");
    auto w2 = std::make_shared<DecisionWaiter>("s2");
    // This waiter also belongs to s1 but cannot be cancelled properly. It checks that one broken
    // waiter neither stops the change nor is counted.
    auto poisoned = std::make_shared<DecisionWaiter>("s1");
    poisoned->mark_poisoned();
    a.decisionWaiters = {{"k1", w1}, {"k2", w2}, {"k3", poisoned}};

    // One waiter is waited on from a second thread, so the test covers waking a blocked caller and
    // not merely setting a state. If the cancel did not wake it, the wait would run out after 10
    // seconds with another result.
    std::thread waiting([&] { EXPECT_EQ(w1->wait_for(std::chrono::seconds(10)), DecisionWaiter::kCancelled); });
    // The answer is 1 although two waiters are tied to s1, because the poisoned one does not add
    // to it.
    EXPECT_EQ(record_project_mode(a, "proj", "full_access", "r2"), 1u);
    waiting.join();
    // The session takes the new mode and revision, and what was cached or scoped under the old
    // mode is dropped. The record of s2 is the one left over, as its project did not change.
    EXPECT_EQ(a.projectSessions["s1"].mode, "full_access");
    EXPECT_EQ(a.projectSessions["s1"].policyRevision, "r2");
    EXPECT_FALSE(a.sessionCache.entriesByKey.contains("s1"));
    EXPECT_EQ(a.sessionCache.records.size(), 1u);
    EXPECT_FALSE(a.sessionScopes.contains("s1"));
    EXPECT_EQ(a.decisionWaiters.size(), 1u);  // the poisoned waiter left the table too
    // Leaving the table did not change its state, so it was removed without being cancelled.
    EXPECT_EQ(poisoned->state(), DecisionWaiter::kWaiting);

    // A purge cancels the waiter of s2 but, unlike the full reset below, keeps the session entry.
    EXPECT_EQ(purge_project_entries(a, "other"), 1u);
    EXPECT_EQ(w2->state(), DecisionWaiter::kCancelled);
    EXPECT_TRUE(a.projectSessions.contains("s2"));  // entries stay

    a.decisionWaiters["k4"] = std::make_shared<DecisionWaiter>("s9");
    a.ledger.pendingRegistrations["fp"] = {};
    // The reset empties the table, so a reference is taken first to be able to look at the waiter
    // afterwards. Its session s9 has no entry, which shows that the reset does not go by known
    // sessions.
    auto w4 = a.decisionWaiters["k4"];
    reset_session_tables(a);
    EXPECT_TRUE(a.projectSessions.empty() && a.decisionWaiters.empty() && a.ledger.pendingRegistrations.empty());
    EXPECT_EQ(w4->state(), DecisionWaiter::kCancelled);
}

// ---- command bodies ----------------------------------------------------------------------------

TEST(IssueGrantCommand, RefusalsInTheirOrder) {
    StateFixture f;
    // Without a context the command stops before it reaches the ledger, which the next line
    // confirms is still empty.
    EXPECT_EQ(issue_grant_command(*f.state, scope_input()).error(), "broker_context_unestablished");
    EXPECT_TRUE(f.with_ledger([](GrantLedger& l) { return l.grantsById.empty(); }));
    f.bind("plan-1");
    // The parent is a session grant on repo-1. The children below are measured against its
    // resource and its persistence.
    auto parent = issue_grant_command(*f.state, scope_input("repo-1", "session"));
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->planWorkspaceRef, "plan-1");

    // The child starts with two faults, an unknown parent and an empty resource value, and they
    // are mended one at a time. Each answer thus shows which check runs first: the parent lookup
    // comes before completeness.
    IssueGrantScopeInput child = scope_input("", "once");
    child.parentGrantId = "lgr_nope";
    EXPECT_EQ(issue_grant_command(*f.state, child).error(), "grant_parent_unknown");
    child.parentGrantId = parent->grantId;
    EXPECT_EQ(issue_grant_command(*f.state, child).error(), "grant_scope_incomplete");
    // repo-1/src lies within the parent's repo-1, so from here on the resource is acceptable and
    // only the persistence is at fault.
    child.resourceScope.value = "repo-1/src";
    // Persistence is compared exactly, so a capital letter makes it an unknown value rather than
    // another spelling of once.
    child.persistence = "Once";
    EXPECT_EQ(issue_grant_command(*f.state, child).error(), "grant_issue_invalid_input");
    // A device grant would outlast its session parent, and a child may not hold more than its
    // parent.
    child.persistence = "device";
    EXPECT_EQ(issue_grant_command(*f.state, child).error(), "grant_issue_child_subset_violation");

    EXPECT_TRUE(revoke_grant_command(*f.state, parent->grantId, "x"));
    child.persistence = "once";
    EXPECT_EQ(issue_grant_command(*f.state, child).error(), "grant_issue_parent_not_live");
    f.bind("plan-2");  // the revoked parent now belongs to another context
    // The input is the same as in the previous call, where the answer was that the parent is not
    // live. Ownership is therefore checked before liveness, and another context learns nothing
    // about the grant's status.
    EXPECT_EQ(issue_grant_command(*f.state, child).error(), "grant_not_owned_by_context");
    // The refusals above all passed through the lock, and none of them left the marker raised.
    EXPECT_FALSE(f.store->in_use_marker().load());
}

TEST(RevokeCommands, OwnershipUnknownIdsAndCounts) {
    StateFixture f;
    // The context is required before anything is looked up, so even an unknown grant id gets the
    // context error here.
    EXPECT_EQ(revoke_all_command(*f.state, "r").error(), "broker_context_unestablished");
    EXPECT_EQ(revoke_grant_command(*f.state, "lgr_x", "r").error(), "broker_context_unestablished");
    f.bind("plan-1");
    EXPECT_EQ(revoke_all_command(*f.state, "r"), 0u);
    auto grant = issue_grant_command(*f.state, scope_input());
    ASSERT_TRUE(grant);
    f.bind("plan-2");
    // Ownership is judged by the context bound now, not by the one that issued the grant, so
    // moving to plan-2 is enough to be refused.
    EXPECT_EQ(revoke_grant_command(*f.state, grant->grantId, "r").error(), "grant_not_owned_by_context");
    // An unknown id is no error: the reply succeeds with a count of 0. Only a grant that exists
    // and belongs elsewhere is refused.
    auto unknown = revoke_grant_command(*f.state, "lgr_unknown", "r");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(reply_json(*unknown), R"({"count":0,"revokedGrantIds":[]})");
    f.bind("plan-1");
    // Back in the issuing context the same grant can be revoked, so the refused attempt above did
    // not change it.
    auto revoked = revoke_grant_command(*f.state, grant->grantId, "done");
    EXPECT_EQ(reply_json(*revoked), R"({"count":1,"revokedGrantIds":[")" + grant->grantId + R"("]})");
    // Revoking everything replies with a bare number instead of an object. The grant revoked just
    // before is not counted a second time.
    EXPECT_EQ(reply_json(*revoke_all_command(*f.state, "r")), "0");
}

TEST(ResolveDecisionCommand, FallbackReceiptsWhenTheStateCannotServe) {
    StateFixture f;
    // The system clock stands 42 ms ahead of the ledger's clock, so decidedAt reveals which of the
    // two stamped a receipt.
    base::ManualClock system(kT0 + 42);
    ResolveDecisionScopeInput q{"s", "t", "c", "allowed", at(kT0), "process_spawn"};
    // The command succeeds even when it cannot decide: the failure is carried in a denied receipt,
    // so the caller has one shape to handle.
    auto no_context = resolve_decision_command(*f.state, q, system);
    ASSERT_TRUE(no_context);
    const std::string zeros = "sha256:" + std::string(64, '0');
    EXPECT_EQ(to_json(*no_context),
              R"({"receipt":{"contractVersion":"zorva-local.grant.v1","requestId":"vorlan:broker-decision:)" + zeros +
                  R"(","sessionId":"s","turnId":"t","toolCallId":"c","action":"process_spawn","outcome":"denied",)"
                  R"("grantId":null,"requestFingerprintHash":")" +
                  zeros + R"(","decidedBy":"vorlan-zorva-local-broker","decidedAt":")" + at(kT0 + 42) +
                  R"(","reason":"broker_context_unestablished"}})");
    // A fallback receipt is built outside the ledger and leaves no entry in its decision log.
    EXPECT_TRUE(f.with_ledger([](GrantLedger& l) { return l.decisionLog.empty(); }));

    f.store->in_use_marker() = true;
    auto busy = resolve_decision_command(*f.state, q, system);
    EXPECT_EQ(busy->receipt.reason, "fail_closed:encrypted_local_store_unavailable");
    // With the store held by someone else, the receipt keeps only the tool call id. The missing
    // context above still returned the session and turn as given.
    EXPECT_EQ(busy->receipt.sessionId, "");
    EXPECT_EQ(busy->receipt.turnId, "");
    EXPECT_EQ(busy->receipt.toolCallId, "c");
    // Lowered by hand because this test raised it; otherwise the next call would meet the same
    // refusal.
    f.store->in_use_marker() = false;

    f.bind();
    auto decided = resolve_decision_command(*f.state, q, system);
    // With a context bound and the store free, the ledger itself decides. No registration was made
    // for this call, so it is refused, but this time the decision is logged.
    EXPECT_EQ(decided->receipt.reason, "grant_decision_registration_missing");
    EXPECT_EQ(decided->receipt.decidedAt, at(kT0));  // the ledger's clock
    EXPECT_EQ(f.with_ledger([](GrantLedger& l) { return l.decisionLog.size(); }), 1u);
}

// ---- readiness -------------------------------------------------------------------------------------

TEST(Readiness, PartsAndOverall) {
    support::TempDir dir;
    const auto snapshot = dir.path() / "snapshot";
    const auto browser = dir.path() / "browser";
    std::ofstream(browser) << "chromium";
    struct Case {
        const char* name;
        // Whether a snapshot file lies at the path given to the fixture. Custody is unavailable
        // without one, and the store is then not asked to list anything.
        bool snapshot_exists;
        // The error the store is made to answer when it is listed; empty means that listing works.
        std::string list_error;
        bool browser_present;
        // The error the registry is made to answer; empty means that the agent host is in order.
        std::string registry_error;
        std::string json;
    };
    // The overall status is that of the worst part, with unavailable ahead of setup_required and
    // that ahead of ready. On a first run custody is unavailable and the browser needs setup, so
    // the whole is unavailable. An unregistered host only needs setup, while a hash mismatch makes
    // it unavailable.
    const Case cases[] = {
        {"first run", false, "", false, "",
         R"({"contractVersion":"zorva-local.readiness.v1","overall":"unavailable","broker":{"status":"ready"},)"
         R"("custody":{"status":"unavailable"},"browser":{"status":"setup_required","reasonCode":"browser_discovery_failed"},)"
         R"("agentHost":{"status":"ready"}})"},
        {"all there", true, "", true, "",
         R"({"contractVersion":"zorva-local.readiness.v1","overall":"ready","broker":{"status":"ready"},)"
         R"("custody":{"status":"ready"},"browser":{"status":"ready"},"agentHost":{"status":"ready"}})"},
        {"no browser, host not registered", true, "", false, "registry_entry_not_registered",
         R"({"contractVersion":"zorva-local.readiness.v1","overall":"setup_required","broker":{"status":"ready"},)"
         R"("custody":{"status":"ready"},"browser":{"status":"setup_required","reasonCode":"browser_discovery_failed"},)"
         R"("agentHost":{"status":"setup_required","reasonCode":"registry_entry_not_registered"}})"},
        {"changed host, corrupt store", true, "custody_snapshot_corrupt", true, "registry_hash_pin_mismatch",
         R"({"contractVersion":"zorva-local.readiness.v1","overall":"unavailable","broker":{"status":"ready"},)"
         R"("custody":{"status":"unavailable","reasonCode":"custody_snapshot_corrupt"},"browser":{"status":"ready"},)"
         R"("agentHost":{"status":"unavailable","reasonCode":"registry_hash_pin_mismatch"}})"},
        {"store unavailable", true, "fail_closed:encrypted_local_store_unavailable", true, "",
         R"({"contractVersion":"zorva-local.readiness.v1","overall":"unavailable","broker":{"status":"ready"},)"
         R"("custody":{"status":"unavailable"},"browser":{"status":"ready"},"agentHost":{"status":"ready"}})"},
    };
    for (const Case& c : cases) {
        // The folder is shared by the rows, so the snapshot of the previous one is removed before
        // this row decides whether to have its own.
        std::filesystem::remove(snapshot);
        if (c.snapshot_exists) std::ofstream(snapshot) << "x";
        StateFixture f(snapshot);
        f.store->list_error = c.list_error;
        f.registry->error = c.registry_error;
        std::vector<std::filesystem::path> candidates = {dir.path() / "missing", dir.path()};  // a folder does not count
        if (c.browser_present) candidates.push_back(browser);
        auto report = local_readiness(*f.state, candidates);
        ASSERT_TRUE(report) << c.name;
        EXPECT_EQ(reply_json(*report), c.json) << c.name;
        // The log shows whether the store was really consulted: exactly one listing when the
        // snapshot exists, none when it does not.
        EXPECT_EQ(std::count(f.log->begin(), f.log->end(), "list device 1"), c.snapshot_exists ? 1 : 0) << c.name;
    }
    StateFixture busy;
    // A store in use fails the whole report with an error. The same text from a listing, as in the
    // last row, only makes custody unavailable and is left out of its reasonCode.
    busy.store->in_use_marker() = true;
    EXPECT_EQ(local_readiness(*busy.state).error(), "fail_closed:encrypted_local_store_unavailable");
    auto found = find_installed_browser({browser});
    ASSERT_TRUE(found);
    // The digest is taken over the file's content, here the eight bytes of chromium, and not over
    // its path.
    EXPECT_EQ(found->digest, base::digest_text(base::sha256(std::string_view("chromium"))));
    EXPECT_EQ(find_installed_browser({dir.path() / "missing"}).error(), "browser_discovery_failed");
    EXPECT_EQ(browser_candidates(), managed_browser_candidates());
}

// The browser found by an earlier report is not taken on trust: a file gone, turned into a
// FIFO or a folder, or written again answers as it is now, and a FIFO blocks nothing.
TEST(Readiness, TheBrowserIsLookedForAsItIsNow) {
    support::TempDir dir;
    const auto snapshot = dir.path() / "snapshot";
    std::ofstream(snapshot) << "x";
    const auto browser = dir.path() / "browser";
    StateFixture f(snapshot);
    // Every call goes to the same state, so whatever an earlier report may have remembered is in
    // play for the next one. An error is returned as text and so fails the comparison with its
    // reason.
    auto browser_status = [&] {
        auto report = local_readiness(*f.state, {browser});
        return report ? std::string(readiness_status_name(report->browser.status)) : report.error();
    };
    std::ofstream(browser) << "chromium";
    EXPECT_EQ(browser_status(), "ready");
    // The repeated call covers the unchanged file, where a remembered answer would still be right.
    EXPECT_EQ(browser_status(), "ready");
    std::filesystem::remove(browser);
    EXPECT_EQ(browser_status(), "setup_required");
    // Nobody ever writes to this FIFO, so an ordinary open for reading would wait forever. The
    // test finishing at all is part of what is checked.
    ASSERT_EQ(::mkfifo(browser.c_str(), 0600), 0);
    EXPECT_EQ(browser_status(), "setup_required");
    std::filesystem::remove(browser);
    std::filesystem::create_directory(browser);
    EXPECT_EQ(browser_status(), "setup_required");
    std::filesystem::remove(browser);
    // The new content has another length and digest than the first file, and it has to be found
    // again after three reports without a browser.
    std::ofstream(browser) << "chromium, again";
    EXPECT_EQ(browser_status(), "ready");
}

}  // namespace
