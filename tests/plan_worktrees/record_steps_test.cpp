// The record steps of prepare against a real record store: where the worktree is, the
// publication that makes a record ready, and the failure marking.
#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "support/failing_record_store.hpp"
#include "zorva/plan_worktrees/record_steps.hpp"

namespace {

using namespace plan_worktrees_test;
using Kind = PlanWorktreeIntentKind;
using IntentState = PlanWorktreeIntentState;
using Lifecycle = PlanWorktreeLifecycleState;

// Times are handed to the steps as arguments, so stored times can be compared exactly instead of
// against a running clock.
constexpr std::string_view kNow = "2025-03-01T00:00:00.000Z";
// One second after kNow. The difference alone is enough to make a repeated publication a different
// one.
constexpr std::string_view kLater = "2025-03-01T00:00:01.000Z";

// Starts each test from a stored record as it stands before its worktree is known: creating, with
// no publication and no paths. The tests then begin an intent, run a step and read back through
// the fixture what the store holds. The local record is only the source of keys and bindings; the
// steps change the stored copy, so results have to be loaded again.
class RecordSteps : public ::testing::Test {
protected:
    RecordSteps() {
        record = fixture.world.record();
        record.lifecycle = Lifecycle::creating;
        // Has to go along with the change to creating, so that a publication found later can only
        // come from the publish step.
        record.sourcePublication.reset();
        // Emptied for the same reason: a path found in the store must have been put there by the
        // record step and not by the fixture's ready-made record.
        record.physical = {};
        fixture.save(record);
        // Filled by position: path, branch, base commit, catalog workspace, repository checkout.
        // Changing the order could still compile and would store the wrong text under a member.
        created = {fixture.world.worktree().string(), "plan/one", fixture.world.base_commit(),
                   fixture.world.workspace_id(), fixture.world.checkout().string()};
    }
    // A failed ASSERT in a helper returns from the helper only, so the test that called begin goes
    // on after it, with the failure already recorded.
    void begin(Kind kind) {
        ASSERT_TRUE(begin_plan_worktree_intent(fixture.records, plan_key_parts(record), record.planWorktreeId, kind, kNow));
    }

    // Declared first because the constructor body and the other two members' values depend on it;
    // members are built in this order and destroyed in reverse.
    PlanBroker fixture;
    PlanWorktreeRecordV1 record;
    PlanWorktreeReservation created;
};

// Follows the whole path. Recording the paths turns create_physical from pending to applied and
// leaves materialize_accepted_source pending; publishing turns that one to applied and the record
// to ready.
TEST_F(RecordSteps, PhysicalThenPublicationMakeTheRecordReadyAndPublishingTwiceConflicts) {
    begin(Kind::create_physical);
    ASSERT_TRUE(record_plan_worktree_physical(*fixture.state, binding_of(record), created));
    auto stored = fixture.load(record);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->physical.worktreePath, created.worktreePath);
    EXPECT_EQ(stored->physical.catalogWorkspaceId, created.catalogWorkspaceId);
    // The paths alone do not make a record ready; it stays creating until the source is published.
    EXPECT_EQ(stored->lifecycle, Lifecycle::creating);
    EXPECT_EQ(fixture.intent(record, Kind::create_physical)->state, IntentState::applied);
    // The record step itself opens the next intent. The test never begins this one, yet the
    // publication below depends on it.
    EXPECT_EQ(fixture.intent(record, Kind::materialize_accepted_source)->state, IntentState::pending);
    // A second record step finds the materialize intent pending.
    EXPECT_EQ(record_plan_worktree_physical(*fixture.state, binding_of(record), created).error(),
              "plan_worktree_intent_pending");

    auto ctx = fixture.context();
    // No captured input is passed because this record's accepted source has none; the two must
    // agree, as a later test shows.
    ASSERT_TRUE(publish_plan_worktree_source_in(fixture.records, ctx, binding_of(record), "snap-1", "world-1",
                                                std::nullopt, kNow));
    stored = fixture.load(record);
    EXPECT_EQ(stored->lifecycle, Lifecycle::ready);
    EXPECT_EQ(stored->sourcePublication->publishedAt, kNow);
    EXPECT_EQ(fixture.intent(record, Kind::materialize_accepted_source)->state, IntentState::applied);
    // A later publication differs in its time: refused, the first stays.
    EXPECT_EQ(publish_plan_worktree_source_in(fixture.records, ctx, binding_of(record), "snap-1", "world-1",
                                              std::nullopt, kLater)
                  .error(),
              "plan_worktree_conflict");
    // Reads the store again, since a refusal code alone would not prove that the first publication
    // was left as it was.
    EXPECT_EQ(fixture.load(record)->sourcePublication->publishedAt, kNow);
}

TEST_F(RecordSteps, RefusalsOfTheRecordAndPublishSteps) {
    auto ctx = fixture.context();
    // No create_physical intent stored.
    EXPECT_EQ(record_plan_worktree_physical_in(fixture.records, ctx, binding_of(record), created, kNow).error(),
              "plan_worktree_invalid");
    // The store is the same as for the call above, with no intent in it, yet the answer changes
    // from invalid to conflict. A binding to another accepted revision is therefore noticed before
    // the missing intent.
    auto other = binding_of(record);
    other.acceptedRevisionId = "rev-2";
    EXPECT_EQ(record_plan_worktree_physical_in(fixture.records, ctx, other, created, kNow).error(),
              "plan_worktree_conflict");
    // Copied afresh so that only the plan differs; keeping "rev-2" would leave two reasons for a
    // refusal.
    other = binding_of(record);
    other.planId = "plan-unknown";
    EXPECT_EQ(publish_plan_worktree_source_in(fixture.records, ctx, other, "snap-1", "w", std::nullopt, kNow).error(),
              "plan_worktree_not_bound");
    // A path that is not UTF-8 is stored absent.
    begin(Kind::create_physical);
    // The bytes 0xFF and 0xFE never occur in UTF-8, and the record's writer refuses such text. The
    // step drops the path and still succeeds, so callers cannot take success to mean that a path
    // is stored.
    PlanWorktreeReservation odd = created;
    odd.worktreePath = "/tmp/\xff\xfe";
    ASSERT_TRUE(record_plan_worktree_physical_in(fixture.records, ctx, binding_of(record), odd, kNow));
    EXPECT_FALSE(fixture.load(record)->physical.worktreePath.has_value());
}

// The captured input has to be absent on both sides or equal on both. Three mismatches are tried:
// given but not in the record, in the record but not given, and given with another file count.
TEST_F(RecordSteps, CapturedInputsMustMatchTheAcceptedSourceExactly) {
    auto ctx = fixture.context();
    auto before = fixture.store_bytes();
    EXPECT_EQ(publish_plan_worktree_source_in(fixture.records, ctx, binding_of(record), "snap-1", "world-1",
                                              CapturedInput{"sha256:" + std::string(64, 'c'), 1, 10}, kNow)
                  .error(),
              "plan_worktree_accepted_source_unavailable");
    record.acceptedSource.capturedInputDigest = "sha256:" + std::string(64, 'c');
    record.acceptedSource.capturedInputFileCount = 1;
    record.acceptedSource.capturedInputByteCount = 10;
    fixture.save(record);
    // Taken after the save, which changes the stored bytes itself; the comparison at the end must
    // see only what the publish calls do.
    before = fixture.store_bytes();
    // The second value has the right digest and the right 10 bytes but 2 files where the record
    // says 1, so a check of the digest alone would let it through.
    for (auto captured : {std::optional<CapturedInput>(), std::optional<CapturedInput>(CapturedInput{
                                                              "sha256:" + std::string(64, 'c'), 2, 10})}) {
        EXPECT_EQ(publish_plan_worktree_source_in(fixture.records, ctx, binding_of(record), "snap-1", "world-1",
                                                  captured, kNow)
                      .error(),
                  "plan_worktree_accepted_source_unavailable");
    }
    EXPECT_EQ(fixture.store_bytes(), before);  // nothing written
}

// Failure marking touches two things, the record's lifecycle and the pending intent, and the
// reason is cut to 64 bytes, the longest an intent may hold.
TEST_F(RecordSteps, MarkingFailedCutsTheReasonOnACharacterAndKeepsAReadyRecordReady) {
    auto ctx = fixture.context();
    begin(Kind::create_physical);
    // 200 characters of 2 bytes make 400 bytes. The cut at 64 falls after 32 whole characters, so
    // here the limit is reached exactly.
    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += "\u00e9";  // 2 bytes each
    ASSERT_TRUE(mark_plan_worktree_failed_in(fixture.records, ctx, binding_of(record), long_text, kNow));
    EXPECT_EQ(fixture.load(record)->lifecycle, Lifecycle::failed);
    auto intent = fixture.intent(record, Kind::create_physical);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->state, IntentState::failed);
    ASSERT_TRUE(intent->reason);
    EXPECT_EQ(intent->reason->size(), 64u);
    EXPECT_EQ(*intent->reason, long_text.substr(0, 64));

    // Three-byte characters: 21 of them fit.
    EXPECT_EQ(failure_reason(std::string(30 * 3, 'x')).value().size(), 64u);
    // 30 characters of 3 bytes make 90 bytes. 21 of them take 63 and a 22nd would end at 66, so
    // the cut steps back to 63 instead of leaving a broken character.
    std::string wide;
    for (int i = 0; i < 30; ++i) wide += "\u20ac";
    EXPECT_EQ(failure_reason(wide).value().size(), 63u);
    // An empty text gives no reason at all, which fits the intent's rule that a reason is either
    // absent or not empty.
    EXPECT_FALSE(failure_reason("").has_value());
    // The bad byte becomes U+FFFD, three bytes in UTF-8, so repairing a text can make it longer.
    EXPECT_EQ(failure_reason("bad \xff byte").value(), "bad \xef\xbf\xbd byte");

    // A ready record stays ready; its pending materialize intent still fails.
    PlanWorktreeRecordV1 ready = fixture.world.record();
    fixture.save(ready);
    ASSERT_TRUE(begin_plan_worktree_intent(fixture.records, plan_key_parts(ready), ready.planWorktreeId,
                                           Kind::materialize_accepted_source, kNow));
    ASSERT_TRUE(mark_plan_worktree_failed_in(fixture.records, ctx, binding_of(ready), "host died", kLater));
    // A published worktree is not taken back by a later failure; the trouble shows only in the
    // intent.
    EXPECT_EQ(fixture.load(ready)->lifecycle, Lifecycle::ready);
    EXPECT_EQ(fixture.intent(ready, Kind::materialize_accepted_source)->state, IntentState::failed);
    EXPECT_EQ(fixture.intent(ready, Kind::materialize_accepted_source)->reason, "host died");

    // No record: success, nothing written.
    auto none = binding_of(record);
    none.planId = "plan-none";
    auto before = fixture.store_bytes();
    EXPECT_TRUE(mark_plan_worktree_failed_in(fixture.records, ctx, none, "x", kNow));
    EXPECT_EQ(fixture.store_bytes(), before);
}

// Separates two kinds of store failure: one while saving the record is passed over, one that keeps
// the record from being read is returned.
TEST_F(RecordSteps, MarkingFailedIsBestEffortButAnUnreadableRecordIsAnError) {
    auto ctx = fixture.context();
    begin(Kind::create_physical);
    support::FailingRecordStore failing(fixture.records);
    failing.fail_write(1, storage::LocalStoreError::Unavailable);  // the record's save
    EXPECT_TRUE(mark_plan_worktree_failed_in(failing, ctx, binding_of(record), "x", kNow));
    // Read through the fixture's own store. The intent was marked although the record's save
    // failed, so one lost write does not stop the other.
    EXPECT_EQ(fixture.intent(record, Kind::create_physical)->state, IntentState::failed);
    // From here on the wrapper fails each call, the first read included, so this has to come last
    // in the test.
    failing.fail_every_call_after(0, storage::LocalStoreError::Unavailable);
    EXPECT_EQ(mark_plan_worktree_failed_in(failing, ctx, binding_of(record), "x", kNow).error(),
              "plan_worktree_custody_unavailable");
}

}  // namespace
