// Plan-worktree records over the real record store: keys, revisions, failure mapping,
// intents, predecessors, lists and legacy classifications.
#include "zorva/plan_worktrees/store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "plan_test_util.hpp"
#include "storage/storage_support.hpp"
#include "support/failing_record_store.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/rfc3339.hpp"

namespace zorva::plan_worktrees {
namespace {

using testing::sample_publication;
using testing::sample_record;
using testing::sample_source;
using State = PlanWorktreeLifecycleState;
using Kind = PlanWorktreeIntentKind;
using IntentState = PlanWorktreeIntentState;
using storage::LocalStoreError;

// One second before kLater. Where a test writes with one and then the other, a kept createdAt and
// a moved updatedAt can be told apart.
constexpr std::string_view kNow = "2025-02-01T00:00:00.000Z";
constexpr std::string_view kLater = "2025-02-01T00:00:01.000Z";

// Gives each test its own folder and an empty store. `store` is the record interface that the plan
// functions take, and `local` is the same store underneath it, which tests use to put in entries
// those functions would refuse to write.
class PlanStoreTest : public ::testing::Test {
protected:
    PlanStoreTest()
        : local(storage::new_local_store("plan-worktree-test", temp.path() / "state",
                                         std::make_shared<storage_test::MemorySecretBackend>())),
          store(*local) {}

    // Builds an entry from a chosen key, content and revision with none of the record checks that
    // the save functions make, so broken content can reach the readers under test.
    storage::EncryptedStoreRecord raw(std::string_view key, std::string_view content, uint64_t revision = 0) {
        return make_workspace_entry(key, content, kNow, revision);
    }
    // Writes straight into the local store. The caller picks the revision: a key that already
    // holds an entry needs a higher one than it has, as in the tests that plant over revision 0
    // with 1. A failed ASSERT_TRUE here leaves only this helper, not the calling test, though the
    // test is still marked as failed.
    void plant(std::string_view key, std::string_view content, uint64_t revision = 0) {
        ASSERT_TRUE(storage::local_store_write(*local, raw(key, content, revision)));
    }
    // Reads the current revision. The first save of a key is stored as revision 0, the same number
    // this returns for a failed read, so the EXPECT_TRUE is what keeps a missing key from passing
    // as a first revision.
    uint64_t revision_of(const std::string& key) {
        auto entry = store.read(kStoreNamespace, key);
        EXPECT_TRUE(entry);
        return entry ? entry->revision : 0;
    }

    // Members are built in this order: `local` needs the folder path and `store` needs `*local`.
    // They are destroyed in reverse, so the folder goes after the store that was opened in it.
    support::TempDir temp{"zorva-plan-store"};
    std::shared_ptr<storage::LocalStore> local;
    LocalStoreRecords store;
};

// Gets the digest from the openssl command line, so the key test does not compare the project's
// hash with itself. If the command cannot be started or prints nothing the result is empty, and
// the caller's check for 64 characters stops the test there.
std::string openssl_sha256_of_file(const std::filesystem::path& file) {
    std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char buffer[256] = {};
    std::string out;
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    // With -r the hex digest comes first on the line, ahead of the file name, so the first 64
    // characters are the SHA-256.
    return out.substr(0, 64);
}

TEST_F(PlanStoreTest, RecordKeyIsTheSha256OfTheLengthFramedPartsAsOpensslComputesIt) {
    const PlanKeyParts parts{"acct", "dev", "repo-1", "plan-1"};
    std::string bytes;
    // Each part is preceded by its length as eight big-endian bytes. All four lengths are below
    // 256, so seven zero bytes and one length byte are enough: "dev" becomes 00 00 00 00 00 00 00
    // 03 and then the three letters.
    for (auto [length, text] : {std::pair<char, std::string>{4, "acct"}, {3, "dev"}, {6, "repo-1"}, {6, "plan-1"}}) {
        bytes.append(7, '\0');
        bytes.push_back(length);
        bytes += text;
    }
    // Four length frames of 8 bytes make 32, and the parts add 4 + 3 + 6 + 6 = 19, which gives 51.
    ASSERT_EQ(bytes.size(), 51u);
    std::filesystem::path file = temp.write("framed.bin", bytes);
    std::string digest = openssl_sha256_of_file(file);
    ASSERT_EQ(digest.size(), 64u);

    EXPECT_EQ(plan_record_key(parts), "plan-worktree:v1:" + digest);
    // The prefix "plan-worktree:v1:" has 17 characters and the hex digest 64, so the key has 81
    // however long the parts are.
    EXPECT_EQ(plan_record_key(parts).size(), 81u);
    EXPECT_EQ(plan_intent_key(parts, Kind::archive), "plan-worktree-intent:v1:" + digest + ":archive");
    EXPECT_EQ(plan_predecessor_key(parts, "pwt_0123456789abcdef0123456789abcdef").size(), 130u);
    // One byte moved from the end of a part to the start of the next: same concatenation,
    // another key.
    EXPECT_NE(plan_record_key({"acc", "tdev", "repo-1", "plan-1"}), plan_record_key(parts));
    // Both spellings join to "repo-1plan-1". Only the lengths differ, 5 and 7 here against 6 and
    // 6, so without the length frames the two plans would share a key.
    EXPECT_NE(plan_record_key({"acct", "dev", "repo-", "1plan-1"}), plan_record_key(parts));
    // This key holds its parts as they are, not as a digest, so it grows with them. The prefix has
    // 34 characters; two parts of 111 and the colon between them make 34 + 111 + 1 + 111 = 257,
    // one more than the store takes, which is the case at the end of the legacy test.
    EXPECT_EQ(legacy_migration_key("a", "d"), "plan-worktree-legacy-migration:v1:a:d");
}

TEST_F(PlanStoreTest, SaveLoadRevisionsAndTheStoredBytes) {
    PlanWorktreeRecordV1 record = sample_record();
    ASSERT_TRUE(save_plan_worktree_record(store, record));
    const std::string key = plan_record_key(plan_key_parts(record));
    EXPECT_EQ(revision_of(key), 0u);
    // An unchanged record is written again all the same, so the revision goes from 0 to 1.
    // Predecessors behave differently: there an identical save writes nothing.
    ASSERT_TRUE(save_plan_worktree_record(store, record));
    EXPECT_EQ(revision_of(key), 1u);
    auto entry = store.read(kStoreNamespace, key);
    ASSERT_TRUE(entry);
    // The entry's payload is the padded base64 of the record's JSON text. Changing the JSON writer
    // therefore changes the stored bytes.
    EXPECT_EQ(entry->ciphertextBase64,
              base::base64_encode_padded(base::as_bytes(plan_worktree_record_json(record).value())));
    auto loaded = load_plan_worktree_record(store, plan_key_parts(record));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, record);
    // An absent record is a success holding an empty optional, not an error. Callers have to look
    // at both layers, as the `loaded && *loaded` above does.
    EXPECT_FALSE(load_plan_worktree_record(store, {"a", "b", "c", "d"}).value());

    // An empty label breaks the record's rules. The save refuses it before writing, which the
    // unchanged revision 1 shows.
    PlanWorktreeRecordV1 invalid = record;
    invalid.label.clear();
    EXPECT_EQ(save_plan_worktree_record(store, invalid).error(), PlanWorktreeError::invalid);
    EXPECT_EQ(revision_of(key), 1u);
}

// Separates two failures of a load: content that cannot be decoded is record_corrupt, while
// content that decodes into a record breaking the rules is invalid.
TEST_F(PlanStoreTest, StoredEntriesThatDoNotReadBackAreCorruptAndInvalidOnesInvalid) {
    const PlanKeyParts parts = plan_key_parts(sample_record());
    const std::string key = plan_record_key(parts);
    plant(key, "{not json");
    EXPECT_EQ(load_plan_worktree_record(store, parts).error(), PlanWorktreeError::record_corrupt);
    PlanWorktreeRecordV1 invalid = sample_record();
    invalid.sourcePublication.reset();  // ready without a publication
    // The JSON writer does not validate, so it can serialise this broken record. Revision 1 is
    // needed because the entry planted above already took 0.
    plant(key, plan_worktree_record_json(invalid).value(), 1);
    EXPECT_EQ(load_plan_worktree_record(store, parts).error(), PlanWorktreeError::invalid);
    // The decoder takes the base64 text of an entry, and text that is not base64 gets the same
    // answer as base64 holding bad JSON.
    EXPECT_EQ(decode_plan_worktree_record("not base64!").error(), PlanWorktreeError::record_corrupt);
}

// A save reads the stored revision and writes the next one. The largest uint64_t has no next
// value, and adding one would wrap to 0, so the save must fail and leave the entry alone.
TEST_F(PlanStoreTest, RevisionAtTheLargestValueIsCustodyUnavailable) {
    PlanWorktreeRecordV1 record = sample_record();
    const std::string key = plan_record_key(plan_key_parts(record));
    plant(key, plan_worktree_record_json(record).value(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(save_plan_worktree_record(store, record).error(), PlanWorktreeError::custody_unavailable);
    EXPECT_EQ(revision_of(key), std::numeric_limits<uint64_t>::max());
}

TEST_F(PlanStoreTest, ALostRaceBetweenTwoWritersIsCustodyUnavailable) {
    support::FailingRecordStore racing(store);
    PlanWorktreeRecordV1 record = sample_record();
    ASSERT_TRUE(save_plan_worktree_record(store, record));
    // The rival commits the next revision between our read and our write.
    racing.before_write = [&](const storage::EncryptedStoreRecord& ours) {
        // A copy of our own entry is rival enough. The record is stored at revision 0, so our
        // write carries 1; the copy goes in through `local`, past the wrapper, and takes revision
        // 1 first. Ours then conflicts even though both hold the same bytes, because the revision
        // decides and not the content.
        storage::EncryptedStoreRecord rival = ours;
        ASSERT_TRUE(storage::local_store_write(*local, rival));
    };
    EXPECT_EQ(save_plan_worktree_record(racing, record).error(), PlanWorktreeError::custody_unavailable);
}

// Checks how store errors come out of the plan functions: record-not-found becomes not_bound and
// the other errors tried here become custody_unavailable.
TEST_F(PlanStoreTest, StoreFailuresMapToTwoIdentifiers) {
    PlanWorktreeRecordV1 record = sample_record();
    struct Case {
        LocalStoreError error;
        // Not-found has to be injected at the write. At the read before it, a missing record is
        // the normal state of a first save and not a failure.
        bool on_write;  // the write fails, else every call does
        PlanWorktreeError expected;
    };
    const Case cases[] = {
        {LocalStoreError::RecordNotFound, true, PlanWorktreeError::not_bound},
        {LocalStoreError::RevisionConflict, true, PlanWorktreeError::custody_unavailable},
        {LocalStoreError::Unavailable, true, PlanWorktreeError::custody_unavailable},
        {LocalStoreError::SnapshotCorrupt, false, PlanWorktreeError::custody_unavailable},
        {LocalStoreError::KeyUnavailable, false, PlanWorktreeError::custody_unavailable},
    };
    // No row succeeds in saving, so every row starts without a stored record and the rows do not
    // affect each other.
    for (const Case& c : cases) {
        support::FailingRecordStore failing(store);
        if (c.on_write)
            failing.fail_write(1, c.error);
        else
            failing.fail_every_call_after(0, c.error);
        EXPECT_EQ(save_plan_worktree_record(failing, record).error(), c.expected)
            << storage::custody_error_code(c.error);
    }
    // Reads where absence is allowed: only record-not-found means none.
    support::FailingRecordStore failing(store);
    // The store's own corruption error comes out as custody_unavailable. The plan functions keep
    // record_corrupt for entries the store did deliver but whose content does not decode or does
    // not fit its key.
    failing.fail_every_call_after(0, LocalStoreError::RecordCorrupt);
    EXPECT_EQ(load_plan_worktree_record(failing, plan_key_parts(record)).error(),
              PlanWorktreeError::custody_unavailable);
    EXPECT_EQ(list_plan_worktree_records(failing, "acct-1", "device-1", 64).error(),
              PlanWorktreeError::custody_unavailable);
    // A list has no single record that may be absent, so a not-found from the store is passed on
    // as not_bound and not turned into an empty list.
    failing.fail_every_call_after(0, LocalStoreError::RecordNotFound);
    EXPECT_EQ(list_plan_worktree_records(failing, "acct-1", "device-1", 64).error(), PlanWorktreeError::not_bound);
    // The second call of a save (its write) fails: nothing is written.
    support::FailingRecordStore second(store);
    second.fail_every_call_after(1, LocalStoreError::Unavailable);
    EXPECT_EQ(save_plan_worktree_record(second, record).error(), PlanWorktreeError::custody_unavailable);
    EXPECT_FALSE(load_plan_worktree_record(store, plan_key_parts(record)).value());
}

// Lets k store calls through and fails the ones after them, for each point at which replacing a
// finished intent can be cut off. A new store call inside begin_plan_worktree_intent shifts the
// threshold checked at the end of the loop.
TEST_F(PlanStoreTest, AStoreThatStopsAtAnyCallLeavesTheOldIntentOrTheNewOneNeverAnother) {
    for (uint64_t k = 0; k < 5; ++k) {
        // A plan name per round gives each round its own key, so an intent replaced in one round
        // is not seen by the next.
        PlanWorktreeRecordV1 record = sample_record(State::ready, "stop-" + std::to_string(k));
        const PlanKeyParts parts = plan_key_parts(record);
        ASSERT_TRUE(begin_plan_worktree_intent(store, parts, record.planWorktreeId, Kind::integrate, kNow));
        // The intent has to be finished first. A pending one would make the second begin answer
        // intent_pending, and no replacement would be tried.
        auto applied = save_plan_worktree_intent(store, parts, Kind::integrate, IntentState::applied, {}, kNow);
        ASSERT_TRUE(applied);
        support::FailingRecordStore stopping(store);
        stopping.fail_every_call_after(k, LocalStoreError::Unavailable);
        // Starting at kLater makes the new intent differ from the applied one in its times as well
        // as its state, so the comparisons below cannot mistake one for the other.
        auto begun = begin_plan_worktree_intent(stopping, parts, record.planWorktreeId, Kind::integrate, kLater);
        // Reads through the plain store, which still works, to see what was really left behind
        // after the wrapper began to fail.
        auto stored = load_plan_worktree_intent(store, parts, Kind::integrate);
        ASSERT_TRUE(stored && *stored) << k;
        if (begun) {
            EXPECT_EQ(**stored, *begun) << k;
        } else {
            EXPECT_EQ(begun.error(), PlanWorktreeError::custody_unavailable) << k;
            EXPECT_EQ(**stored, *applied) << k;
        }
        // With k = 0 the load fails, with 1 the revision read and with 2 the write. With 3 or 4
        // all three calls get through and the begin succeeds.
        EXPECT_EQ(begun.has_value(), k >= 3) << k;  // load, revision read, write
    }
}

// A list returns the complete set for one account and device or an error. A limit of 0 is refused,
// and so is a limit smaller than the number of matches; the result is not cut short.
TEST_F(PlanStoreTest, ListRules) {
    EXPECT_EQ(list_plan_worktree_records(store, "acct-1", "device-1", 0).error(), PlanWorktreeError::invalid);
    ASSERT_TRUE(save_plan_worktree_record(store, sample_record(State::ready, "plan-a")));
    ASSERT_TRUE(save_plan_worktree_record(store, sample_record(State::ready, "plan-b")));
    ASSERT_TRUE(save_plan_worktree_record(store, sample_record(State::ready, "plan-c", "device-2")));
    // This content would not decode as a record. The lists below still succeed, so entries under
    // foreign keys are passed over.
    plant("unrelated-key", "anything");
    // Two records belong to device-1, so a limit of 1 is too small. The one on device-2 does not
    // count, which is why a limit of 2 then suffices.
    EXPECT_EQ(list_plan_worktree_records(store, "acct-1", "device-1", 1).error(), PlanWorktreeError::invalid);
    auto two = list_plan_worktree_records(store, "acct-1", "device-1", 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    // The order is that of the record keys. Those are digests, so plan-b may well come before
    // plan-a, and the test compares keys instead of expecting names in sequence.
    EXPECT_LT(plan_record_key(plan_key_parts((*two)[0])), plan_record_key(plan_key_parts((*two)[1])));

    // A record under a key made of other parts: every list refuses it, a load by those
    // parts returns it.
    const PlanKeyParts other{"acct-9", "device-9", "repo-9", "plan-9"};
    // The planted JSON is a valid record, so what the lists object to is only that its own fields
    // do not lead to the key it lies under.
    plant(plan_record_key(other), plan_worktree_record_json(sample_record(State::ready, "plan-x")).value());
    EXPECT_EQ(list_plan_worktree_records(store, "acct-1", "device-1", 64).error(),
              PlanWorktreeError::record_corrupt);
    auto loaded = load_plan_worktree_record(store, other);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->planId, "plan-x");
}

// The key is a digest and does not tell whose record it is; the content has to be decoded to find
// the device. An undecodable entry therefore cannot be assigned to another device and skipped, and
// it fails the lists of device-1 as well as device-2.
TEST_F(PlanStoreTest, ACorruptRecordOfAnotherDeviceFailsEveryList) {
    ASSERT_TRUE(save_plan_worktree_record(store, sample_record(State::ready, "plan-a")));
    plant(plan_record_key({"acct-1", "device-2", "repo-1", "plan-z"}), "corrupt");
    EXPECT_EQ(list_plan_worktree_records(store, "acct-1", "device-1", 64).error(),
              PlanWorktreeError::record_corrupt);
    EXPECT_EQ(list_plan_worktree_records(store, "acct-1", "device-2", 64).error(),
              PlanWorktreeError::record_corrupt);
    EXPECT_EQ(list_plan_worktree_records_for_lookup(store, "acct-1", "device-1").error(),
              PlanWorktreeError::record_corrupt);
}

TEST_F(PlanStoreTest, TheLookupOfTheCommandsReachesADevicesSixtyFifthPlan) {
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(save_plan_worktree_record(store, sample_record(State::ready, "plan-" + std::to_string(i))));
    // A limit of 100 would have room for the 65 records, so the refusal comes from a bound of the
    // list itself. The lookup variant takes no limit and returns all 65.
    EXPECT_EQ(list_plan_worktree_records(store, "acct-1", "device-1", 100).error(), PlanWorktreeError::invalid);
    auto all = list_plan_worktree_records_for_lookup(store, "acct-1", "device-1");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 65u);
}

// A predecessor is written once per plan worktree. Saving it again compares with what is stored:
// equal content succeeds without a write, so the revision stays 0, and different content is a
// conflict.
TEST_F(PlanStoreTest, PredecessorIsWrittenOnceIdenticalSavesAreNoOpsAndADifferentOneConflicts) {
    PlanWorktreeRecordV1 record = sample_record();
    ASSERT_TRUE(save_plan_worktree_predecessor(store, record));
    ASSERT_TRUE(save_plan_worktree_predecessor(store, record));
    const std::string key = plan_predecessor_key(plan_key_parts(record), record.planWorktreeId);
    EXPECT_EQ(revision_of(key), 0u);
    PlanWorktreeRecordV1 changed = record;
    // A changed timestamp alone is enough for a conflict, so the comparison is not limited to the
    // fields that identify the worktree.
    changed.updatedAt = std::string(kLater);
    EXPECT_EQ(save_plan_worktree_predecessor(store, changed).error(), PlanWorktreeError::conflict);
    // Starting again from the original leaves the branch as the only difference, so this conflict
    // cannot come from the timestamp changed before.
    changed = record;
    changed.physical.branch.reset();
    EXPECT_EQ(save_plan_worktree_predecessor(store, changed).error(), PlanWorktreeError::conflict);
    changed = record;
    changed.planWorktreeId = "pwt_ffffffffffffffffffffffffffffffff";  // its own slot
    EXPECT_TRUE(save_plan_worktree_predecessor(store, changed));
}

// Follows one intent through its states. Begin creates a pending one, save moves the stored one
// on, and only after that may begin replace it.
TEST_F(PlanStoreTest, IntentBeginSaveAndReplace) {
    const PlanWorktreeRecordV1 record = sample_record();
    const PlanKeyParts parts = plan_key_parts(record);
    const std::string key = plan_intent_key(parts, Kind::integrate);

    EXPECT_EQ(begin_plan_worktree_intent(store, parts, "pwt_ABC", Kind::integrate, kNow).error(),
              PlanWorktreeError::invalid);
    // Saving needs a stored intent to change. The refused begin above wrote none, so this is
    // invalid and creates nothing.
    EXPECT_EQ(save_plan_worktree_intent(store, parts, Kind::integrate, IntentState::applied, {}, kNow).error(),
              PlanWorktreeError::invalid);
    auto begun = begin_plan_worktree_intent(store, parts, record.planWorktreeId, Kind::integrate, kNow);
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->state, IntentState::pending);
    // A second begin for the same kind does not restart or take over the pending intent; it
    // reports it. Removal has its own function, which resumes instead.
    EXPECT_EQ(begin_plan_worktree_intent(store, parts, record.planWorktreeId, Kind::integrate, kLater).error(),
              PlanWorktreeError::intent_pending);

    auto failed = save_plan_worktree_intent(store, parts, Kind::integrate, IntentState::failed,
                                            "plan_worktree_integration_conflict", kLater);
    ASSERT_TRUE(failed);
    // The save keeps the creation time of the stored intent and moves only updatedAt, so the two
    // now lie one second apart.
    EXPECT_EQ(failed->createdAt, kNow);
    EXPECT_EQ(failed->updatedAt, kLater);
    // A reason of 65 bytes is refused and leaves the stored intent as it was.
    EXPECT_EQ(save_plan_worktree_intent(store, parts, Kind::integrate, IntentState::applied, std::string(65, 'r'),
                                        kLater)
                  .error(),
              PlanWorktreeError::invalid);
    EXPECT_EQ(load_plan_worktree_intent(store, parts, Kind::integrate).value(), failed.value());

    // A finished intent is replaced by a fresh one: the old reason is gone.
    uint64_t before = revision_of(key);
    auto again = begin_plan_worktree_intent(store, parts, record.planWorktreeId, Kind::integrate, "2025-03-01T00:00:00.000Z");
    ASSERT_TRUE(again);
    // The replacement carries nothing over from the failed intent: no reason, and a creation time
    // of its own.
    EXPECT_FALSE(again->reason);
    EXPECT_EQ(again->createdAt, "2025-03-01T00:00:00.000Z");
    // The fresh intent overwrites the old one under the same key in one write. The revision goes
    // up by exactly one, with no moment in between at which the key is empty.
    EXPECT_EQ(revision_of(key), before + 1);
    // Saving an applied intent again overwrites it.
    ASSERT_TRUE(save_plan_worktree_intent(store, parts, Kind::integrate, IntentState::applied, {}, kLater));
    ASSERT_TRUE(save_plan_worktree_intent(store, parts, Kind::integrate, IntentState::applied, {}, kLater));
}

TEST_F(PlanStoreTest, IntentsThatDoNotMatchTheirKeyAreCorrupt) {
    const PlanKeyParts parts = plan_key_parts(sample_record());
    PlanWorktreeIntentV1 intent;
    intent.planWorktreeId = sample_record().planWorktreeId;
    intent.kind = Kind::archive;
    intent.createdAt = intent.updatedAt = std::string(kNow);
    // An archive intent stored under the integrate key. The content is readable, but its kind
    // contradicts the key, which counts as corrupt.
    plant(plan_intent_key(parts, Kind::integrate), plan_worktree_intent_json(intent).value());
    EXPECT_EQ(load_plan_worktree_intent(store, parts, Kind::integrate).error(), PlanWorktreeError::record_corrupt);
    std::string eight = plan_worktree_intent_json(intent).value();
    // Inserts one more member just before the closing brace. Kind and key match this time, so the
    // unknown member alone makes the intent corrupt: the reader does not ignore extra members.
    eight.insert(eight.size() - 1, R"(,"extra":null)");
    plant(plan_intent_key(parts, Kind::archive), eight);
    EXPECT_EQ(load_plan_worktree_intent(store, parts, Kind::archive).error(), PlanWorktreeError::record_corrupt);
    // The same instant as kNow, written with an offset and without milliseconds. The time text
    // must have the one accepted form, not merely name a valid time.
    intent.createdAt = "2025-02-01T00:00:00+00:00";
    plant(plan_intent_key(parts, Kind::remove_physical), plan_worktree_intent_json(intent).value());
    intent.kind = Kind::remove_physical;
    // With the kind now matching the key, the time text is all that is wrong, so the answer is
    // invalid and not record_corrupt. Revision 1 replaces the entry planted just before.
    plant(plan_intent_key(parts, Kind::remove_physical), plan_worktree_intent_json(intent).value(), 1);
    EXPECT_EQ(load_plan_worktree_intent(store, parts, Kind::remove_physical).error(), PlanWorktreeError::invalid);
}

// The scan looks across the intent kinds of one plan for a pending one. Finished intents do not
// count, one pending is returned, and two are a conflict.
TEST_F(PlanStoreTest, PendingScanTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, IntentState>> intents;
        // A kind the scan leaves out before it counts. With archive and integrate both pending,
        // skipping archive turns the conflict into the single answer integrate.
        std::optional<Kind> skipped;
        // Holds three outcomes: an error, a success with no pending intent, and a success with its
        // kind. The checks below unwrap it in that order, so an unexpected outcome stops the test
        // before an empty value is read.
        base::Result<std::optional<Kind>, PlanWorktreeError> expected;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt, std::optional<Kind>()},
        {"finished ones only", {{Kind::archive, IntentState::applied}, {Kind::integrate, IntentState::failed}},
         std::nullopt, std::optional<Kind>()},
        {"one pending", {{Kind::refresh_accepted_source, IntentState::pending}}, std::nullopt,
         std::optional<Kind>(Kind::refresh_accepted_source)},
        {"two pending", {{Kind::archive, IntentState::pending}, {Kind::integrate, IntentState::pending}},
         std::nullopt, base::fail(PlanWorktreeError::conflict)},
        {"two pending, one skipped", {{Kind::archive, IntentState::pending}, {Kind::integrate, IntentState::pending}},
         Kind::archive, std::optional<Kind>(Kind::integrate)},
        {"only the skipped one pending", {{Kind::remove_physical, IntentState::pending}}, Kind::remove_physical,
         std::optional<Kind>()},
    };
    int plan = 0;
    for (const Case& c : cases) {
        PlanWorktreeRecordV1 record = sample_record(State::ready, "scan-" + std::to_string(plan++));
        const PlanKeyParts parts = plan_key_parts(record);
        for (auto [kind, state] : c.intents) {
            // A finished state can only be reached through a begun intent, so each row begins its
            // intents first and then moves those that are not to stay pending.
            ASSERT_TRUE(begin_plan_worktree_intent(store, parts, record.planWorktreeId, kind, kNow));
            if (state != IntentState::pending) {
                ASSERT_TRUE(save_plan_worktree_intent(store, parts, kind, state, {}, kNow));
            }
        }
        auto found = find_pending_plan_worktree_intent(store, record, c.skipped);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
        if (!found) {
            EXPECT_EQ(found.error(), c.expected.error()) << c.name;
            continue;
        }
        ASSERT_EQ(found->has_value(), c.expected->has_value()) << c.name;
        if (*found) {
            EXPECT_EQ((*found)->kind, **c.expected) << c.name;
        }
    }
}

TEST_F(PlanStoreTest, RemovalIntentIsResumedWhenPendingAndReplacedWhenFinishedWhicheverWorktreeItNamed) {
    const PlanWorktreeRecordV1 record = sample_record();
    const PlanKeyParts parts = plan_key_parts(record);
    const std::string key = plan_intent_key(parts, Kind::remove_physical);
    const std::string other_id = "pwt_ffffffffffffffffffffffffffffffff";

    auto begun = ensure_removal_intent(store, record, kNow);
    ASSERT_TRUE(begun);
    auto resumed = ensure_removal_intent(store, record, kLater);
    ASSERT_TRUE(resumed);
    // The resumed intent is the stored one, still with kNow as its creation time although the call
    // passed kLater. Revision 0 confirms that resuming wrote nothing.
    EXPECT_EQ(*resumed, *begun);
    EXPECT_EQ(revision_of(key), 0u);

    // A pending removal of another plan worktree of the same plan conflicts.
    PlanWorktreeRecordV1 successor = record;
    // The intent key is made from the plan's parts and the kind, without the worktree id. Two
    // worktrees of the same plan therefore share one removal slot, and a pending removal of the
    // first must not be taken for one of the second.
    successor.planWorktreeId = other_id;
    EXPECT_EQ(ensure_removal_intent(store, successor, kLater).error(), PlanWorktreeError::conflict);

    // Once finished (applied or failed), a removal of the plan's next worktree begins anew.
    const std::pair<IntentState, const PlanWorktreeRecordV1*> steps[] = {{IntentState::applied, &successor},
                                                                         {IntentState::failed, &record}};
    for (auto [finished, next] : steps) {
        // The save names no worktree and finishes whichever intent lies in the slot. In the first
        // round that is the record's, followed by a new one for the successor; in the second it is
        // the successor's, followed by one for the record again.
        ASSERT_TRUE(save_plan_worktree_intent(store, parts, Kind::remove_physical, finished, {}, kLater));
        auto fresh = ensure_removal_intent(store, *next, "2025-03-01T00:00:00.000Z");
        ASSERT_TRUE(fresh) << plan_worktree_error_code(fresh.error());
        EXPECT_EQ(fresh->planWorktreeId, next->planWorktreeId);
        EXPECT_EQ(fresh->state, IntentState::pending);
        EXPECT_EQ(fresh->createdAt, "2025-03-01T00:00:00.000Z");
    }
    // The slot now holds a pending removal of this same worktree. An invalid record is refused all
    // the same and does not resume it.
    PlanWorktreeRecordV1 invalid = record;
    invalid.label.clear();
    EXPECT_EQ(ensure_removal_intent(store, invalid, kNow).error(), PlanWorktreeError::invalid);
}

TEST(PlanRecordChanges, ArchiveReplaceAndAttach) {
    PlanWorktreeRecordV1 archived = sample_record(State::archived);
    ASSERT_TRUE(archive_plan_worktree_record(archived, kLater));
    // Archiving an archived record succeeds and changes nothing, so its updatedAt does not move to
    // kLater.
    EXPECT_EQ(archived.updatedAt, sample_record().updatedAt);
    PlanWorktreeRecordV1 ready = sample_record();
    ASSERT_TRUE(archive_plan_worktree_record(ready, kLater));
    EXPECT_EQ(ready.lifecycle, State::archived);
    EXPECT_EQ(ready.updatedAt, kLater);

    PlanWorktreeRecordV1 r = sample_record();
    AcceptedSourceRefV1 same = r.acceptedSource;
    ASSERT_TRUE(replace_accepted_source(r, same, kLater));
    // Replacing a source with an equal one is a success without any change, updatedAt included.
    EXPECT_EQ(r, sample_record());
    // Same accepted revision but another tree. One revision cannot stand for two contents, so this
    // is a conflict and not a replacement.
    same.baselineTree = std::string(40, 'f');
    EXPECT_EQ(replace_accepted_source(r, same, kLater).error(), PlanWorktreeError::conflict);
    AcceptedSourceRefV1 next = sample_source("rev-2");
    next.snapshotReference = "snap:2";
    ASSERT_TRUE(replace_accepted_source(r, next, kLater));
    // A new source makes the old publication worthless: it is dropped, the record goes back from
    // ready to creating, and the previous source moves to the end of the retained ones.
    EXPECT_EQ(r.lifecycle, State::creating);
    EXPECT_FALSE(r.sourcePublication);
    ASSERT_EQ(r.retainedAcceptedSources.size(), 1u);
    EXPECT_EQ(r.retainedAcceptedSources.back(), sample_source());
    EXPECT_TRUE(validate_plan_worktree_record(r));

    PlanWorktreeRecordV1 before = r;
    // The accepted source now refers to snap:2. A publication of snap:1 belongs to the source
    // before it and is refused, with the record left as it was.
    EXPECT_EQ(attach_source_publication(r, sample_publication("snap:1"), kLater).error(), PlanWorktreeError::invalid);
    EXPECT_EQ(r, before);
    ASSERT_TRUE(attach_source_publication(r, sample_publication("snap:2"), kLater));
    EXPECT_EQ(r.lifecycle, State::ready);
    // Attaching the equal publication again succeeds but does move updatedAt, unlike replacing a
    // source with an equal one.
    ASSERT_TRUE(attach_source_publication(r, sample_publication("snap:2"), "2025-04-01T00:00:00.000Z"));
    EXPECT_EQ(r.updatedAt, "2025-04-01T00:00:00.000Z");
    SourcePublicationV1 later = sample_publication("snap:2");
    // Only the publication time differs, and that already makes it another publication. A ready
    // record does not exchange the one it has.
    later.publishedAt = "2025-05-01T00:00:00.000Z";
    before = r;
    EXPECT_EQ(attach_source_publication(r, later, kLater).error(), PlanWorktreeError::conflict);
    EXPECT_EQ(r, before);
    // A change that would leave an invalid record leaves the record alone.
    PlanWorktreeRecordV1 no_path = sample_record(State::creating);
    // Attaching would turn this record ready while it has no worktree path, which the record rules
    // do not allow.
    no_path.physical.worktreePath.reset();
    before = no_path;
    EXPECT_EQ(attach_source_publication(no_path, sample_publication(), kLater).error(), PlanWorktreeError::invalid);
    EXPECT_EQ(no_path, before);
}

TEST(PlanClock, MillisecondsAndIds) {
    base::ManualClock clock(1999);
    EXPECT_EQ(unix_millis_now(clock), 1999u);
    EXPECT_EQ(plan_time_text_now(clock), "1970-01-01T00:00:01.999Z");
    // A clock set before 1970 gives 0 and not a negative number wrapped into a huge unsigned one.
    base::ManualClock before_1970(-5);
    EXPECT_EQ(unix_millis_now(before_1970), 0u);
    std::string a = new_plan_worktree_id(), b = new_plan_worktree_id();
    EXPECT_TRUE(is_plan_worktree_id(a));
    EXPECT_NE(a, b);
}

TEST_F(PlanStoreTest, LegacyClassificationAndMarker) {
    LegacyPlanWorktreeClassificationV1 c;
    c.accountRef = "acct-1";
    c.deviceRef = "device-1";
    c.repositoryHandleId = "repo-1";
    c.planWorkspaceId = "pws-1";
    c.acceptedRevisionId = "rev-1";
    c.classifiedAt = std::string(kNow);
    EXPECT_FALSE(load_legacy_plan_worktree_classification(store, "acct-1", "device-1", "repo-1", "pws-1", "rev-1")
                     .value());
    ASSERT_TRUE(save_legacy_plan_worktree_classification(store, c));
    ASSERT_TRUE(save_legacy_plan_worktree_classification(store, c));
    const std::string key = legacy_classification_key("acct-1", "device-1", "repo-1", "pws-1", "rev-1");
    // An identical classification is written again, so two saves end at revision 1. It is not
    // write-once like a predecessor.
    EXPECT_EQ(revision_of(key), 1u);
    auto loaded = load_legacy_plan_worktree_classification(store, "acct-1", "device-1", "repo-1", "pws-1", "rev-1");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, c);
    LegacyPlanWorktreeClassificationV1 bad = c;
    bad.acceptedRevisionId = std::string(129, 'r');
    EXPECT_EQ(save_legacy_plan_worktree_classification(store, bad).error(), PlanWorktreeError::invalid);
    // The entry is at revision 1. The store accepts the jump to 5, since it is higher.
    plant(key, "not json", 5);
    EXPECT_EQ(load_legacy_plan_worktree_classification(store, "acct-1", "device-1", "repo-1", "pws-1", "rev-1").error(),
              PlanWorktreeError::record_corrupt);

    EXPECT_FALSE(legacy_migration_done(store, "acct-1", "device-1").value());
    // Only the presence of the marker counts. Its content is not decoded, so an unreadable one
    // still means that the migration was done.
    plant(legacy_migration_key("acct-1", "device-1"), "not even JSON");
    EXPECT_TRUE(legacy_migration_done(store, "acct-1", "device-1").value());
    // Markers are kept per account and device, so the one planted for device-1 says nothing about
    // device-2 and this one has to be saved.
    ASSERT_TRUE(save_legacy_migration_marker(store, "acct-1", "device-2", 0, kNow));
    EXPECT_TRUE(legacy_migration_done(store, "acct-1", "device-2").value());
    // A marker key beyond the store's 256 bytes is refused by the store, as its failure.
    EXPECT_EQ(save_legacy_migration_marker(store, std::string(111, 'a'), std::string(111, 'd'), 0, kNow).error(),
              PlanWorktreeError::custody_unavailable);
}

}  // namespace
}  // namespace zorva::plan_worktrees
