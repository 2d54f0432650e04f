// The receipt chain and the workspace lifecycle over a real record store, with a crash
// (a failed write) at every write of open, settle, submit and close-out.
#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.hpp"
#include "zorva/base/codec.hpp"

namespace {
using namespace local_execution;
using namespace le_test;
using E = LocalExecutionError;

// Digests the bytes with the openssl command-line tool, so the expected keys do not depend on the
// hashing under test. The bytes go through a file because a command argument cannot carry the NUL
// bytes that the key inputs contain. The openssl program must be on the path, and dir must be an
// existing directory whose name needs no shell quoting. Each call overwrites the same input file.
std::string openssl_sha256(const std::string& bytes, const std::string& dir) {
    std::string path = dir + "/digest-input";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    FILE* p = ::popen(("openssl dgst -sha256 -r " + path).c_str(), "r");
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    // With -r the tool prints the digest first and the file name after it. A SHA-256 digest is 32
    // bytes, so its hex form is the first 64 characters.
    return std::string(line).substr(0, 64);
}

TEST(Keys, LengthsAndDigestsOverHandBuiltBytes) {
    support::TempDir temp;
    // Built by count, since a string made from the literal "\0" would stop at the NUL and be
    // empty.
    const std::string nul(1, '\0');
    // The hashed text is a purpose word, a colon, the account, one NUL and the device. The purpose
    // word differs between the pending, refused and active-lane lists, so one account and device
    // give a different digest for each.
    EXPECT_EQ(*pending_receipts_key("acct-1", "dev-1"),
              "receipt-pending:v1:" + openssl_sha256("pending:acct-1" + nul + "dev-1", temp.path()));
    EXPECT_EQ(*refused_receipts_key("acct-1", "dev-1"),
              "receipt-refused:v1:" + openssl_sha256("refused:acct-1" + nul + "dev-1", temp.path()));
    EXPECT_EQ(*active_lane_key("acct-1", "dev-1"),
              "receipt-active-lane:v1:" + openssl_sha256("active-lane:acct-1" + nul + "dev-1", temp.path()));
    // Puts an eight-byte big-endian length before the text: "acct-1" becomes seven zero bytes, a
    // byte of value 6, then the six characters. It holds for texts shorter than 256 bytes. With
    // lengths in front, the pairs "ab", "c" and "a", "bc" hash differently although their letters
    // run together the same way.
    auto framed = [](std::string s) { return std::string(7, '\0') + char(s.size()) + s; };
    EXPECT_EQ(*workspace_lifecycle_key("acct-1", "dev-1", "repo-1", "pws-1"),
              "receipt-workspace-lifecycle:v1:" +
                  openssl_sha256(framed("acct-1") + framed("dev-1") + framed("repo-1") + framed("pws-1"), temp.path()));
    // The prefix "receipt-pending:v1:" has 19 characters and the hex digest 64, which makes 83.
    // The longer prefixes below have 23 and 31, which makes 87 and 95.
    EXPECT_EQ(pending_receipts_key("a", "d")->size(), 83u);
    EXPECT_EQ(refused_receipts_key("a", "d")->size(), 83u);
    EXPECT_EQ(active_lane_key("a", "d")->size(), 87u);
    EXPECT_EQ(workspace_lifecycle_key("a", "d", "r", "p")->size(), 95u);
    EXPECT_EQ(kEmptyEvidenceDigest, "sha256:" + openssl_sha256("", temp.path()));
}

TEST(Keys, ABadKeyPartMakesNoStoreCall) {
    StoreFixture f;
    ExecutionReceipt r = started(1, 1);
    // One character over the limit of 128, a slash, an empty part and an embedded NUL. The NUL
    // case passes its length of 3, or the string would end after the first letter. A NUL must be
    // refused because it also separates the account from the device in the hashed text, and could
    // move that boundary.
    for (std::string bad : {std::string(129, 'a'), std::string("a/b"), std::string(""), std::string("a\0b", 3)}) {
        EXPECT_EQ(load_pending_receipts(f.records, bad, "dev-1").error(), E::BindingInvalid);
        EXPECT_EQ(add_receipt_to_chain(f.records, "acct-1", bad, r).error(), E::BindingInvalid);
        EXPECT_EQ(settle_submitted_receipt(f.records, bad, "d", r.receiptId, Refusal{"a", "b"}).error(),
                  E::BindingInvalid);
        EXPECT_EQ(load_refused_receipts(f.records, bad, "d").error(), E::BindingInvalid);
        EXPECT_EQ(store_execution_receipt(f.records, bad, "d", r).error(), E::BindingInvalid);
        EXPECT_EQ(load_workspace_lifecycle(f.records, "acct-1", "dev-1", bad, "pws-1").error(), E::BindingInvalid);
        // The close-out finds nothing under references that form no key.
        EXPECT_FALSE(append_local_execution_receipt(f.records, bad, "dev-1")->has_value());
    }
    // No call at all, reads included: every function in the loop checks its key parts before it
    // touches the store.
    EXPECT_EQ(f.records.calls(), 0u);
    // Exactly 128 characters is still accepted, so the limit lies between 128 and 129.
    EXPECT_TRUE(load_pending_receipts(f.records, std::string(128, 'a'), "dev-1").has_value());
}

TEST(Validity, ReceiptRules) {
    ExecutionReceipt s = started(1, 1);
    EXPECT_TRUE(validate_receipt_record(s).has_value());
    // A terminal receipt that names itself as its predecessor would make the chain loop, so the
    // record is refused.
    ExecutionReceipt bad = terminal(s, 2);
    bad.predecessorReceiptId = bad.receiptId;
    EXPECT_FALSE(validate_receipt_record(bad).has_value());
    bad = terminal(s, 2);
    // Only the sequence changes here. A terminal receipt may not carry 2, and further down a
    // started receipt may not carry 1.
    bad.sequence = 2;
    EXPECT_FALSE(validate_receipt_record(bad).has_value());
    bad = s;
    // The suffix has 32 characters and its last one is a capital A. Ids take lower-case hex only,
    // so the same id cannot be written in two ways.
    bad.receiptId = "lrx_" + std::string(31, '0') + "A";
    EXPECT_FALSE(validate_receipt_record(bad).has_value());
    bad = s;
    bad.sequence = 1;
    EXPECT_FALSE(validate_receipt_record(bad).has_value());
    StoreFixture f;
    // A malformed id is an error, unlike a well-formed id that is not on the list, which
    // PendingList removes without complaint.
    EXPECT_EQ(remove_pending_receipt(f.records, "acct-1", "dev-1", "lrx_" + std::string(31, '0') + "A").error(),
              E::ReceiptInvalid);
    EXPECT_EQ(remove_refused_receipt(f.records, "acct-1", "dev-1", "lrx_" + std::string(31, '0') + "A").error(),
              E::ReceiptInvalid);
    // Ids drawn at random must meet the same rule that validation applies, or a fresh receipt
    // would be refused by its own store.
    auto drawn = random_hex_suffix("lrx_");
    ASSERT_TRUE(drawn.has_value());
    EXPECT_TRUE(is_receipt_id(*drawn));
}

TEST(PendingList, LimitDuplicateAndRemoval) {
    StoreFixture f;
    // Sixteen receipts fill the pending list exactly; the seventeenth is refused with
    // CustodyUnavailable and the list is not trimmed to make room.
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(i, i)));
    EXPECT_EQ(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(17, 17)).error(), E::CustodyUnavailable);
    // The list is still full here, yet the answer is ReplayRejected, so the duplicate check comes
    // before the check for room.
    EXPECT_EQ(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(1, 1)).error(), E::ReplayRejected);
    size_t writes = f.records.writes();
    // Removing an id that is not on the list succeeds and writes nothing, so a removal can be
    // repeated after a crash.
    EXPECT_TRUE(remove_pending_receipt(f.records, "acct-1", "dev-1", id("lrx_", 99)));
    EXPECT_EQ(f.records.writes(), writes);
    // Taking out the last receipt deletes the whole record, which is why the read below reports
    // RecordNotFound and not an empty list.
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(remove_pending_receipt(f.records, "acct-1", "dev-1", id("lrx_", i)));
    EXPECT_EQ(f.real.read("account", *pending_receipts_key("acct-1", "dev-1")).error(),
              storage::LocalStoreError::RecordNotFound);

    // A stored list of 17 cannot be loaded.
    std::vector<ExecutionReceipt> seventeen;
    for (int i = 1; i <= 17; ++i) seventeen.push_back(started(i, i));
    auto record = build_pending_receipts_record(*pending_receipts_key("acct-1", "dev-1"), seventeen,
                                                base::SystemClock::instance());
    record.revision = 99;
    // Written straight to the real store, past the limit that add_receipt_to_chain keeps, so the
    // load itself has to refuse the list.
    ASSERT_TRUE(f.real.write(record));
    EXPECT_EQ(load_pending_receipts(f.records, "acct-1", "dev-1").error(), E::CustodyUnavailable);
}

TEST(RefusedList, DropsTheOldestAndCleansTheReason) {
    StoreFixture f;
    // Each receipt is refused right after it is added, so the pending list never holds more than
    // one and its limit of 16 plays no part. Only the refused list grows, up to its own limit of
    // 64.
    for (int i = 1; i <= 65; ++i) {
        ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(i, i)));
        // The last reason has 100 + 2 + 98 = 200 characters. Its first 96 are all r, so the cut
        // falls before the tab and the newline.
        std::string reason = i == 65 ? std::string(100, 'r') + "\t\n" + std::string(98, 's') : "code";
        ASSERT_TRUE(settle_submitted_receipt(f.records, "acct-1", "dev-1", id("lrx_", i), Refusal{reason, "m"}));
    }
    auto refused = load_refused_receipts(f.records, "acct-1", "dev-1");
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refused->size(), 64u);
    // The 65th refusal pushes out receipt 1, so receipt 2 is now the oldest, and the newest stands
    // at the back.
    EXPECT_EQ(refused->front().envelope.receipt.receiptId, id("lrx_", 2));
    EXPECT_EQ(refused->back().reasonCode, std::string(96, 'r'));
    EXPECT_TRUE(load_pending_receipts(f.records, "acct-1", "dev-1")->empty());
    // A refusal of a receipt that is not pending changes nothing.
    size_t writes = f.records.writes();
    // Receipt 3 was refused earlier and has left the pending list. Settling it again reports
    // success, adds no second entry and keeps the first reason.
    EXPECT_TRUE(settle_submitted_receipt(f.records, "acct-1", "dev-1", id("lrx_", 3), Refusal{"x", "y"}));
    EXPECT_EQ(f.records.writes(), writes);
}

TEST(RefusedList, AFailedWriteOfTheRefusedListKeepsTheReceiptPending) {
    StoreFixture f;
    ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(1, 1)));
    // fail_write takes the number of a write counted from the start of the store, so writes() + 1
    // means the next one. The refused list is written before the receipt leaves the pending list.
    // In the other order a crash between the two steps would lose the receipt from both.
    f.records.fail_write(f.records.writes() + 1);  // the refused list
    auto settled = settle_submitted_receipt(f.records, "acct-1", "dev-1", id("lrx_", 1), Refusal{"no", "no"});
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), E::CustodyUnavailable);
    auto pending = load_pending_receipts(f.records, "acct-1", "dev-1");
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().receiptId, id("lrx_", 1));
    EXPECT_TRUE(load_refused_receipts(f.records, "acct-1", "dev-1")->empty());
}

TEST(RefusedList, ReasonKeepsItsFirst96CharactersWithoutControls) {
    StoreFixture f;
    ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(1, 1)));
    // Control characters are dropped before the cut to 96. The 50 a's stay, the tab goes, and 46
    // of the b's fill the rest. Cutting first would count the tab and leave only 45 b's.
    std::string reason = std::string(50, 'a') + "\t" + std::string(50, 'b') + "\n" + std::string(98, 'c');
    ASSERT_TRUE(settle_submitted_receipt(f.records, "acct-1", "dev-1", id("lrx_", 1), Refusal{reason, "m"}));
    auto refused = load_refused_receipts(f.records, "acct-1", "dev-1");
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front().reasonCode, std::string(50, 'a') + std::string(46, 'b'));
}

TEST(ActiveLane, StoresOnceRefusesAnotherAndTerminals) {
    StoreFixture f;
    ExecutionReceipt s = started(1, 1);
    ASSERT_TRUE(store_execution_receipt(f.records, "acct-1", "dev-1", s));
    size_t writes = f.records.writes();
    // Storing the receipt that is already there succeeds without a write, so an opening can be
    // repeated.
    ASSERT_TRUE(store_execution_receipt(f.records, "acct-1", "dev-1", s));
    EXPECT_EQ(f.records.writes(), writes);
    // The slot holds one lane for each account and device. A different receipt is refused and does
    // not replace the first.
    EXPECT_EQ(store_execution_receipt(f.records, "acct-1", "dev-1", started(2, 2)).error(), E::LaneExists);
    // The slot is emptied first, so the refusal below comes from the receipt being terminal and
    // not from an occupied slot.
    ASSERT_TRUE(remove_execution_record(f.records, "acct-1", "dev-1"));
    EXPECT_EQ(store_execution_receipt(f.records, "acct-1", "dev-1", terminal(s, 2)).error(), E::ReceiptInvalid);
}

TEST(Purge, RemovesOnlyLegacyKeys) {
    StoreFixture f;
    // One record under each of two old prefixes, next to a pending list that has to survive the
    // purge.
    ASSERT_TRUE(write_content(f.records, "receipt-goal-native:v1:x", "{}"));
    ASSERT_TRUE(write_content(f.records, "receipt-signing-seed:v1:y", "{}"));
    ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(1, 1)));
    EXPECT_EQ(*purge_legacy_receipt_records(f.records), 2u);
    // The count is of records removed in this call, so a second run returns zero and the purge can
    // be repeated.
    EXPECT_EQ(*purge_legacy_receipt_records(f.records), 0u);
    EXPECT_EQ(load_pending_receipts(f.records, "acct-1", "dev-1")->size(), 1u);
}

// ---- the lifecycle -------------------------------------------------------------------------------

TEST(Lifecycle, EdgeList) {
    StoreFixture f;
    const ExecutionBinding b = binding();
    ExecutionReceipt a = started(1, 1), a_end = terminal(a, 2);
    // With no lifecycle stored there is no start for an ending to follow, so the first save has to
    // be a started receipt.
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, a_end, "2026-01-01T00:00:00.000Z").error(), E::ReplayRejected);
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, a, "2026-01-01T00:00:01.000Z"));
    size_t writes = f.records.writes();
    // Saving the same receipt again is accepted without a write, which lets a caller repeat a step
    // whose outcome it does not know.
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, a, "2026-01-01T00:00:01.000Z"));
    EXPECT_EQ(f.records.writes(), writes);
    // Lane 1 is still open, and a second lane of the same plan workspace has to wait for its
    // ending.
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, started(2, 3), "2026-01-01T00:00:09.000Z").error(), E::ReplayRejected);
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, a_end, "2026-01-01T00:00:02.000Z"));
    // The repeat rule holds for endings too: the same ending is accepted again, while a different
    // ending of the same lane is refused below.
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, a_end, "2026-01-01T00:00:02.000Z"));
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, terminal(a, 4), "2026-01-01T00:00:09.000Z").error(), E::ReplayRejected);
    // An ended lane cannot be started again, even under a new receipt id. Only a start of another
    // lane moves the lifecycle on.
    ExecutionReceipt same_lane = started(1, 5);
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, same_lane, "2026-01-01T00:00:09.000Z").error(), E::ReplayRejected);
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, started(2, 6), "2026-02-02T00:00:00.000Z"));
    auto key = *workspace_lifecycle_key("acct-1", "dev-1", "repo-1", "pws-1");
    // The record's time and the lifecycle's retainedAt both come from the caller's argument, not
    // from the clock, so they can be compared exactly.
    EXPECT_EQ(f.real.read("account", key)->updatedAt, "2026-02-02T00:00:00.000Z");
    EXPECT_EQ((*load_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1"))->retainedAt,
              "2026-02-02T00:00:00.000Z");
    // The receipt is bound to dev-2 but saved under dev-1. Lane 2 is open at this point, so a
    // matching start would give ReplayRejected; getting AdmissionMismatch shows that identity is
    // checked first.
    ExecutionReceipt other_device = started(3, 7, binding("acct-1", "dev-2"));
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b, other_device, "2026-01-01T00:00:09.000Z").error(), E::AdmissionMismatch);
    ExecutionBinding other = b;
    // The binding passed in now differs from the one inside the receipt by its conversation alone,
    // and that is enough for a mismatch.
    other.directConversationId = "conv-2";
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", other, started(3, 8), "2026-01-01T00:00:09.000Z").error(),
              E::AdmissionMismatch);
}

TEST(Lifecycle, ABrokenInvariantCannotBeLoaded) {
    StoreFixture f;
    ExecutionReceipt a = started(1, 1);
    WorkspaceLifecycle l{std::string(kLifecycleContract), "acct-1", "dev-1", "repo-1", "pws-1", "rev-1",
                         a.laneId, a.receiptId, true, false, LaneReport{a}, LaneReport{a}, "t"};
    std::string text;
    write_workspace_lifecycle(l, text);
    // write_content stores the text as given, so this record gets round the rules of
    // save_workspace_lifecycle and the load has to find the contradiction by itself.
    ASSERT_TRUE(write_content(f.records, *workspace_lifecycle_key("acct-1", "dev-1", "repo-1", "pws-1"), text));
    EXPECT_EQ(load_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1").error(), E::ReceiptInvalid);
}

TEST(CloseOut, Cases) {
    {
        StoreFixture f;  // nothing active: nothing written
        EXPECT_FALSE(append_local_execution_receipt(f.records, "acct-1", "dev-1")->has_value());
        EXPECT_EQ(f.records.writes(), 0u);
    }
    {
        StoreFixture f;  // a full pending list: custody, the active record stays
        ExecutionReceipt a = started(100, 100);
        ASSERT_TRUE(store_execution_receipt(f.records, "acct-1", "dev-1", a));
        ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", a.binding, a, "2026-01-01T00:00:09.000Z"));
        // The filler receipts belong to another plan workspace, so none of them can be taken for
        // the start or the ending of lane 100.
        ExecutionBinding elsewhere = binding();
        elsewhere.planWorkspaceId = "pws-2";
        // Sixteen are added, the last is removed and the lane's own start takes its place, which
        // makes 15 + 1 = 16. The list is full when the close-out needs room for a cancelled
        // receipt.
        for (int i = 1; i <= 16; ++i)
            ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", started(i, i, elsewhere)));
        ASSERT_TRUE(remove_pending_receipt(f.records, "acct-1", "dev-1", id("lrx_", 16)));
        ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", a));
        EXPECT_EQ(append_local_execution_receipt(f.records, "acct-1", "dev-1").error(), E::CustodyUnavailable);
        // The active record is what a close-out starts from. As it stays, the next attempt can
        // finish once the pending list has room.
        EXPECT_TRUE(load_active_lane_receipt(f.records, "acct-1", "dev-1")->has_value());
    }
    {
        StoreFixture f;  // the ending already pending: used, no cancelled receipt
        ExecutionReceipt a = started(1, 1), end = terminal(a, 2);
        ASSERT_TRUE(store_execution_receipt(f.records, "acct-1", "dev-1", a));
        ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", a.binding, a, "2026-01-01T00:00:09.000Z"));
        // This is the state left by a crash between the first and second steps of end_lane: the
        // ending is queued, but the lifecycle and the active record still show an open lane.
        ASSERT_TRUE(add_receipt_to_chain(f.records, "acct-1", "dev-1", end));
        // An empty result means that no receipt was made up, not that nothing was done: the checks
        // below show the lifecycle advanced and the active record gone.
        EXPECT_FALSE(append_local_execution_receipt(f.records, "acct-1", "dev-1")->has_value());
        auto l = *load_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1");
        EXPECT_EQ(l->latest.receipt, end);
        EXPECT_FALSE(load_active_lane_receipt(f.records, "acct-1", "dev-1")->has_value());
        EXPECT_EQ(load_pending_receipts(f.records, "acct-1", "dev-1")->size(), 1u);
    }
}

// Invariants after any sequence of crashes and a final close-out.
void expect_settled(support::FailingStore& records, const std::string& lane) {
    auto active = load_active_lane_receipt(records, "acct-1", "dev-1");
    ASSERT_TRUE(active.has_value());
    auto l = load_workspace_lifecycle(records, "acct-1", "dev-1", "repo-1", "pws-1");
    ASSERT_TRUE(l.has_value());
    // An open lifecycle needs an active record holding the same start, or no close-out would ever
    // find the lane and the plan workspace would stay blocked.
    if (*l && !(*l)->isTerminal) {
        ASSERT_TRUE(active->has_value()) << "an open lifecycle without an active lane";
        EXPECT_EQ((*l)->started.receipt, **active);
    }
    auto pending = *load_pending_receipts(records, "acct-1", "dev-1");
    auto refused = *load_refused_receipts(records, "acct-1", "dev-1");
    // Endings are counted over both lists. Zero is fine, because an accepted ending has left both,
    // but two would mean the lane was reported as ended twice.
    size_t endings = 0;
    for (const auto& r : pending)
        if (r.laneId == lane && r.kind != LocalExecutionKind::Started) ++endings;
    for (const auto& r : refused)
        if (r.envelope.receipt.laneId == lane && r.envelope.receipt.kind != LocalExecutionKind::Started) ++endings;
    EXPECT_LE(endings, 1u);
    // The reverse of the check above: once the active record is gone, a lifecycle that exists must
    // have ended.
    if (!active->has_value() && *l) {
        EXPECT_TRUE((*l)->isTerminal);
    }
    // Settling writes the refused list before it trims the pending one, so a crash in between
    // leaves a receipt in both. By now it may be in one only.
    for (const auto& p : pending)
        for (const auto& r : refused) EXPECT_NE(p.receiptId, r.envelope.receipt.receiptId) << "pending and refused";
}

// The opening as the lane commands run it; each step's failure stops it.
Status open_lane(ReceiptRecords& s, const ExecutionReceipt& a) {
    // Any earlier lane is closed out first. The active record is written last, so its presence
    // means the receipt was queued and the lifecycle saved. A failure before it can leave an open
    // lifecycle without an active record, which close_orphaned_workspace_lifecycle repairs.
    TRY(append_local_execution_receipt(s, "acct-1", "dev-1"));
    TRY(add_receipt_to_chain(s, "acct-1", "dev-1", a));
    TRY(save_workspace_lifecycle(s, "acct-1", "dev-1", a.binding, a, "2026-01-01T00:00:09.000Z"));
    return store_execution_receipt(s, "acct-1", "dev-1", a);
}
// Runs in the same order, with the active record removed last. If an earlier step fails, the
// record is still there for the next close-out, which uses the queued ending if there is one.
Status end_lane(ReceiptRecords& s, const ExecutionReceipt& end) {
    TRY(add_receipt_to_chain(s, "acct-1", "dev-1", end));
    TRY(save_workspace_lifecycle(s, "acct-1", "dev-1", end.binding, end, "2026-01-01T00:00:09.000Z"));
    return remove_execution_record(s, "acct-1", "dev-1");
}

TEST(CrashSweep, EveryWriteOfOpenSettleSubmitAndCloseOut) {
    // Each round has a fresh store, so k counts from its first write. A round with k beyond the
    // last write made runs through without a failure and has to settle just the same.
    for (size_t k = 1; k <= 12; ++k) {
        SCOPED_TRACE("failing write " + std::to_string(k));
        StoreFixture f;
        f.records.fail_write(k);
        ExecutionReceipt a = started(1, 1), end = terminal(a, 2);
        bool opened = open_lane(f.records, a).has_value();
        // The ending is tried only for a lane that opened. The results here and in the next calls
        // are dropped because the failing write may fall in any of them; only the final state
        // counts.
        if (opened) (void)end_lane(f.records, end);
        // After a crash the next bind closes out before any submission pass runs.
        (void)append_local_execution_receipt(f.records, "acct-1", "dev-1");
        (void)settle_submitted_receipt(f.records, "acct-1", "dev-1", a.receiptId, std::nullopt);
        (void)settle_submitted_receipt(f.records, "acct-1", "dev-1", end.receiptId, Refusal{"no", "no"});
        (void)append_local_execution_receipt(f.records, "acct-1", "dev-1");
        // Lifted before the repairs, so that a write number not yet reached cannot fail one of
        // them.
        f.records.fail_write(std::nullopt);
        // An opening that failed after its lifecycle save leaves an orphan the helper ends.
        ASSERT_TRUE(close_orphaned_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1"));
        auto closed = append_local_execution_receipt(f.records, "acct-1", "dev-1");
        ASSERT_TRUE(closed.has_value()) << local_execution_error_code(closed.error());
        expect_settled(f.records, a.laneId);
        // A new lane of the same plan workspace opens afterwards.
        EXPECT_TRUE(open_lane(f.records, started(2, 3)).has_value());
    }
}

TEST(Helpers, RestoreAndOrphanedClose) {
    StoreFixture f;
    ExecutionReceipt a = started(1, 1);
    // An opening undone after its lifecycle save: restored to nothing, a new lane may open.
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", a.binding, a, "2026-01-01T00:00:09.000Z"));
    // Passing no earlier lifecycle means there was none before the opening, so the record is
    // removed and the same start can be saved again below.
    ASSERT_TRUE(restore_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1", std::nullopt));
    EXPECT_FALSE(load_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1")->has_value());
    // An ended lane replaced by an undone opening comes back at the next revision.
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", a.binding, a, "2026-01-01T00:00:01.000Z"));
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", a.binding, terminal(a, 2), "2026-01-01T00:00:02.000Z"));
    // This is the copy a caller would take before an opening, to hand back if the opening has to
    // be undone.
    auto ended = *load_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1");
    ExecutionReceipt b = started(2, 3);
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b.binding, b, "2026-01-01T00:00:03.000Z"));
    auto key = *workspace_lifecycle_key("acct-1", "dev-1", "repo-1", "pws-1");
    uint64_t revision = f.real.read("account", key)->revision;
    ASSERT_TRUE(restore_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1", ended));
    // Undoing is a new write: the old content returns under a higher revision, and the revision
    // never goes back.
    EXPECT_EQ(f.real.read("account", key)->revision, revision + 1);
    EXPECT_EQ(*load_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1"), ended);

    // An open lifecycle without an active record: ended by a made-up cancellation.
    ASSERT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b.binding, b, "2026-01-01T00:00:04.000Z"));
    // The orphan blocks the plan workspace just as a running lane does, which is why it has to be
    // closed.
    EXPECT_EQ(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b.binding, started(3, 4), "2026-01-01T00:00:09.000Z").error(),
              E::ReplayRejected);
    auto cancelled = close_orphaned_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1");
    ASSERT_TRUE(cancelled.has_value() && cancelled->has_value());
    EXPECT_EQ((*cancelled)->kind, LocalExecutionKind::Cancelled);
    // A made-up cancellation has no evidence to hash, so it carries the digest of empty input.
    EXPECT_EQ((*cancelled)->evidenceDigest, kEmptyEvidenceDigest);
    // The start refused a moment ago is accepted now, so the helper saved the ending as well as
    // returning it.
    EXPECT_TRUE(save_workspace_lifecycle(f.records, "acct-1", "dev-1", b.binding, started(3, 4), "2026-01-01T00:00:05.000Z"));
    // With its active record in place the lifecycle is no orphan.
    ASSERT_TRUE(store_execution_receipt(f.records, "acct-1", "dev-1", started(3, 4)));
    // An empty result without an error: the helper leaves a lane alone while its active record
    // exists.
    EXPECT_FALSE(close_orphaned_workspace_lifecycle(f.records, "acct-1", "dev-1", "repo-1", "pws-1")->has_value());
}

}  // namespace
