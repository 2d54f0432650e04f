// Defect resolution records in a real record store: revisions, the checks on the way in and
// out, the scoped lookups (with real git for the worktree) and removal.
#include <gtest/gtest.h>

#include "defect_resolution/defect_test_util.hpp"
#include "storage/storage_support.hpp"
#include "support/failing_store.hpp"
#include "support/git_world.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/defect_resolution/store.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/repositories/repository.hpp"

namespace {

using namespace defect_test;
using storage::LocalStoreError;
namespace fs = std::filesystem;

// Reads that fail from the k-th on, over another store; everything else passes through.
class FailingReads final : public local_execution::ReceiptRecords {
public:
    explicit FailingReads(local_execution::ReceiptRecords& inner) : inner_(inner) {}
    // Counted from 1 and compared after the increment in read(): 3 lets two reads through, then
    // fails the third and those after it.
    std::size_t fail_from = 0;  // 0: never
    // Runs on across calls, failed reads included, so a test that arms fail_from later has to set
    // this back to zero first.
    std::size_t reads = 0;
    base::Result<storage::EncryptedStoreRecord, LocalStoreError> read(std::string_view ns, std::string_view key) override {
        ++reads;
        if (fail_from && reads >= fail_from) return base::fail(LocalStoreError::Unavailable);
        return inner_.read(ns, key);
    }
    base::Result<void, LocalStoreError> write(const storage::EncryptedStoreRecord& r) override { return inner_.write(r); }
    base::Result<void, LocalStoreError> remove(std::string_view ns, std::string_view key) override {
        return inner_.remove(ns, key);
    }
    base::Result<storage::NamespaceKeyList, LocalStoreError> list_keys(std::string_view ns, uint64_t limit) override {
        return inner_.list_keys(ns, limit);
    }

private:
    // Borrowed, not owned: the wrapped store has to outlive this object.
    local_execution::ReceiptRecords& inner_;
};

// The members build on one another in declaration order: the folder and the secrets feed the local
// store, real adapts that store, and counted wraps real. Reordering them would hand a constructor
// something not yet built. Calls made through real or local do not pass through counted, so they
// leave its counters alone.
struct Store : ::testing::Test {
    support::TempDir dir{"zorva-defects"};
    std::shared_ptr<storage_test::MemorySecretBackend> secrets = std::make_shared<storage_test::MemorySecretBackend>();
    std::shared_ptr<storage::LocalStore> local = storage::new_local_store("defects-test", dir.path() / "store", secrets);
    local_execution::LocalStoreRecords real{*local};
    support::FailingStore counted{real};

    // Reads straight from the local store, below both wrappers, so a look at the raw record adds
    // nothing to counted. A failed read is reported as a test failure and gives a default record,
    // which lets the caller's remaining expectations run instead of dereferencing an error.
    storage::EncryptedStoreRecord stored(const std::string& id) {
        auto r = storage::local_store_read(*local, "workspace", dr::defect_resolution_key(id));
        EXPECT_TRUE(r);
        return r ? *r : storage::EncryptedStoreRecord{};
    }
};

TEST_F(Store, RevisionsStartAtZeroAndCarryTheRecordsOwnTime) {
    auto r = sample_record();
    r.updatedAt = "2001-02-03T04:05:06.789Z";  // long past: the store keeps it, not the time of the write
    ASSERT_TRUE(dr::save_defect_resolution(counted, r));
    auto first = stored(r.resolutionId);
    EXPECT_EQ(first.key, "defect-resolution:v1:dres_a276ec2899083873ff6c7623a1dfa2bb");
    // The prefix "defect-resolution:v1:" has 21 characters and the id 37 ("dres_" and 32 hex
    // digits), which makes 58.
    EXPECT_EQ(first.key.size(), 58u);
    EXPECT_EQ(first.revision, 0u);
    EXPECT_EQ(first.updatedAt, r.updatedAt);
    EXPECT_EQ(first.namespace_, "workspace");
    EXPECT_EQ(first.contractVersion, "zorva-local.store.v1");
    const std::string json = dr::defect_resolution_record_json(r);
    // What the store hands back decodes to the record's JSON byte for byte, and the content hash
    // below is taken over those same bytes.
    EXPECT_EQ(*storage::decode_store_ciphertext(first.ciphertextBase64), base::Bytes(json.begin(), json.end()));
    EXPECT_EQ(first.contentHash, storage::store_content_hash(base::Bytes(json.begin(), json.end())));
    // Saving an unchanged record is still a write: nothing is skipped for equal content, and the
    // revision goes from 0 to 1.
    ASSERT_TRUE(dr::save_defect_resolution(counted, r));
    EXPECT_EQ(stored(r.resolutionId).revision, 1u);
    auto back = dr::load_defect_resolution(counted, r.resolutionId);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, r);
}

TEST_F(Store, WhatIsRefusedWritesOrReadsNothing) {
    auto bad = sample_record();
    // A symbolic name is not accepted as the base commit. The unchanged call count shows that the
    // record is checked before the store is touched, even for the read that finds the previous
    // revision.
    bad.baseCommit = "HEAD";
    std::size_t calls = counted.calls();
    EXPECT_EQ(dr::save_defect_resolution(counted, bad).error(), LocalStoreError::InvalidRecord);
    EXPECT_EQ(counted.calls(), calls);
    auto missing = dr::load_defect_resolution(counted, sample_record().resolutionId);
    // Absence is a success holding an empty optional, hence two checks: the first would catch a
    // store failure, the second a record that should not be there.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // Malformed ids: refused before the store is asked.
    calls = counted.calls();
    std::size_t writes = counted.writes();
    // In turn: upper-case digits, one digit short, no digits at all, a path after a good id, and
    // another kind's prefix.
    for (std::string id : {"dres_" + std::string(32, 'A'), "dres_" + std::string(31, 'a'), std::string("dres_"),
                           "dres_" + std::string(32, 'a') + "/x", "pwt_" + std::string(32, 'a')}) {
        EXPECT_EQ(dr::load_defect_resolution(counted, id).error(), LocalStoreError::InvalidRecord) << id;
        EXPECT_EQ(dr::remove_defect_resolution(counted, id).error(), LocalStoreError::InvalidRecord) << id;
    }
    EXPECT_EQ(counted.calls(), calls);
    EXPECT_EQ(counted.writes(), writes);

    // The largest revision cannot grow.
    auto r = sample_record();
    ASSERT_TRUE(dr::save_defect_resolution(real, r));
    auto top = stored(r.resolutionId);
    // Two writes directly to the local store bring the revision up to 2^64-1, which saving could
    // never reach in a test. The next save would need that value plus one, which wraps to 0 in a
    // uint64_t, so it has to be refused.
    top.revision = std::numeric_limits<uint64_t>::max() - 1;
    ASSERT_TRUE(storage::local_store_write(*local, top));
    top.revision = std::numeric_limits<uint64_t>::max();
    ASSERT_TRUE(storage::local_store_write(*local, top));
    EXPECT_EQ(dr::save_defect_resolution(real, r).error(), LocalStoreError::InvalidRecord);
    // The refused save leaves the stored record as it was.
    EXPECT_EQ(stored(r.resolutionId).revision, std::numeric_limits<uint64_t>::max());
}

TEST_F(Store, StoredContentThatIsNotThisRecordIsCorrupt) {
    auto r = sample_record();
    auto other = with_identity(sample_record(), "acct-2", "dev-2");
    ASSERT_TRUE(dr::save_defect_resolution(real, r));
    // Puts chosen content under a valid key without going through save_defect_resolution, which
    // would refuse some of it. The ASSERT inside leaves only this lambda when it fails, not the
    // test.
    auto put = [&](const std::string& id, const std::string& content) {
        const base::Bytes bytes(content.begin(), content.end());
        auto rec = storage::make_store_record("workspace", dr::defect_resolution_key(id), bytes, 0);
        auto old = storage::local_store_read(*local, "workspace", rec.key);
        // An existing key needs a higher revision than the stored one. The save above left 0, so
        // the four cases are written as 1, 2, 3 and 4.
        if (old) rec.revision = old->revision + 1;
        ASSERT_TRUE(storage::local_store_write(*local, rec));
    };
    struct Case {
        const char* name;
        std::string content;
        LocalStoreError expected;
    };
    auto invalid = r;
    // The leading dash breaks a rule on branches, but the record still turns into well-formed
    // JSON. It therefore parses on the way out and fails the rules afterwards, which is
    // InvalidRecord and not RecordCorrupt.
    invalid.branch = "-x";
    const std::vector<Case> cases = {
        {"another id's record under this key", dr::defect_resolution_record_json(other), LocalStoreError::RecordCorrupt},
        {"not a record", R"({"contractVersion":"zorva-local.defect-resolution.v1"})", LocalStoreError::RecordCorrupt},
        {"not JSON", "\xff\xfe", LocalStoreError::RecordCorrupt},
        {"a record failing its rules", dr::defect_resolution_record_json(invalid), LocalStoreError::InvalidRecord},
    };
    for (const Case& c : cases) {
        put(r.resolutionId, c.content);
        auto loaded = dr::load_defect_resolution(real, r.resolutionId);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.expected) << c.name;
        // The scoped load folds both store errors into one answer, and keeps it apart from the one
        // for a record that is not there.
        EXPECT_EQ(dr::load_defect_resolution_in_scope(real, r.resolutionId, "acct-1", "dev-1").error(),
                  "defect_resolution_unavailable")
            << c.name;
    }
}

TEST_F(Store, ScopedLookups) {
    auto r = sample_record();
    ASSERT_TRUE(dr::save_defect_resolution(real, r));
    EXPECT_TRUE(dr::load_defect_resolution_in_scope(real, r.resolutionId, "acct-1", "dev-1"));
    // A record that exists for another device gets the same answer as one that was never saved, so
    // the caller cannot tell the two apart.
    EXPECT_EQ(dr::load_defect_resolution_in_scope(real, r.resolutionId, "acct-1", "dev-2").error(),
              "defect_resolution_not_found");
    EXPECT_EQ(dr::load_defect_resolution_in_scope(real, with_identity(r, "a", "b").resolutionId, "a", "b").error(),
              "defect_resolution_not_found");
    // A store that cannot be opened.
    auto closed_secrets = std::make_shared<storage_test::MemorySecretBackend>();
    // With its secrets unreadable the store cannot be read at all. That must come out as
    // unavailable: reporting it as not found would pass a failure off as an absent record.
    closed_secrets->fail_reads = true;
    auto closed = storage::new_local_store("closed", dir.path() / "closed", closed_secrets);
    local_execution::LocalStoreRecords closed_records(*closed);
    EXPECT_EQ(dr::load_defect_resolution_in_scope(closed_records, r.resolutionId, "acct-1", "dev-1").error(),
              "defect_resolution_unavailable");
}

TEST_F(Store, ListingKeepsGroupOrderAndIsAllOrNothing) {
    auto group = [](char c) { return "grp_" + std::string(32, c); };
    auto of_group = [&](char c) {
        auto r = sample_record();
        r.groupId = group(c);
        // The id is derived from these five fields, so it has to be computed again once the group
        // has changed. With the sample's own id both records would land under one key, and a
        // listing that derives ids from groups would miss them.
        r.resolutionId = dr::defect_resolution_id(r.accountRef, r.deviceRef, r.repositoryHandleId, r.projectRef, r.groupId);
        return r;
    };
    ASSERT_TRUE(dr::save_defect_resolution(real, of_group('1')));
    ASSERT_TRUE(dr::save_defect_resolution(real, of_group('3')));
    FailingReads reads(real);
    // Group 2 has no record and is skipped without leaving a gap, while group 1 is asked for twice
    // and answered twice: four groups in, three records out, in the order 1, 3, 1.
    auto listed = dr::list_defect_resolutions(reads, "acct-1", "dev-1", "repo-1", "proj-1",
                                              {group('1'), group('2'), group('3'), group('1')});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].groupId, group('1'));
    EXPECT_EQ((*listed)[1].groupId, group('3'));
    EXPECT_EQ((*listed)[2].groupId, group('1'));
    // Another device's listing derives other ids and finds nothing.
    EXPECT_TRUE(dr::list_defect_resolutions(real, "acct-1", "dev-2", "repo-1", "proj-1", {group('1')})->empty());
    // The listing above has already been counted. Starting again from zero makes fail_from count
    // this listing's reads alone, so records may have been found before the third read fails, yet
    // no partial list comes back.
    reads.reads = 0;
    reads.fail_from = 3;
    EXPECT_EQ(dr::list_defect_resolutions(reads, "acct-1", "dev-1", "repo-1", "proj-1", {group('1'), group('2'), group('3')})
                  .error(),
              "defect_resolution_unavailable");
}

TEST_F(Store, RemovalOfAnAbsentRecordCountsAsRemoved) {
    auto r = sample_record();
    // Nothing has been saved yet, and removal still succeeds, so a caller may repeat it without
    // first asking whether the record exists.
    EXPECT_TRUE(dr::remove_defect_resolution(real, r.resolutionId));
    ASSERT_TRUE(dr::save_defect_resolution(real, r));
    EXPECT_TRUE(dr::remove_defect_resolution(real, r.resolutionId));
    EXPECT_FALSE(*dr::load_defect_resolution(real, r.resolutionId));
    // Saved again after removal: a new record, revision 0 once more.
    ASSERT_TRUE(dr::save_defect_resolution(real, r));
    EXPECT_EQ(stored(r.resolutionId).revision, 0u);
}

TEST_F(Store, FindWantsTheWorktreeOnItsBranch) {
    support::GitWorld world;
    // The record carries the world's real paths and base commit, because find checks it against
    // what git says about that folder.
    auto r = sample_record(world.worktree().native(), world.checkout().native(), world.base_commit());
    // Every later expectation turns on the branch; if the sample named another one, the negative
    // checks would pass for the wrong reason.
    ASSERT_EQ(r.branch, world.branch());
    ASSERT_TRUE(dr::save_defect_resolution(real, r));
    // The stored record stays the same from here on. Only the worktree changes between calls, so a
    // different answer comes from looking at the folder again each time.
    auto find = [&] { return dr::find_defect_resolution(real, "acct-1", "dev-1", "repo-1", "proj-1", kGroup); };
    auto found = find();
    ASSERT_TRUE(found && *found);
    // The worktree id in the summary is the resolution's own id, not a separate one.
    EXPECT_EQ(**found, (dr::ResolutionSummary{r.resolutionId, {r.resolutionId, r.branch, r.baseCommit}}));
    EXPECT_FALSE(*dr::find_defect_resolution(real, "acct-1", "dev-2", "repo-1", "proj-1", kGroup));
    EXPECT_FALSE(*dr::find_defect_resolution(real, "acct-1", "dev-1", "repo-1", "proj-1", "grp_" + std::string(32, '9')));

    // Being on another branch gives an empty answer, not an error, and the record is kept:
    // switching back makes it found again.
    world.git_ok(world.worktree(), {"switch", "-q", "-c", "elsewhere"});
    EXPECT_FALSE(*find()) << "another branch";
    world.git_ok(world.worktree(), {"switch", "-q", world.branch()});
    EXPECT_TRUE(*find());
    // A detached HEAD names no branch, so it cannot match the record's, whatever commit it is on.
    world.detach(world.worktree());
    EXPECT_FALSE(*find()) << "detached";
    world.git_ok(world.worktree(), {"switch", "-q", world.branch()});

    // A link in the worktree's place names another folder, even one on the branch.
    fs::path moved = world.worktree().parent_path() / "moved";
    fs::rename(world.worktree(), moved);
    EXPECT_FALSE(*find()) << "gone";
    fs::create_directory_symlink(moved, world.worktree());
    EXPECT_FALSE(*find()) << "a link";
    // The worktree check gives the same answer when called on its own, without the store.
    EXPECT_FALSE(dr::resolution_worktree_on_branch(r));
}

TEST(DefectScope, ContextAndCheckout) {
    support::GitWorld world;
    auto secrets = std::make_shared<storage_test::MemorySecretBackend>();
    auto local = storage::new_local_store("scope", world.sandbox().root() / "store", secrets);
    broker::SharedBrokerState shared = broker::new_broker_state(
        {std::make_shared<broker::LocalRecordStore>(local), nullptr, world.sandbox().root() / "catalog",
         broker::system_grant_clock()});
    auto guard = shared->lock();
    // Refers to what the guard protects, so the guard has to stay alive for as long as state is
    // used.
    broker::BrokerRuntimeState& state = **guard;
    // The context is checked before the repository handle: "repo-1" is unknown too, but that only
    // shows once a context is set.
    EXPECT_EQ(dr::defect_resolution_scope(state, "repo-1").error(), "defect_resolution_context_unavailable");
    state.repositorySetupContext = broker::RepositorySetupContext{"acct-1", "dev-1"};
    EXPECT_EQ(dr::defect_resolution_scope(state, "repo-1").error(), "defect_resolution_checkout_unavailable");
    // The mapping is saved for the same account and device as the context, and the handle it
    // returns is the one the scope can resolve.
    auto picked = repositories::save_repository_mapping(*local, {"acct-1", "dev-1"}, world.checkout());
    ASSERT_TRUE(picked);
    auto scope = dr::defect_resolution_scope(state, picked->repositoryHandleId);
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(scope->accountRef, "acct-1");
    EXPECT_EQ(scope->deviceRef, "dev-1");
    // The scope holds the resolved path. Compared with the plain one, this would fail wherever the
    // temporary folder is reached through a link.
    EXPECT_EQ(scope->checkout, fs::canonical(world.checkout()));
}

TEST(DefectTime, NowIsTheStrictForm) {
    // 1,800,000,000 seconds and 123 milliseconds after the epoch. The second clock shows that zero
    // milliseconds are still written out as three digits.
    base::ManualClock clock{1'800'000'000'123};
    EXPECT_EQ(dr::now_rfc3339_millis(clock), "2027-01-15T08:00:00.123Z");
    base::ManualClock epoch{0};
    EXPECT_EQ(dr::now_rfc3339_millis(epoch), "1970-01-01T00:00:00.000Z");
}

}  // namespace
