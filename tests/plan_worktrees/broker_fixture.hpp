/*
 * Sets up a broker state for tests that call the plan worktree bodies directly and plant their own
 * data. Construction binds both contexts but saves no record and installs no lane lifecycle, so a
 * test calls save and settle for what it needs. The state and the record helpers share one store,
 * so a planted record is visible to the bodies at once. Lane facts come from a fixed answer, not
 * from stored receipts.
 */
#pragma once
// A broker state over a real record store for the plan-worktree bodies: the world's
// repository and catalog, the broker and repository-setup contexts of its record's
// account and device, and the record store itself for planting records and intents.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "storage/storage_support.hpp"
#include "support/plan_worktree_world.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/broker/state.hpp"
#include "zorva/plan_worktrees/plan_access.hpp"

namespace plan_worktrees_test {

namespace fs = std::filesystem;
using namespace zorva::plan_worktrees;

struct PlanBroker {
    explicit PlanBroker(support::PlanWorktreeWorld::Options options = {}) : world(std::move(options)) {
        auto guard = state->lock();
        (*guard)->brokerContext = broker::BrokerContext{"acct-1", "device-1", "pws-1"};
        (*guard)->repositorySetupContext = broker::RepositorySetupContext{"acct-1", "device-1"};
    }

    broker::BrokerContext context() const { return {"acct-1", "device-1", "pws-1"}; }
    // The lane lifecycle the settlement reads: settled for the record's revision.
    void settle(bool terminal = true, bool cleaned = true, std::string revision = "rev-1") {
        // The reader ignores the ids it is asked about and gives the same facts for any lane. It
        // captures by value because it outlives this call. Calling settle again replaces it; false
        // for terminal or cleaned describes a lane that has not ended or not been cleaned up.
        auto guard = state->lock();
        (*guard)->workspaceLifecycle = [=](broker::BrokerRuntimeState&, std::string_view, std::string_view,
                                           std::string_view, std::string_view)
            -> base::Result<std::optional<broker::WorkspaceLifecycleFacts>, std::string> {
            return std::optional<broker::WorkspaceLifecycleFacts>(
                broker::WorkspaceLifecycleFacts{revision, terminal, cleaned});
        };
    }
    void save(const PlanWorktreeRecordV1& record) { ASSERT_TRUE(save_plan_worktree_record(records, record)); }
    // A failed read and a missing record both come back as nothing, so this cannot tell the two
    // apart.
    std::optional<PlanWorktreeRecordV1> load(const PlanWorktreeRecordV1& like) {
        auto loaded = load_plan_worktree_record(records, plan_key_parts(like));
        return loaded ? *loaded : std::nullopt;
    }
    std::optional<PlanWorktreeIntentV1> intent(const PlanWorktreeRecordV1& like, PlanWorktreeIntentKind kind) {
        auto loaded = load_plan_worktree_intent(records, plan_key_parts(like), kind);
        return loaded ? *loaded : std::nullopt;
    }
    // Every byte the store keeps, by file.
    std::map<std::string, std::string> store_bytes() const {
        // Comparing a map taken before an action with one taken after shows whether anything in
        // the store was written, added or deleted.
        std::map<std::string, std::string> bytes;
        for (const auto& entry : fs::recursive_directory_iterator(world.sandbox().root() / "store")) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // The empty braces are the end-of-stream iterator, so the string takes the whole file,
            // zero bytes included.
            bytes[entry.path().string()] = {std::istreambuf_iterator<char>(in), {}};
        }
        return bytes;
    }

    // Must stay the first member: the store lies in its sandbox, and the members after that build
    // on both.
    support::PlanWorktreeWorld world;
    std::shared_ptr<storage::LocalStore> local = storage::new_local_store(
        "plan-broker-test", world.sandbox().root() / "store", std::make_shared<storage_test::MemorySecretBackend>());
    broker::SharedBrokerState state = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(local), nullptr, world.root().catalog_base,
         broker::system_grant_clock()});
    LocalStoreRecords records{*local};
};

// Account, device, plan, revision, workspace and repository handle come from the record, so the
// binding agrees with it even after a test has changed them. The rest are fixed values.
inline broker::ExecutionBindingV1 binding_of(const PlanWorktreeRecordV1& record) {
    broker::ExecutionBindingV1 b;
    b.accountId = record.accountRef;
    b.deviceId = record.deviceRef;
    b.planId = record.planId;
    b.acceptedRevisionId = record.acceptedSource.acceptedRevisionId;
    b.planWorkspaceId = record.acceptedSource.planWorkspaceId;
    b.repositoryConnectionId = "conn-1";
    b.repositoryHandleId = record.repositoryHandleId;
    b.directConversationId = "conv-1";
    b.localRuntimeReleaseId = "rel-1";
    b.draftFingerprint = "sha256:" + std::string(64, 'b');
    return b;
}

}  // namespace plan_worktrees_test
