/*
 * Drives the local store through its functions and checks the result from beneath, by opening the
 * native state separately and by comparing the raw snapshot file. A record lives under
 * "record:namespace:key" and each namespace has a "manifest:namespace" value listing its keys; a
 * write puts both in memory and commits them together to one snapshot. The store keeps the opened
 * state, so a test that changes the disk or the backend behind it calls reset_local_store_cache
 * before expecting the store to notice. The last tests need no store and cover base64, the JSON
 * forms and the error identifiers.
 */
#include "zorva/storage/local_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"
#include "zorva/storage/public_content.hpp"

namespace {

using namespace storage;
using storage_test::MemorySecretBackend;
using storage_test::text_of;

// Stores made with this label share one state id, which names both their folder under a root and
// their secret in the backend.
constexpr std::string_view kLabel = "0123456789abcdef0123456789abcdef";

// Undecodable text becomes a marker instead of an access to a failed result, so a comparison fails
// with something readable.
std::string content_of(const EncryptedStoreRecord& record) {
    auto bytes = decode_store_ciphertext(record.ciphertextBase64);
    return bytes ? std::string(base::as_text(*bytes)) : "<undecodable>";
}

class LocalStoreTest : public ::testing::Test {
protected:
    // The store is built from temp and backend. Members are initialised in the order they are
    // declared, so store has to stay below both.
    LocalStoreTest() : store(new_local_store(std::string(kLabel), temp.path() / "state", backend)) {}

    static EncryptedStoreRecord record(std::string_view ns, std::string_view key, std::string_view content,
                                       uint64_t revision) {
        return make_store_record(ns, key, base::as_bytes(content), revision, clock);
    }
    base::Result<void, LocalStoreError> write(std::string_view ns, std::string_view key, std::string_view content,
                                              uint64_t revision) {
        return local_store_write(*store, record(ns, key, content, revision));
    }
    std::filesystem::path snapshot() const { return local_store_state_dir(*store) / snapshot_file_name; }

    // The store's native state opened on its own, to plant what the store itself never writes.
    std::shared_ptr<NativeState> raw_state() {
        // Root, backend, label and purpose must all match the store's own, or this would open a
        // different state. What comes back is a separate copy: changes to it reach the store only
        // through a commit and a cache reset.
        auto state = open_native_state_once(native_state_root(temp.path() / "state", backend), kLabel, kLocalStorePurpose);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one.
        EXPECT_TRUE(state);
        return *state;
    }
    // Puts the text under a raw vault key, past the store's checks. The order counts: without the
    // commit the value is lost with this copy of the state, and without the reset the store goes
    // on using the copy it already holds. The manifest is not touched, so a planted record can be
    // read but is not listed.
    void plant(std::string_view vault_key, std::string_view value) {
        auto state = raw_state();
        ASSERT_TRUE(native_state_put(*state, vault_key, base::as_bytes(value)));
        ASSERT_TRUE(native_state_commit(*state));
        reset_local_store_cache(*store);
    }
    // `count` records in one namespace, committed at once.
    void seed(std::string_view ns, size_t count) {
        auto state = raw_state();
        // The manifest starts empty and is written over the namespace's own, so seed is for a
        // namespace without records; keys already there would drop out of the list. Its records
        // get revision 1, so a later rewrite needs at least 2.
        NamespaceManifest manifest;
        for (size_t i = 0; i < count; ++i) {
            std::string key = "key-" + std::to_string(i);
            ASSERT_TRUE(native_state_put(*state, "record:" + std::string(ns) + ":" + key,
                                         base::as_bytes(write_store_record(record(ns, key, "seed", 1)))));
            manifest.keys.push_back(key);
        }
        ASSERT_TRUE(native_state_put(*state, "manifest:" + std::string(ns),
                                     base::as_bytes(write_namespace_manifest_json(manifest))));
        ASSERT_TRUE(native_state_commit(*state));
        reset_local_store_cache(*store);
    }
    std::string raw_manifest(std::string_view ns) { return text_of(*native_state_get(*raw_state(), "manifest:" + std::string(ns))); }

    // Stands still, so records made in a test all carry the same time. The value is in
    // milliseconds: 1,714,000,000,042 gives 2024-04-24T23:06:40.042Z, and the odd 42 shows that
    // the fraction is kept and padded to three digits.
    static inline base::ManualClock clock{1'714'000'000'042};
    support::TempDir temp{"zorva-local-store"};
    std::shared_ptr<MemorySecretBackend> backend = std::make_shared<MemorySecretBackend>();
    std::shared_ptr<LocalStore> store;
};

TEST_F(LocalStoreTest, WriteReadRoundTripKeepsTheRecordExactly) {
    EXPECT_FALSE(std::filesystem::exists(local_store_state_dir(*store)));  // no I/O before first use
    EXPECT_EQ(local_store_state_dir(*store), temp.path() / "state" / base::native_state_id(kLabel, "local-store-v1"));
    auto written = record("account", "profile", R"({"name":"Ada"})", 3);
    ASSERT_TRUE(local_store_write(*store, written));
    EXPECT_EQ(written.updatedAt, "2024-04-24T23:06:40.042Z");

    auto read = local_store_read(*store, "account", "profile");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, written);
    EXPECT_EQ(content_of(*read), R"({"name":"Ada"})");

    // And from disk, through a store that never saw the write.
    auto other = new_local_store(std::string(kLabel), temp.path() / "state", backend);
    EXPECT_EQ(*local_store_read(*other, "account", "profile"), written);
    EXPECT_FALSE(store->in_use_marker().load());
}

TEST_F(LocalStoreTest, MissingRecordIsNotFoundAndRemovingItCommitsNothing) {
    // Something must be committed first, so that there is a snapshot file to compare before and
    // after the removal.
    ASSERT_TRUE(write("grants", "a", "x", 0));
    EXPECT_EQ(local_store_read(*store, "grants", "never").error(), LocalStoreError::RecordNotFound);
    const std::string before = storage_test::read_raw(snapshot());  // a commit would change the nonce
    EXPECT_TRUE(local_store_remove(*store, "grants", "never"));
    EXPECT_EQ(storage_test::read_raw(snapshot()), before);
}

TEST_F(LocalStoreTest, RevisionMustGrow) {
    ASSERT_TRUE(write("sessions", "s", "first", 0));  // a first write takes any revision, 0 included
    ASSERT_TRUE(write("sessions", "s", "five", 5));
    struct Case {
        uint64_t revision;
        bool accepted;
    };
    // With 5 stored, 5 and 4 are refused and 6 is taken. The second 6 then fails as well: a
    // revision must be greater than the stored one, not just equal to it.
    for (Case c : {Case{5, false}, Case{4, false}, Case{6, true}, Case{6, false}}) {
        SCOPED_TRACE(c.revision);
        auto result = write("sessions", "s", "rev " + std::to_string(c.revision), c.revision);
        if (c.accepted) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), LocalStoreError::RevisionConflict);
        }
    }
    auto read = local_store_read(*store, "sessions", "s");
    EXPECT_EQ(read->revision, 6u);
    EXPECT_EQ(content_of(*read), "rev 6");
}

// Each case changes one thing in a valid record, except the cases about order, which break two
// things at once and tell by the error which check comes first.
TEST_F(LocalStoreTest, RecordValidationInItsOrder) {
    const std::string max_content(kMaxStoreContentBytes, 'c');
    struct Case {
        const char* name;
        std::function<void(EncryptedStoreRecord&)> change;
        // Empty means that the write must succeed and the record read back equal.
        std::optional<LocalStoreError> error;
    };
    auto content = [](std::string_view bytes) {
        // The closure owns a copy of the bytes. An argument such as max_content + "c" is a
        // temporary that is gone by the time the change is run. Content and hash are replaced
        // together, so only the size can be at fault.
        return [bytes = std::string(bytes)](EncryptedStoreRecord& r) {
            r.ciphertextBase64 = encode_store_ciphertext(base::as_bytes(bytes));
            r.contentHash = store_content_hash(base::as_bytes(bytes));
        };
    };
    const Case cases[] = {
        {"key of 256 bytes", [](auto& r) { r.key = std::string(256, 'k'); }, std::nullopt},
        {"key of 257 bytes", [](auto& r) { r.key = std::string(257, 'k'); }, LocalStoreError::InvalidRecord},
        {"empty key", [](auto& r) { r.key.clear(); }, LocalStoreError::InvalidRecord},
        {"content of 1,048,576 bytes", content(max_content), std::nullopt},
        {"content of 1,048,577 bytes", content(max_content + "c"), LocalStoreError::InvalidRecord},
        {"empty content", content(""), LocalStoreError::InvalidRecord},
        {"upper-case hash",
         [](auto& r) {
             // Starts at 7 to leave the "sha256:" prefix alone, so that only the hex digits change
             // case. The hash is compared as text, in lower case.
             for (size_t i = 7; i < r.contentHash.size(); ++i) r.contentHash[i] = static_cast<char>(std::toupper(r.contentHash[i]));
         },
         LocalStoreError::RecordCorrupt},
        {"hash of other content", [](auto& r) { r.contentHash = store_content_hash(base::as_bytes(std::string_view("y"))); },
         LocalStoreError::RecordCorrupt},
        {"other contract", [](auto& r) { r.contractVersion = "zorva-local.store.v2"; }, LocalStoreError::InvalidRecord},
        {"namespace with a trailing space", [](auto& r) { r.namespace_ = "sessions "; }, LocalStoreError::NamespaceUnknown},
        {"contract checked before namespace",
         [](auto& r) {
             // Both fields are wrong. An unknown namespace alone would give NamespaceUnknown, so
             // InvalidRecord shows that the contract was looked at first.
             r.contractVersion = "";
             r.namespace_ = "nope";
         },
         LocalStoreError::InvalidRecord},
        {"URL-safe base64", [](auto& r) { r.ciphertextBase64 = "-_8="; }, LocalStoreError::InvalidRecord},
        {"base64 with white space", [](auto& r) { r.ciphertextBase64 = "eA== "; }, LocalStoreError::InvalidRecord},
        {"unused low bits set are accepted",
         [](auto& r) {
             // Two base64 characters carry 12 bits and one byte needs 8, so the last 4 are spare.
             // "eA" is 011110 000000 and "eB" is 011110 000001: the first 8 bits are 0x78, "x", in
             // both.
             r.ciphertextBase64 = "eB==";  // decodes to "x" like "eA=="
             r.contentHash = store_content_hash(base::as_bytes(std::string_view("x")));
         },
         std::nullopt},
        {"base64 checked before the hash",
         [](auto& r) {
             // Both fields are wrong again. A bad hash would give RecordCorrupt, so InvalidRecord
             // shows that the base64 was decoded first.
             r.ciphertextBase64 = "e===";
             r.contentHash = "sha256:nothing";
         },
         LocalStoreError::InvalidRecord},
        {"time text not RFC 3339", [](auto& r) { r.updatedAt = "yesterday"; }, LocalStoreError::InvalidRecord},
        {"time text with an offset is read leniently", [](auto& r) { r.updatedAt = "2024-01-01T10:00:00+02:00"; }, std::nullopt},
    };
    // Rises with every case because most of them share the key "w". With a fixed number, an
    // accepted case would make the next one fail with RevisionConflict instead of its own result.
    uint64_t revision = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedStoreRecord r = record("workspace", "w", "x", revision++);
        c.change(r);
        auto result = local_store_write(*store, r);
        if (!c.error) {
            ASSERT_TRUE(result) << custody_error_code(result.error());
            // Read under r.key, since a case may have changed it. Equality with r also shows that
            // a time with an offset is stored as it was given and not turned into UTC.
            EXPECT_EQ(*local_store_read(*store, "workspace", r.key), r);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error) << custody_error_code(result.error());
        }
    }
}

TEST_F(LocalStoreTest, UnknownNamespacesAreRefusedEverywhere) {
    // Names are compared exactly, so a trailing space or a capital letter makes an unknown
    // namespace out of "sessions" or "device".
    for (std::string_view ns : {"sessions ", "Device", "", "records"}) {
        EXPECT_EQ(local_store_read(*store, ns, "k").error(), LocalStoreError::NamespaceUnknown);
        EXPECT_EQ(local_store_remove(*store, ns, "k").error(), LocalStoreError::NamespaceUnknown);
        EXPECT_EQ(local_store_list_keys(*store, ns, 10).error(), LocalStoreError::NamespaceUnknown);
    }
    EXPECT_FALSE(std::filesystem::exists(local_store_state_dir(*store)));  // checked before opening
}

TEST_F(LocalStoreTest, FullNamespaceTakesRewritesButNoNewKey) {
    seed("grants", kMaxNamespaceKeys);
    EXPECT_TRUE(write("grants", "key-17", "rewritten", 2));
    // The seeded keys run from key-0 to key-1023, so key-1024 is new and would be the 1025th. The
    // rewrite above passes because it adds no key to the manifest.
    auto refused = write("grants", "key-1024", "one too many", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LocalStoreError::InvalidRecord);
    EXPECT_EQ(local_store_read(*store, "grants", "key-1024").error(), LocalStoreError::RecordNotFound);

    // The limit may be larger than a namespace can hold; all keys come back and nothing is
    // reported as cut off.
    auto all = local_store_list_keys(*store, "grants", 5000);
    EXPECT_EQ(all->keys.size(), 1024u);
    EXPECT_FALSE(all->truncated);
    auto some = local_store_list_keys(*store, "grants", 10);
    EXPECT_EQ(some->keys.size(), 10u);
    EXPECT_TRUE(some->truncated);
    EXPECT_EQ(some->keys.front(), "key-0");
    // The sorted list begins key-0, key-1, key-10, key-100, because a shorter key comes before a
    // longer one that starts with it.
    EXPECT_EQ(some->keys[3], "key-100");  // by bytes, not by number
    // Other namespaces have their own limit.
    EXPECT_TRUE(write("account", "key-1024", "elsewhere", 0));
}

TEST_F(LocalStoreTest, ListingSortsByBytesAndTellsTruncation) {
    // Truncated means that keys were left out, not that the limit was reached. With limit 0 an
    // empty namespace gives false here, while the same limit further down gives true because three
    // keys exist.
    EXPECT_EQ(local_store_list_keys(*store, "device", 0)->truncated, false);  // empty namespace
    // The two-byte key is one accented letter in UTF-8. Its first byte, 0xC3, is above "b" at 0x62
    // only when bytes are compared as unsigned, so it has to come last.
    for (std::string_view key : {"b", "\xc3\xa9", "a"}) ASSERT_TRUE(write("device", key, "x", 0));
    auto three = local_store_list_keys(*store, "device", 10);
    EXPECT_EQ(three->namespace_, "device");
    EXPECT_EQ(three->keys, (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
    EXPECT_FALSE(three->truncated);
    auto none = local_store_list_keys(*store, "device", 0);
    EXPECT_TRUE(none->keys.empty());
    EXPECT_TRUE(none->truncated);

    // The manifest keeps first-written order; a removal keeps the others in place.
    EXPECT_EQ(raw_manifest("device"), "{\"keys\":[\"b\",\"\xc3\xa9\",\"a\"]}");
    ASSERT_TRUE(local_store_remove(*store, "device", "b"));
    EXPECT_EQ(raw_manifest("device"), "{\"keys\":[\"\xc3\xa9\",\"a\"]}");
    EXPECT_EQ(local_store_read(*store, "device", "b").error(), LocalStoreError::RecordNotFound);
}

TEST_F(LocalStoreTest, StoredRecordsAreCheckedWhenRead) {
    ASSERT_TRUE(write("account", "good", "fine", 1));
    auto altered = record("account", "altered", "original", 1);
    // Only the content is exchanged. The hash is still that of "original", so the mismatch can be
    // found when the record is read.
    altered.ciphertextBase64 = encode_store_ciphertext(base::as_bytes(std::string_view("tampered")));
    struct Case {
        const char* key;
        std::string stored;
    };
    const Case cases[] = {
        {"altered", write_store_record(altered)},
        {"not-json", "{\"contractVersion\":"},
        {"unknown-field", write_store_record(record("account", "unknown-field", "x", 1)).insert(1, "\"extra\":1,")},
        {"bad-base64", [&] {
             auto r = record("account", "bad-base64", "x", 1);
             r.ciphertextBase64 = "!!!!";
             return write_store_record(r);
         }()},
    };
    // No manifest names these keys, yet the reads below answer RecordCorrupt and not
    // RecordNotFound: a read goes straight to the record's own vault key.
    for (const Case& c : cases) plant(std::string("record:account:") + c.key, c.stored);
    for (const Case& c : cases) {
        EXPECT_EQ(local_store_read(*store, "account", c.key).error(), LocalStoreError::RecordCorrupt) << c.key;
        EXPECT_EQ(local_store_read_content(*store, "account", c.key).error(), LocalStoreError::RecordCorrupt) << c.key;
    }
    EXPECT_TRUE(local_store_read(*store, "account", "good"));
    // The content read gives the same record without its base64, and the content decoded once.
    auto good = local_store_read_content(*store, "account", "good");
    ASSERT_TRUE(good);
    auto expected = *local_store_read(*store, "account", "good");
    // The comparison is with a copy whose base64 is emptied, because the content read leaves that
    // field empty and hands over the decoded bytes beside the record.
    expected.ciphertextBase64.clear();
    EXPECT_EQ(good->record, expected);
    EXPECT_EQ(base::as_text(good->content), "fine");
    EXPECT_EQ(local_store_read_content(*store, "account", "never").error(), LocalStoreError::RecordNotFound);
    EXPECT_EQ(local_store_read_content(*store, "nowhere", "good").error(), LocalStoreError::NamespaceUnknown);
    // A record that cannot be read blocks its own rewrite rather than being overwritten blind.
    EXPECT_EQ(write("account", "not-json", "new", 9).error(), LocalStoreError::RecordCorrupt);
}

TEST_F(LocalStoreTest, UnreadableManifestFreezesItsNamespace) {
    ASSERT_TRUE(write("workspace", "kept", "k", 1));
    // Valid JSON, but "keys" has to be an array. The records themselves are left intact.
    plant("manifest:workspace", "{\"keys\":\"oops\"}");
    const std::string before = storage_test::read_raw(snapshot());
    // Even a rewrite of a key that is already listed is refused. Going on with an empty or partial
    // list could lose the other keys of the namespace.
    EXPECT_EQ(write("workspace", "kept", "k2", 2).error(), LocalStoreError::RecordCorrupt);
    EXPECT_EQ(write("workspace", "fresh", "f", 1).error(), LocalStoreError::RecordCorrupt);
    EXPECT_EQ(local_store_remove(*store, "workspace", "kept").error(), LocalStoreError::RecordCorrupt);
    EXPECT_EQ(local_store_list_keys(*store, "workspace", 10).error(), LocalStoreError::RecordCorrupt);
    EXPECT_TRUE(local_store_remove(*store, "workspace", "absent"));  // nothing to take out
    EXPECT_EQ(storage_test::read_raw(snapshot()), before);
    // A read does not need the manifest, so the record stays reachable, still at revision 1 from
    // before the refused write.
    EXPECT_EQ(local_store_read(*store, "workspace", "kept")->revision, 1u);
}

TEST_F(LocalStoreTest, FailedWriteDropsTheHalfAppliedChange) {
    ASSERT_TRUE(write("grants", "one", "1", 1));
    // Make the commit fail after the manifest and record were put in memory: the state
    // folder is swapped for a file, so no temporary file can be made in it.
    const auto dir = local_store_state_dir(*store);
    // Moved and not deleted, so that the snapshot with "one" can be put back afterwards.
    std::filesystem::rename(dir, temp.path() / "away");
    storage_test::write_raw(dir, "blocker");
    auto failed = write("grants", "two", "2", 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), LocalStoreError::Unavailable);
    // The file has to go first, since a folder cannot be renamed onto a regular file.
    std::filesystem::remove(dir);
    std::filesystem::rename(temp.path() / "away", dir);

    // The test does not reset the cache here, so the store itself must have dropped the changed
    // state. Had it kept it, "two" would be found now, and could be written out by the next
    // commit.
    EXPECT_EQ(local_store_read(*store, "grants", "two").error(), LocalStoreError::RecordNotFound);
    EXPECT_EQ(local_store_list_keys(*store, "grants", 10)->keys, std::vector<std::string>{"one"});
}

TEST_F(LocalStoreTest, OpenFailuresAreTranslatedAndNeverQuarantinedByTheStore) {
    ASSERT_TRUE(write("device", "k", "v", 1));
    const auto id = base::native_state_id(kLabel, "local-store-v1");
    // Taken before any damage, so each round can put the secret back.
    const std::string secret = *backend->secret_of(id);

    struct Case {
        const char* name;
        std::function<void()> damage;
        LocalStoreError error;
    };
    const Case cases[] = {
        {"secret missing", [&] { ASSERT_TRUE(backend->erase(id)); }, LocalStoreError::KeyUnavailable},
        {"secret of 31 bytes", [&] { backend->set_raw(id, secret.substr(0, 31)); }, LocalStoreError::KeyUnavailable},
        {"snapshot garbage", [&] { storage_test::write_raw(snapshot(), "garbage"); }, LocalStoreError::SnapshotCorrupt},
    };
    const std::string good = storage_test::read_raw(snapshot());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round restores the good secret and snapshot before doing its own damage, so the
        // cases do not add up. The reset makes the next call open the state again; without it the
        // store would answer from memory and the damage would go unseen.
        backend->set_raw(id, secret);
        storage_test::write_raw(snapshot(), good);
        reset_local_store_cache(*store);
        c.damage();
        EXPECT_EQ(local_store_read(*store, "device", "k").error(), c.error);
        EXPECT_EQ(local_store_list_keys(*store, "device", 1).error(), c.error);
        // One file under its usual name: a failed open reports the error and leaves the snapshot
        // where it is. Setting it aside is done on the way to a new installation identity, not by
        // reads or listings.
        EXPECT_EQ(storage_test::file_names(local_store_state_dir(*store)), std::vector<std::string>{"native-state.vault"});
    }
}

TEST_F(LocalStoreTest, ConversationCacheIsEmptiedByItsRemovalsAndByResets) {
    auto& cache = store->product_conversation_cache();
    // The cached value's content does not matter, only whether the pointer is set. Neither helper
    // keeps a guard beyond its own expression, so the cache is not locked when the store is
    // called.
    auto fill = [&] { **cache.lock() = std::make_shared<int>(7); };
    auto filled = [&] { return **cache.lock() != nullptr; };

    fill();
    ASSERT_TRUE(local_store_remove(*store, "grants", "product-conversation:x"));
    EXPECT_TRUE(filled());  // another namespace: not the conversations
    // No such record exists, and the cache is emptied all the same: clearing does not depend on a
    // record having been taken out.
    ASSERT_TRUE(local_store_remove(*store, "account", "product-conversation:x"));
    EXPECT_FALSE(filled());
    fill();
    reset_local_store_cache(*store);
    EXPECT_FALSE(filled());
}

TEST_F(LocalStoreTest, TwoThreadsWritingOneStoreLoseNoWrite) {
    // Two threads with 500 keys each make 1,000 keys, which stays below the 1,024 that one
    // namespace can hold.
    constexpr int kKeysPerThread = 500;  // each written twice: 1,000 writes a thread
    auto writer = [&](char who) {
        for (int pass = 0; pass < 2; ++pass)
            for (int i = 0; i < kKeysPerThread; ++i) {
                std::string key = std::string(1, who) + "-" + std::to_string(i);
                // The pass number is also the revision: 0 is accepted as a first write and 1 as a
                // greater one. The threads use different keys, so neither can cause a conflict for
                // the other.
                auto result = write("grants", key, key + " pass " + std::to_string(pass), static_cast<uint64_t>(pass));
                ASSERT_TRUE(result) << key << ": " << custody_error_code(result.error());
            }
    };
    // The records do not overlap, but both threads extend the one manifest of "grants". If two
    // writes could interleave, one of the added keys would be missing from the list checked below.
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    auto other = new_local_store(std::string(kLabel), temp.path() / "state", backend);  // from disk
    auto list = local_store_list_keys(*other, "grants", 1024);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->keys.size(), 2u * kKeysPerThread);
    for (const std::string& key : list->keys) {
        auto read = local_store_read(*other, "grants", key);
        ASSERT_TRUE(read) << key;
        EXPECT_EQ(read->revision, 1u);
        EXPECT_EQ(content_of(*read), key + " pass 1");
    }
}

TEST_F(LocalStoreTest, TwoProcessesOfOneStoreNeverMixTheirCommits) {
    // This also puts the secret into the backend before the forks, so both children inherit the
    // same one. Otherwise each child would make its own in its own memory, and the snapshot could
    // be opened by one of them only.
    ASSERT_TRUE(write("account", "base", "before both", 1));
    // Both children open the store before either writes, so each holds its own copy of the
    // same snapshot; the file must end as exactly one of the two copies.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    auto child = [&](char who) {
        pid_t pid = ::fork();
        // The parent leaves here with the child's id. The child never returns from this lambda: it
        // ends through _exit, so it runs neither the rest of the test nor the destructors that
        // belong to the parent. The exit codes 1, 2 and 3 tell which step failed.
        if (pid != 0) return pid;
        auto own = new_local_store(std::string(kLabel), temp.path() / "state", backend);
        // The listing is called for its side effect: it makes this store open the snapshot now,
        // before the other child can write.
        if (!local_store_list_keys(*own, "account", 1)) ::_exit(1);
        char byte = who;
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
        for (int i = 0; i < 40; ++i) {
            auto r = make_store_record("account", std::string(1, who) + std::to_string(i),
                                       base::as_bytes(std::string_view("from child")), 1, clock);
            if (!local_store_write(*own, r)) ::_exit(3);
        }
        ::_exit(0);
    };
    pid_t a = child('a'), b = child('b');
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Two bytes, one for each child, because each read takes a single byte away.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    // The parent's store still holds the state from its own first write and would list only
    // "base".
    reset_local_store_cache(*store);
    auto list = local_store_list_keys(*store, "account", 1024);
    ASSERT_TRUE(list);
    // "base" plus the 40 keys of one child. The child that commits last writes its whole copy,
    // which never contained the other's records; a mix of the two would show as another count or
    // as two writers.
    ASSERT_EQ(list->keys.size(), 41u);
    std::set<char> writers;
    for (const std::string& key : list->keys) {
        ASSERT_TRUE(local_store_read(*store, "account", key)) << key;
        if (key != "base") writers.insert(key[0]);
    }
    EXPECT_EQ(writers.size(), 1u);  // the later commit won whole
}

TEST_F(LocalStoreTest, EraseDestroysEveryStateFolderAndOnlyFolders) {
    ASSERT_TRUE(write("device", "k", "v", 1));
    auto bootstrap = new_local_store("device-bootstrap", temp.path() / "state", backend);
    ASSERT_TRUE(local_store_write(*bootstrap, record("device", "k", "v", 1)));
    const auto state_root = temp.path() / "state";
    // Two bytes that cannot occur in UTF-8. The folder must still be erased and its name handed
    // back unchanged, although no secret belongs to it.
    const std::string odd_name = "\xff\xfe-not-utf8";
    std::filesystem::create_directories(state_root / odd_name / "inner");
    storage_test::write_raw(state_root / "stray-file", "left alone");
    std::filesystem::create_directories(temp.path() / "outside");
    storage_test::write_raw(temp.path() / "outside" / "precious", "keep");
    // A link to a folder is not itself a folder of this root. Following it would destroy the files
    // outside, which the check on "precious" would show.
    std::filesystem::create_directory_symlink(temp.path() / "outside", state_root / "link-to-outside");
    ASSERT_EQ(backend->size(), 2u);

    auto erased = erase_native_states(*store);
    ASSERT_TRUE(erased);
    std::vector<std::string> expected = {base::native_state_id(kLabel, "local-store-v1"),
                                         base::native_state_id("device-bootstrap", "local-store-v1"), odd_name};
    // The two state ids are derived values whose order is not obvious, so the list is sorted here
    // to match the sorted result.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*erased, expected);
    EXPECT_EQ(backend->size(), 0u);
    EXPECT_EQ(storage_test::file_names(state_root), (std::vector<std::string>{"link-to-outside", "stray-file"}));
    EXPECT_EQ(storage_test::read_raw(temp.path() / "outside" / "precious"), "keep");

    // The store starts over empty.
    EXPECT_EQ(local_store_read(*store, "device", "k").error(), LocalStoreError::RecordNotFound);
}

constexpr std::string_view kPublicContentTime = "2024-05-01T12:00:00.042Z";

// The writer for content that is not secret stores exactly what the general writer stores
// for the same bytes, time and revision, and refuses what it refuses with the same error,
// in the same order of checks; the manifest follows both the same way.
TEST_F(LocalStoreTest, PublicContentWritesTheGeneralWritersRecordAndErrors) {
    // Another root with the same label and backend, so both stores have the same state id and
    // secret but separate files. Each case runs through both, and their revisions and manifests
    // grow side by side.
    auto general = new_local_store(std::string(kLabel), temp.path() / "general", backend);
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    // Three bytes of 0xFB encode as "+/v7", so the largest content is full of the two characters
    // in which standard and URL-safe base64 differ.
    const std::string max_content(kMaxStoreContentBytes, '\xfb');
    struct Case {
        const char* name;
        std::string ns, key, content;
        // These defaults let a row name only what it tests; rows about time or revision give their
        // own.
        std::string updated_at{kPublicContentTime};
        uint64_t revision = 1;
    };
    const std::string kTime(kPublicContentTime);
    // The rows run in order and some build on earlier ones: k1 is written at revision 1 at the
    // top, taken again at 2 near the end, and refused when 2 comes a second time. One to four
    // bytes of content cover each kind of base64 padding.
    const Case cases[] = {
        {"one byte", "account", "k1", "x"},
        {"two bytes", "account", "k2", "xy"},
        {"three bytes", "account", "k3", "xyz"},
        {"four bytes", "account", "k4", "wxyz"},
        {"every byte value", "device", "bytes", all_bytes},
        {"NUL bytes only", "grants", "nul", std::string(5, '\0')},
        {"1,048,576 bytes", "workspace", "max", max_content},
        {"1,048,577 bytes", "workspace", "over", max_content + "c"},
        {"empty content", "account", "empty", ""},
        {"key with quotation mark, solidus and control", "account", "q\"\\\x01/\x7f", "c"},
        {"key in UTF-8 and invalid UTF-8", "sessions", "\xd0\xba\xd0\xbb\xff-", "c"},
        {"key of 256 bytes", "account", std::string(256, 'k'), "c"},
        {"key of 257 bytes", "account", std::string(257, 'k'), "c"},
        {"empty key", "account", "", "c"},
        {"unknown namespace before the key", "nope", "", "c"},
        {"unknown namespace before the content", "Account", "k", ""},
        {"time text not RFC 3339", "account", "t1", "c", "yesterday"},
        {"time text with an offset", "account", "t2", "c", "2024-01-01T10:00:00+02:00"},
        {"time checked after the content", "account", "t3", "", "yesterday"},
        {"revision 0", "account", "r0", "c", std::string(kTime), 0},
        {"largest revision", "account", "rmax", "c", std::string(kTime), UINT64_MAX},
        {"a second revision of k1", "account", "k1", "second", std::string(kTime), 2},
        {"a stale revision of k1", "account", "k1", "third", std::string(kTime), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = base::as_bytes(c.content);
        // Filled in by hand so that time texts no clock would produce, such as "yesterday", reach
        // the general writer too.
        EncryptedStoreRecord record{std::string(kStoreContractVersion), c.ns, c.key, encode_store_ciphertext(bytes),
                                    store_content_hash(bytes), c.updated_at, c.revision};
        auto expected = local_store_write(*general, record);
        auto written = local_store_write_public_content(*store, c.ns, c.key, bytes, c.updated_at, c.revision);
        ASSERT_EQ(written.has_value(), expected.has_value());
        if (!expected) {
            EXPECT_EQ(written.error(), expected.error()) << custody_error_code(expected.error());
            continue;
        }
        // Read back alike (a key that is not UTF-8 is stored, and then read as corrupt by both).
        auto ours = local_store_read(*store, c.ns, c.key), theirs = local_store_read(*general, c.ns, c.key);
        ASSERT_EQ(ours.has_value(), theirs.has_value());
        if (ours) EXPECT_EQ(*ours, *theirs);
        else EXPECT_EQ(ours.error(), theirs.error());
    }
    // The stored texts themselves, byte for byte, and the manifests.
    auto raw = [&](const std::filesystem::path& root) {
        auto state = open_native_state_once(native_state_root(root, backend), kLabel, kLocalStorePurpose);
        EXPECT_TRUE(state);
        std::map<std::string, std::string> values;
        for (const Case& c : cases)
            for (std::string prefix : {"record:", "manifest:"}) {
                // A manifest belongs to the whole namespace, so rows with the same namespace lead
                // to the same entry in the map.
                std::string vault_key = prefix + c.ns + (prefix == "record:" ? ":" + c.key : "");
                // A refused row has left no value behind, and its key is simply absent from the
                // map.
                if (auto value = native_state_get(**state, vault_key); value && *value) values[vault_key] = text_of(*value);
            }
        return values;
    };
    const auto ours = raw(temp.path() / "state");
    // k1 counts once although it was accepted twice, and refused rows add nothing. The manifests
    // are those of account, device, grants, workspace and sessions.
    EXPECT_EQ(ours.size(), 18u);  // 13 records and 5 manifests
    EXPECT_EQ(ours, raw(temp.path() / "general"));
}

TEST(StoreRecordCodec, PublicBase64IsTheStandardPaddedText) {
    std::string bytes;
    // Every size up to 200 meets each remainder of a division by 3, and so each padding, at many
    // lengths.
    for (size_t size = 0; size <= 200; ++size) {
        SCOPED_TRACE(size);
        bytes.resize(size);
        ASSERT_TRUE(base::random_bytes({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
        const std::string text = encode_store_ciphertext_public(base::as_bytes(bytes));
        EXPECT_EQ(text, encode_store_ciphertext(base::as_bytes(bytes)));
        if (size > 0) {
            EXPECT_EQ(base::as_text(*decode_store_ciphertext(text)), bytes);
        }
    }
    // The length 5 is needed because the text contains a NUL, where a plain string_view would
    // stop. FF FE FD gives the six-bit values 63, 63, 59, 61, written "//79"; 00 01 gives 0, 0, 4
    // and one padding character, written "AAE=".
    EXPECT_EQ(encode_store_ciphertext_public(base::as_bytes(std::string_view("\xff\xfe\xfd\x00\x01", 5))), "//79AAE=");
}

TEST(StoreRecordJson, WrittenCompactInOrderAndReadStrictly) {
    // The hash is far too short to be a real one, and parsing accepts it: this layer checks the
    // form of the JSON, not whether the values fit together. That is left to the store's reads and
    // writes.
    EncryptedStoreRecord r{"zorva-local.store.v1", "device", "k", "eA==", "sha256:2d71", "2024-01-01T00:00:00.000Z", 4};
    const std::string golden =
        R"({"contractVersion":"zorva-local.store.v1","namespace":"device","key":"k","ciphertextBase64":"eA==",)"
        R"("contentHash":"sha256:2d71","updatedAt":"2024-01-01T00:00:00.000Z","revision":4})";
    EXPECT_EQ(write_store_record(r), golden);
    EXPECT_EQ(*parse_store_record(golden), r);
    // The array form carries the same seven values by position, in the order in which the object
    // is written.
    EXPECT_EQ(*parse_store_record(R"(["zorva-local.store.v1","device","k","eA==","sha256:2d71","2024-01-01T00:00:00.000Z",4])"), r);
    // In turn: a missing field, an unknown one, the same field twice, a negative revision, and an
    // array one value short.
    for (std::string_view bad : {
             R"({"contractVersion":"zorva-local.store.v1","namespace":"device","key":"k","ciphertextBase64":"eA==","contentHash":"sha256:2d71","updatedAt":"x"})",
             R"({"contractVersion":"zorva-local.store.v1","namespace":"device","key":"k","ciphertextBase64":"eA==","contentHash":"sha256:2d71","updatedAt":"x","revision":4,"more":1})",
             R"({"contractVersion":"zorva-local.store.v1","namespace":"device","namespace":"device","key":"k","ciphertextBase64":"eA==","contentHash":"sha256:2d71","updatedAt":"x","revision":4})",
             R"({"contractVersion":"zorva-local.store.v1","namespace":"device","key":"k","ciphertextBase64":"eA==","contentHash":"sha256:2d71","updatedAt":"x","revision":-4})",
             R"(["zorva-local.store.v1","device","k","eA==","sha256:2d71","x"])",
         })
        EXPECT_FALSE(parse_store_record(bad)) << bad;

    EXPECT_EQ(write_namespace_manifest_json({{"a", "b\"c"}}), R"({"keys":["a","b\"c"]})");
    // The manifest is read as strictly as a record: neither an extra field nor a missing "keys" is
    // accepted.
    EXPECT_FALSE(parse_namespace_manifest(R"({"keys":["a"],"extra":[]})"));
    EXPECT_FALSE(parse_namespace_manifest(R"({})"));
}

// The stored text in the store's own form is read in place; every other text the strict
// reader takes (or refuses) is left to it. Both must give the same record for every text.
TEST(StoreRecordJson, InPlaceReadingAgreesWithTheStrictReader) {
    const std::string head = R"({"contractVersion":"zorva-local.store.v1","namespace":"device","key":)";
    const std::string middle = R"(,"ciphertextBase64":"eA==","contentHash":"sha256:2d71","updatedAt":"t","revision":)";
    // The key is passed with its own JSON quotation marks and the revision as raw text, so a case
    // can hold an escape or a number that no uint64_t could express.
    auto text = [&](std::string key, std::string revision, std::string after = "}") {
        return head + key + middle + revision + after;
    };
    EncryptedStoreRecord r{"zorva-local.store.v1", "device", "k", "eA==", "sha256:2d71", "t", 4};
    auto with = [&](std::string key, uint64_t revision) {
        EncryptedStoreRecord out = r;
        out.key = std::move(key);
        out.revision = revision;
        return out;
    };
    struct Case {
        std::string text;
        std::optional<EncryptedStoreRecord> read;
    };
    // 18446744073709551615 is the largest uint64_t; one more must be refused and not wrap round to
    // 0. A leading zero, a sign and a fraction are refused as well. The last two rows hold the
    // same record as an array and with two fields exchanged, which must read the same.
    const Case cases[] = {
        {text("\"k\"", "4"), with("k", 4)},
        {text("\"k\"", "0"), with("k", 0)},
        {text("\"k\"", "18446744073709551615"), with("k", 18446744073709551615u)},
        {text("\"a\\\"b\"", "4"), with("a\"b", 4)},           // an escape: the strict reader's
        {text("\"\xc3\xa9\"", "4"), with("\xc3\xa9", 4)},       // non-ASCII: the strict reader's
        {text("\"k\"", "4", " }"), with("k", 4)},                 // space inside: the strict reader's
        {text("\"k\"", "4", "} "), with("k", 4)},                 // space after: the strict reader's
        {text("\"k\"", "18446744073709551616"), std::nullopt},
        {text("\"k\"", "04"), std::nullopt},
        {text("\"k\"", "-4"), std::nullopt},
        {text("\"k\"", "4.0"), std::nullopt},
        {text("\"k\"", "4", "}x"), std::nullopt},
        {text("\"\xff\"", "4"), std::nullopt},
        {text("\"k\x01\"", "4"), std::nullopt},
        {R"(["zorva-local.store.v1","device","k","eA==","sha256:2d71","t",4])", with("k", 4)},
        {R"({"namespace":"device","contractVersion":"zorva-local.store.v1","key":"k","ciphertextBase64":"eA==","contentHash":"sha256:2d71","updatedAt":"t","revision":4})",
         with("k", 4)},
    };
    for (const Case& c : cases) {
        auto read = parse_store_record(c.text);
        // Compared before the access below, so that a text wrongly refused ends the test with its
        // own content shown.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
        if (c.read) {
            EXPECT_EQ(*read, *c.read) << c.text;
        }
    }
}

TEST(StoreErrors, IdentifiersInTheirOrder) {
    const char* expected[] = {"fail_closed:encrypted_local_store_unavailable", "custody_key_unavailable",
                              "custody_snapshot_corrupt", "custody_record_not_found", "custody_record_corrupt",
                              "custody_invalid_record", "custody_revision_conflict", "custody_namespace_unknown"};
    // The loop casts 0 to 7, so the numeric order of the error values is fixed here along with the
    // texts. A value inserted in the middle would shift those after it and fail this test.
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(custody_error_code(static_cast<LocalStoreError>(i)), expected[i]);
}

}  // namespace
