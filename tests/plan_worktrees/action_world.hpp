/*
 * Ties a real repository, a record store and a broker state to one set of ids, so that a test can
 * run a whole plan worktree action and then look at what it left. Construction binds the context,
 * saves the world's record and, by default, writes the receipts of a finished lane. A test then
 * usually takes a digest from a preflight and hands it to the removal or integration helper. Those
 * bodies work through the broker state, while the load and save helpers go straight to the same
 * underlying store, so both sides see each other's writes.
 */
#pragma once
// A plan worktree as the commands meet it: the plan-worktree world (real git, catalog,
// worktree) under a broker state over a real record store, with the shell context bound,
// the plan's record stored and its execution lane settled. Helpers call the preflight,
// removal and integration bodies as the commands do.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/storage_support.hpp"
#include "support/plan_worktree_world.hpp"
#include "zorva/base/runtime.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/local_execution/hooks.hpp"
#include "zorva/local_execution/lifecycle.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/plan_worktrees/integration.hpp"
#include "zorva/plan_worktrees/preflight.hpp"
#include "zorva/plan_worktrees/removal.hpp"
#include "zorva/plan_worktrees/store.hpp"

namespace zorva::plan_worktrees::testing {

namespace fs = std::filesystem;

inline const std::string kPlanId = "plan-1";

class ActionWorld {
public:
    // Every member already has its value when this body runs, since the default member
    // initializers below come first. Pass settled as false to start with no lane receipts, then
    // call settle with the values the test wants.
    explicit ActionWorld(support::PlanWorktreeWorld::Options options = {}, bool settled = true)
        : world(std::move(options)) {
        {
            // The guard has a block of its own so that the state's lock is released before the
            // record and receipts are written.
            auto guard = state->lock();
            (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
            (*guard)->workspaceLifecycle = local_execution::workspace_lifecycle_reader();
        }
        // EXPECT and not ASSERT, because ASSERT returns from the enclosing function and does not
        // compile in a constructor.
        EXPECT_TRUE(save_plan_worktree_record(records, world.record()));
        if (settled) settle();
    }

    const std::string& id() const { return world.record().planWorktreeId; }

    // The lane of the plan's accepted revision started and ended, cleaned up.
    void settle(const std::string& plan = kPlanId, const std::string& workspace = "pws-1", char lane_digit = '1') {
        local_execution::LocalStoreRecords lane(*store);
        broker::ExecutionBindingV1 binding{1,        "acct-1", "device-1", plan,      "rev-1", workspace,
                                           "conn-1", "repo-1", "conv-1",   "kelkel.local-driver.v1",
                                           "sha256:" + std::string(64, 'a')};
        local_execution::ExecutionReceipt start;
        // The digit keeps ids of several lanes apart while each stays 32 characters after its
        // prefix. With '1' the start receipt ends in "11", the end receipt in "12" and the lane id
        // in "1"; with '2' they end in "21", "22" and "2".
        start.receiptId = "lrx_" + std::string(30, '0') + lane_digit + "1";
        start.laneId = "lln_" + std::string(31, '0') + lane_digit;
        start.binding = binding;
        start.occurredAt = 1'700'000'000'000;
        start.evidenceDigest = std::string(local_execution::kEmptyEvidenceDigest);
        // Copied once the start is filled, so both receipts share lane, binding and time; only
        // what is set below differs.
        local_execution::ExecutionReceipt end = start;
        end.receiptId = "lrx_" + std::string(30, '0') + lane_digit + "2";
        end.kind = local_execution::LocalExecutionKind::Completed;
        end.sequence = 1;
        // Links the end to the start, which is why the start is saved first.
        end.predecessorReceiptId = start.receiptId;
        end.evidenceDigest = "sha256:" + std::string(64, 'a');
        end.cleanupComplete = true;
        ASSERT_TRUE(local_execution::save_workspace_lifecycle(lane, "acct-1", "device-1", binding, start,
                                                              "2026-01-01T00:00:00.000Z"));
        ASSERT_TRUE(local_execution::save_workspace_lifecycle(lane, "acct-1", "device-1", binding, end,
                                                              "2026-01-01T00:00:01.000Z"));
    }

    // Reads the subject anew on each call, so changes a test made to the record or the repository
    // since the last call are taken in. A failed read fails the test and returns a default
    // preflight instead of dereferencing the error.
    PlanWorktreePreflight preflight(PlanWorktreePreflightAction action,
                                    std::optional<std::string> target = std::nullopt) {
        auto subject = read_preflight_subject(*state, kPlanId, id());
        EXPECT_TRUE(subject) << (subject ? "" : subject.error());
        if (!subject) return {};
        return preflight_plan_worktree_action(*subject, action, target);
    }
    // For the path where the action is expected to be available. If it is not, the test fails with
    // the preflight's reason and an empty string may come back.
    std::string digest(PlanWorktreePreflightAction action, std::optional<std::string> target = std::nullopt) {
        PlanWorktreePreflight p = preflight(action, std::move(target));
        EXPECT_TRUE(p.available) << p.reason.value_or("");
        EXPECT_TRUE(p.preflightDigest);
        return p.preflightDigest.value_or("");
    }

    base::Result<PlanWorktreeActionResult, std::string> remove(const std::string& digest, RecordStore* through = nullptr,
                                                               bool confirm = true) {
        return remove_plan_worktree(*state, kPlanId, id(), digest, confirm, through);
    }

    IntegrateRequest request(const std::string& digest, std::string target = "main") const {
        return IntegrateRequest{kPlanId, world.record().planWorktreeId, std::move(target), digest, true};
    }
    // The integration command's body, to its end.
    broker::BrokerReply integrate(IntegrateRequest request, IntegrationSeams seams = {}) {
        // The source captures its own copy of the state handle, so it does not depend on this
        // object or on the local variable.
        broker::SharedBrokerState shared = state;
        broker::BrokerStateSource source = [shared] { return shared; };
        return runtime.block_on(integrate_plan_worktree(runtime, std::move(source), std::move(request), std::move(seams)));
    }
    // Folds both outcomes into one string, so that a single comparison covers a reply and a
    // rejection alike.
    std::string integrate_text(IntegrateRequest request, IntegrationSeams seams = {}) {
        auto reply = integrate(std::move(request), std::move(seams));
        return reply ? *reply : "rejected " + reply.error().reason;
    }

    // The load has two layers: the read may fail, or it may succeed and find no record. Both fail
    // the test and give a default record.
    PlanWorktreeRecordV1 stored_record() {
        auto loaded = load_plan_worktree_record(records, plan_key_parts(world.record()));
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : PlanWorktreeRecordV1{};
    }
    // Unlike a missing record, a missing intent is a valid answer here; only a failed read fails
    // the test.
    std::optional<PlanWorktreeIntentV1> intent(PlanWorktreeIntentKind kind) {
        auto loaded = load_plan_worktree_intent(records, plan_key_parts(world.record()), kind);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    void save(const PlanWorktreeRecordV1& record) { ASSERT_TRUE(save_plan_worktree_record(records, record)); }

    // The order of these members matters. The store's path comes from the world, the state needs
    // the store and the world's root, and the records refer to the store. Destruction runs
    // backwards, so the runtime goes first and the world last.
    support::PlanWorktreeWorld world;
    std::shared_ptr<storage::LocalStore> store = storage::new_local_store(
        "install-1", world.sandbox().root() / "records", std::make_shared<storage_test::MemorySecretBackend>());
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(store), nullptr, world.root().catalog_base,
         broker::system_grant_clock()});
    LocalStoreRecords records{*store};
    base::Runtime runtime;
};

// The JSON text of an action result, for comparing whole replies.
inline std::string result_text(PlanWorktreeActionStatus status, std::optional<std::string> reason) {
    return action_result_to_json(make_plan_worktree_action_result(status, std::move(reason), std::nullopt));
}

}  // namespace zorva::plan_worktrees::testing
