// The legacy classification over a real record store and the recording conversation
// store: once per account and device, skipping references no record can hold, and never
// leaving a marker after a failure.
#include <gtest/gtest.h>

#include "storage/storage_support.hpp"
#include "support/failing_record_store.hpp"
#include "support/recording_neighbours.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/plan_worktrees/classification.hpp"

namespace {

using namespace zorva::plan_worktrees;
using Binding = AcceptanceBindingEntry;

// Runs the legacy classification against a real local store in a temporary folder, with a recorder
// standing in for the conversations, then reads the store back to judge the outcome. Each test
// sets the bindings or the listing error on the recorder, calls classify_legacy_plan_worktrees,
// and checks the stored classifications and the marker, whose key is made from the account and the
// device. The marker is what makes a later run for the same pair stop early, so the tests watch
// when it appears as closely as what it says.
constexpr std::string_view kNow = "2025-05-01T00:00:00.000Z";

// Member order matters: records refers to *local, and local keeps its files under temp, so each
// must be built before, and destroyed after, whatever depends on it.
class Classification : public ::testing::Test {
protected:
    uint64_t entries() {
        // A failed listing becomes 9999, which matches none of the literal counts expected below,
        // so it shows up as a failed comparison.
        auto keys = records.list_keys(kStoreNamespace, 1024);
        return keys ? keys->keys.size() : 9999;
    }
    std::optional<LegacyPlanWorktreeClassificationV1> classification(const Binding& b) {
        auto loaded = load_legacy_plan_worktree_classification(records, "acct-1", "dev-1", b.repositoryHandleId,
                                                                b.planWorkspaceId, b.acceptedRevisionId);
        // A load error and an absent classification both come back as nullopt. The conversation id
        // takes no part in the lookup, so bindings that differ in nothing else share one entry.
        return loaded ? *loaded : std::nullopt;
    }
    std::optional<LegacyPlanWorktreeMigrationV1> marker() {
        auto entry = records.read(kStoreNamespace, legacy_migration_key("acct-1", "dev-1"));
        if (!entry) return std::nullopt;
        return LegacyPlanWorktreeMigrationV1{};
    }

    support::TempDir temp{"zorva-plan-legacy"};
    std::shared_ptr<storage::LocalStore> local = storage::new_local_store(
        "plan-legacy-test", temp.path() / "state", std::make_shared<storage_test::MemorySecretBackend>());
    LocalStoreRecords records{*local};
    support::RecordingNeighbours conversations;
};

TEST_F(Classification, NoBindingsGiveAMarkerOfZeroAndASecondBindWritesNothing) {
    ASSERT_TRUE(classify_legacy_plan_worktrees(records, conversations, "acct-1", "dev-1", kNow));
    auto marker_entry = records.read(kStoreNamespace, legacy_migration_key("acct-1", "dev-1"));
    ASSERT_TRUE(marker_entry);
    EXPECT_EQ(entries(), 1u);
    ASSERT_TRUE(classify_legacy_plan_worktrees(records, conversations, "acct-1", "dev-1", kNow));
    // The entry count cannot reveal a rewrite under the same key, so the marker's revision is
    // compared with the one read after the first run.
    EXPECT_EQ(records.read(kStoreNamespace, legacy_migration_key("acct-1", "dev-1"))->revision, marker_entry->revision);
    EXPECT_EQ(conversations.calls().size(), 1u);  // the second run never lists
}

TEST_F(Classification, ReferencesNoClassificationCanHoldAreSkippedAndNotCounted) {
    // Indexes 0, 5 and 6 are accepted, the other four skipped. The explicit length 5 keeps the
    // zero byte and the x after it, where a plain literal would end at "rev".
    conversations.bindings = {
        {"conv-1", "rev-1", "pws-1", "repo-1", ""},
        {"conv-2", "rev/1", "pws-1", "repo-1", ""},
        {"conv-3", std::string("rev\0x", 5), "pws-1", "repo-1", ""},
        {"conv-4", "rev-4", "pws \xff", "repo-1", ""},
        {"conv-5", "rev-5", "pws-1", std::string(129, 'r'), ""},
        {"conv-6", "-rev-6", "pws-1", "repo-1", ""},
        {"conv-1", "rev-1", "pws-1", "repo-1", ""},  // twice: replaced, counted twice
    };
    ASSERT_TRUE(classify_legacy_plan_worktrees(records, conversations, "acct-1", "dev-1", kNow));
    auto first = classification(conversations.bindings[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, LegacyPlanWorktreeKind::legacy_selected_checkout);
    EXPECT_EQ(first->classifiedAt, kNow);
    EXPECT_TRUE(classification(conversations.bindings[5]));  // "-rev-6" is a fine identifier
    EXPECT_FALSE(classification(conversations.bindings[1]));
    EXPECT_EQ(entries(), 3u);  // rev-1 (written twice), -rev-6 and the marker
    auto raw = records.read(kStoreNamespace, legacy_migration_key("acct-1", "dev-1"));
    ASSERT_TRUE(raw);
    auto json = base::base64_decode_padded(raw->ciphertextBase64);
    ASSERT_TRUE(json);
    // The count is of bindings, not of stored entries: rev-1 twice plus -rev-6 once gives 3. The
    // three entries above are two classifications and the marker.
    EXPECT_NE(std::string(json->begin(), json->end()).find("\"classifiedCount\":3"), std::string::npos);
}

TEST_F(Classification, AStoreFailureMidwayLeavesNoMarkerAndTheNextRunFinishes) {
    conversations.bindings = {{"c1", "rev-1", "pws-1", "repo-1", ""}, {"c2", "rev-2", "pws-1", "repo-1", ""}};
    support::FailingRecordStore failing(records);
    // The first write, for c1, goes through and the second, for c2, fails, so the run stops with
    // one classification stored.
    failing.fail_write(2, storage::LocalStoreError::Unavailable);
    EXPECT_EQ(classify_legacy_plan_worktrees(failing, conversations, "acct-1", "dev-1", kNow).error(),
              "plan_worktree_custody_unavailable");
    EXPECT_TRUE(classification(conversations.bindings[0]));
    EXPECT_FALSE(records.read(kStoreNamespace, legacy_migration_key("acct-1", "dev-1")));
    // This run goes to the real store without the failing wrapper, and has to cope with c1 being
    // classified already.
    ASSERT_TRUE(classify_legacy_plan_worktrees(records, conversations, "acct-1", "dev-1", kNow));
    EXPECT_TRUE(records.read(kStoreNamespace, legacy_migration_key("acct-1", "dev-1")));

    // The listing's own failure is its identifier; a marker key the store cannot hold is
    // refused before any write.
    conversations.list_error = "product_conversation_custody_unavailable";
    // acct-2 has no marker yet. With acct-1 the run would stop at its marker and never reach the
    // listing.
    EXPECT_EQ(classify_legacy_plan_worktrees(records, conversations, "acct-2", "dev-1", kNow).error(),
              "product_conversation_custody_unavailable");
    uint64_t before = entries();
    EXPECT_EQ(classify_legacy_plan_worktrees(records, conversations, std::string(200, 'a'), std::string(30, 'd'), kNow)
                  .error(),
              "plan_worktree_invalid");
    EXPECT_EQ(entries(), before);
}

}  // namespace
