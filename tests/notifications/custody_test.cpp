// Custody of the document in a real record store: key and record id known answers, the
// validation bounds, and the save's revision and one-way rules from one stored document.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "metadata_fixture.hpp"
#include "zorva/base/codec.hpp"

namespace {

using namespace notifications_test;

std::string fmt_hex(int i) {
    char digits[65];
    std::snprintf(digits, sizeof digits, "%064x", i);
    return digits;
}

TEST(NotificationCustody, KeyAndRecordIdKnownAnswers) {
    // printf '%s' '["acct-1","dev-1"]' | sha256sum
    EXPECT_EQ(notification_metadata_key("acct-1", "dev-1").value(),
              "notification-metadata:0a8932c834776ebc3e4854c93ed32c43ed722887570223b0cb0ac8759e17af26");
    // printf '%s' '["acct-1","dev-1","repo_1","sess-1","1","review_ready","receipt","rcpt-1","rev-1"]' | sha256sum
    EXPECT_EQ(receipt_record("rcpt-1").id, "sha256:8cfb9efc6b0a12d4162dcc21e3341fdbf60c8de40efd32e1790d9a32edf7bb36");
    // printf '%s' '["acct-1","dev-1","repo_1","sess-1","1","reply_stopped","turn","turn-1",null]' | sha256sum
    Record turn = turn_record("sess-1", "turn-1");
    EXPECT_EQ(turn.id, "sha256:9bd2080c3fb27373773cd12841b166d0ae05eeddf44fcd9ec11073184a3a3186");
    // messageRef, read, resolved and delivery stay out of the id.
    turn.source.variant = TurnSource{"turn-1", "msg-9"};
    turn.read = turn.resolved = true;
    turn.delivery = Delivery::Denied;
    EXPECT_EQ(notification_record_id("acct-1", "dev-1", turn), turn_record("sess-1", "turn-1").id);
    for (const std::string& bad : {std::string(), std::string("a b"), std::string("a\xc2\xa0" "b"), std::string("a\x7f"),
                                   std::string(257, 'a'), std::string("\xff")})
        EXPECT_EQ(notification_metadata_key(bad, "dev-1").error(), LocalStoreError::InvalidRecord) << bad;
    EXPECT_TRUE(notification_metadata_key(std::string(256, 'a'), "d\"\\\xc3\xa9"));
}

TEST(NotificationCustody, ValidationBounds) {
    using Change = std::function<void(Metadata&)>;
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    const Case cases[] = {
        {"revision 2^53-1", [](Metadata& m) { m.revision = kMaxMetadataRevision; }, true},
        {"revision 2^53", [](Metadata& m) { m.revision = kMaxMetadataRevision + 1; }, false},
        {"overflow 2^31-1", [](Metadata& m) { m.overflow = kMaxMetadataOverflow; }, true},
        {"overflow 2^31", [](Metadata& m) { m.overflow = kMaxMetadataOverflow + 1u; }, false},
        {"contract", [](Metadata& m) { m.contractVersion += "x"; }, false},
        {"six categories", [](Metadata& m) { m.preferences.categories.erase(Category::GoalCompleted); }, false},
        {"256 records", [](Metadata& m) { for (int i = 0; i < 256; ++i) m.records.push_back(turn_record("s", std::to_string(i))); }, true},
        {"257 records", [](Metadata& m) { for (int i = 0; i < 257; ++i) m.records.push_back(turn_record("s", std::to_string(i))); }, false},
        {"4096 seen", [](Metadata& m) { for (int i = 0; i < 4096; ++i) m.seen.push_back("sha256:" + fmt_hex(i)); }, true},
        {"4097 seen", [](Metadata& m) { for (int i = 0; i < 4097; ++i) m.seen.push_back("sha256:" + fmt_hex(i)); }, false},
        {"seen twice", [](Metadata& m) { m.seen = {hex_id('a'), hex_id('a')}; }, false},
        {"seen upper case", [](Metadata& m) { m.seen = {hex_id('A')}; }, false},
        {"id in seen and records", [](Metadata& m) { m.records = {turn_record("s", "t")}; m.seen = {m.records[0].id}; }, true},
        {"record twice", [](Metadata& m) { m.records = {turn_record("s", "t"), turn_record("s", "t")}; }, false},
        {"review with a turn", [](Metadata& m) { m.records = {turn_record("s", "t")}; m.records[0].category = Category::ReviewReady; }, false},
        {"scope of 257 bytes", [](Metadata& m) { m.records = {turn_record(std::string(257, 's'), "t")}; }, false},
        {"scope with no-break space", [](Metadata& m) { m.records = {turn_record("a\xc2\xa0" "b", "t")}; }, false},
        {"empty messageRef", [](Metadata& m) { m.records = {turn_record("s", "t")}; m.records[0].source.variant = TurnSource{"t", ""}; }, false},
    };
    for (const Case& c : cases) {
        Metadata m = empty_document();
        c.change(m);
        EXPECT_EQ(validate_notification_metadata(m).has_value(), c.valid) << c.name;
    }
}

struct Stored : StoreFixture {
    Metadata first() {
        Metadata m = empty_document(5);
        m.records = {turn_record("sess-1", "t-1", Delivery::Reserved), receipt_record("r-1", Delivery::Submitted),
                     turn_record("sess-1", "t-2", Delivery::Pending)};
        m.records[1].resolved = true;
        m.seen = {m.records[0].id, m.records[1].id, turn_record("s", "old").id};
        m.dedupeExhausted = true;
        return m;
    }
    void store_first() {
        // Written through a first save of revision 5 (nothing stored: expectedRevision 0).
        ASSERT_TRUE(save_notification_metadata(*store, "acct-1", "dev-1", {first(), 0}, "2026-01-01T00:00:00.000Z").value());
    }
    std::optional<Metadata> load() { return load_notification_metadata(*store, "acct-1", "dev-1").value(); }
};

TEST(NotificationCustody, MutationTable) {
    using Change = std::function<void(Metadata&, uint64_t&)>;
    struct Row {
        const char* name;
        Change change;
        std::optional<bool> answer;  // nullopt: "custody_invalid_record"
    };
    auto record_of = [](Metadata& m, int i) -> Record& { return m.records[static_cast<size_t>(i)]; };
    const Row rows[] = {
        {"unchanged, revision raised by 4", [](Metadata&, uint64_t&) {}, true},
        {"read back to false", [&](Metadata& m, uint64_t&) { record_of(m, 1).read = true; }, true},
        {"record dropped", [](Metadata& m, uint64_t&) { m.records.erase(m.records.begin()); }, true},
        {"pending to denied", [&](Metadata& m, uint64_t&) { record_of(m, 2).delivery = Delivery::Denied; }, true},
        {"seen reordered and grown", [](Metadata& m, uint64_t&) { std::swap(m.seen[0], m.seen[2]); m.seen.push_back(hex_id('f')); }, true},
        {"revived seen record, final", [](Metadata& m, uint64_t&) { m.records.push_back(turn_record("s", "old", Delivery::Unknown)); }, true},
        {"stale expectedRevision", [](Metadata&, uint64_t& expected) { expected = 4; }, false},
        {"revision not raised", [](Metadata& m, uint64_t&) { m.revision = 5; }, false},
        {"stale and dropping a seen id", [](Metadata& m, uint64_t& expected) { expected = 4; m.seen.pop_back(); }, false},
        {"seen id dropped", [](Metadata& m, uint64_t&) { m.seen.pop_back(); }, std::nullopt},
        {"dedupeExhausted back to false", [](Metadata& m, uint64_t&) { m.dedupeExhausted = false; }, std::nullopt},
        {"resolved true to false", [&](Metadata& m, uint64_t&) { record_of(m, 1).resolved = false; }, std::nullopt},
        {"reserved to pending", [&](Metadata& m, uint64_t&) { record_of(m, 0).delivery = Delivery::Pending; }, std::nullopt},
        {"submitted to reserved", [&](Metadata& m, uint64_t&) { record_of(m, 1).delivery = Delivery::Reserved; }, std::nullopt},
        {"revived seen record, reserved", [](Metadata& m, uint64_t&) { m.records.push_back(turn_record("s", "old", Delivery::Reserved)); }, std::nullopt},
        {"new record, pending", [](Metadata& m, uint64_t&) { m.records.push_back(turn_record("s", "new")); }, true},
        {"record of another device", [](Metadata& m, uint64_t&) { m.records.push_back(turn_record("s", "y", Delivery::Pending, "acct-1", "dev-2")); }, std::nullopt},
        {"invalid document", [](Metadata& m, uint64_t&) { m.overflow = kMaxMetadataOverflow + 1u; }, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Stored fixture;
        fixture.store_first();
        Metadata next = fixture.first();
        next.revision = 9;
        uint64_t expected = 5;
        row.change(next, expected);
        auto outcome = save_notification_metadata(*fixture.store, "acct-1", "dev-1", {next, expected},
                                                  "2026-01-02T00:00:00.000Z");
        if (row.answer) {
            ASSERT_TRUE(outcome);
            EXPECT_EQ(*outcome, *row.answer);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(storage::custody_error_code(outcome.error()), "custody_invalid_record");
        }
        // Nothing is written unless the answer is true.
        EXPECT_EQ(*fixture.load(), outcome && *outcome ? next : fixture.first());
    }
}

// A save compares the stored text with the one it wrote last and then takes its own
// document for the stored one: whatever changed the record since (another writer, an erase,
// another store under the same pair) is seen by the next save, never the kept document.
TEST(NotificationCustody, TheNextSaveSeesEveryChangeSinceTheLast) {
    const std::string key = notification_metadata_key("acct-1", "dev-1").value();
    auto save = [](Stored& f, const Metadata& m, uint64_t expected) {
        return save_notification_metadata(*f.store, "acct-1", "dev-1", {m, expected}, "2026-01-03T00:00:00.000Z");
    };
    auto write_behind = [&](Stored& f, const Metadata& m, uint64_t revision) {
        const std::string text = serialize_notification_metadata(m);
        ASSERT_TRUE(storage::local_store_write(
            *f.store, storage::make_store_record("account", key, base::as_bytes(text), revision)));
    };
    Stored f;
    f.store_first();  // revision 5, kept as the last save

    // Another writer stores revision 6 with one more seen id: the kept revision 5 is stale,
    // and dropping the new seen id is refused.
    Metadata six = f.first();
    six.revision = 6;
    six.seen.push_back(hex_id('e'));
    write_behind(f, six, 6);
    Metadata seven = six;
    seven.revision = 7;
    EXPECT_FALSE(save(f, seven, 5).value());
    Metadata dropping = seven;
    dropping.seen.pop_back();
    EXPECT_EQ(save(f, dropping, 6).error(), LocalStoreError::InvalidRecord);
    ASSERT_TRUE(save(f, seven, 6).value());
    EXPECT_EQ(f.load(), seven);

    // The same document written again under another time: not the kept text, read as stored.
    write_behind(f, seven, 8);
    Metadata nine = seven;
    nine.revision = 9;
    EXPECT_EQ(save(f, nine, 7).error(), LocalStoreError::RecordCorrupt);  // record 8, document 7

    // Erased: nothing is stored, whatever was kept.
    ASSERT_TRUE(erase_notification_metadata(*f.store, "acct-1", "dev-1"));
    EXPECT_FALSE(save(f, nine, 7).value());
    ASSERT_TRUE(save(f, nine, 0).value());
    EXPECT_EQ(f.load(), nine);

    // Another store under the same pair holds nothing of this one's save.
    Stored other;
    EXPECT_FALSE(save(other, empty_document(10), 9).value());
    ASSERT_TRUE(save(other, empty_document(1), 0).value());
    // And this store still holds its own.
    Metadata ten = nine;
    ten.revision = 10;
    EXPECT_TRUE(save(f, ten, 9).value());
    EXPECT_EQ(f.load(), ten);
}

TEST(NotificationCustody, FirstSaveLoadEraseAndCorruptStore) {
    Stored f;
    EXPECT_FALSE(f.load());
    Metadata zero = empty_document(0);
    EXPECT_FALSE(save_notification_metadata(*f.store, "acct-1", "dev-1", {zero, 0}, "t").value());
    EXPECT_FALSE(save_notification_metadata(*f.store, "acct-1", "dev-1", {empty_document(1), 3}, "t").value());
    EXPECT_FALSE(f.load());
    ASSERT_TRUE(save_notification_metadata(*f.store, "acct-1", "dev-1", {empty_document(1), 0}, "2026-01-01T00:00:00.000Z").value());
    auto record = storage::local_store_read(*f.store, "account", notification_metadata_key("acct-1", "dev-1").value());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->revision, 1u);
    EXPECT_EQ(record->updatedAt, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(f.load(), empty_document(1));
    // Another pair sees nothing of it.
    EXPECT_FALSE(load_notification_metadata(*f.store, "acct-1", "dev-2").value());

    // A stored record whose revision differs from its document's.
    storage::EncryptedStoreRecord bumped = *record;
    bumped.revision = 2;
    ASSERT_TRUE(storage::local_store_write(*f.store, bumped));
    EXPECT_EQ(load_notification_metadata(*f.store, "acct-1", "dev-1").error(), LocalStoreError::RecordCorrupt);
    EXPECT_EQ(save_notification_metadata(*f.store, "acct-1", "dev-1", {empty_document(3), 2}, "t").error(),
              LocalStoreError::RecordCorrupt);
    // Content that is not one document.
    std::string junk = serialize_notification_metadata(empty_document(3)) + "x";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
    storage::EncryptedStoreRecord spoiled = *record;
    spoiled.ciphertextBase64 = storage::encode_store_ciphertext(bytes);
    spoiled.contentHash = storage::store_content_hash(bytes);
    spoiled.revision = 3;
    ASSERT_TRUE(storage::local_store_write(*f.store, spoiled));
    EXPECT_EQ(load_notification_metadata(*f.store, "acct-1", "dev-1").error(), LocalStoreError::RecordCorrupt);

    // Erase needs only the key, whatever is stored; twice is fine.
    EXPECT_TRUE(erase_notification_metadata(*f.store, "acct-1", "dev-1"));
    EXPECT_TRUE(erase_notification_metadata(*f.store, "acct-1", "dev-1"));
    EXPECT_FALSE(f.load());
    EXPECT_EQ(erase_notification_metadata(*f.store, "", "dev-1").error(), LocalStoreError::InvalidRecord);
}

TEST(NotificationCustody, SizeBound) {
    // The largest valid document (256 records and 4,096 seen ids with every text at its
    // 256-byte limit, escapes doubling them) writes about 1,035,000 bytes: the bound is
    // met only by the check itself.
    EXPECT_TRUE(metadata_text_fits(std::string(kMaxMetadataBytes, 'x')));
    EXPECT_FALSE(metadata_text_fits(std::string(kMaxMetadataBytes + 1, 'x')));
}

}  // namespace
