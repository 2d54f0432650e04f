/*
 * Checks how the installation identity is made on a first start, read back on later ones and made
 * anew when the bootstrap store cannot be opened. A start is played by a new store object over the
 * same state folder and secret backend, so it knows only what earlier starts left there. The tests
 * damage the secret, the snapshot or the record, then look at both the result and the files on
 * disk. An erased or wrong-length secret and a garbage snapshot lead to a reset, while an
 * unreadable file or a bad record gives an error and moves nothing.
 */
#include "zorva/storage/installation_identity.hpp"

#include <gtest/gtest.h>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"

namespace {

using namespace storage;

class InstallationIdentityTest : public ::testing::Test {
protected:
    // Gives a new store object over the same root and backend each time, so a second call plays a
    // restart: nothing the earlier object held in memory is carried over.
    std::shared_ptr<LocalStore> bootstrap() {
        return new_local_store(std::string(kBootstrapStoreLabel), temp.path() / "state", backend);
    }
    // The same identifier names the state folder under the root and the secret in the backend. The
    // label is written out here while bootstrap() takes kBootstrapStoreLabel, so a changed
    // constant would leave dir() pointing at a folder the store does not use.
    std::string id() const { return base::native_state_id("device-bootstrap", "local-store-v1"); }
    std::filesystem::path dir() const { return temp.path() / "state" / id(); }

    base::ManualClock clock{1'700'000'000'000};
    support::TempDir temp{"zorva-identity"};
    std::shared_ptr<storage_test::MemorySecretBackend> backend = std::make_shared<storage_test::MemorySecretBackend>();
};

TEST_F(InstallationIdentityTest, MadeOnFirstStartAndKeptAfterwards) {
    auto store = bootstrap();
    auto first = ensure_installation_identity(*store, clock);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->reset);
    EXPECT_EQ(first->installation_id.size(), 32u);
    EXPECT_TRUE(base::is_lower_hex(first->installation_id));

    auto record = local_store_read(*store, "device", "installation-identity");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->revision, 0u);
    EXPECT_EQ(record->updatedAt, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(std::string(base::as_text(*decode_store_ciphertext(record->ciphertextBase64))),
              "{\"installationId\":\"" + first->installation_id + "\"}");

    // Each commit uses a new nonce and so changes the file. Equal bytes after the second start
    // therefore prove that it only read.
    const std::string snapshot = storage_test::read_raw(dir() / snapshot_file_name);
    auto second = ensure_installation_identity(*bootstrap(), clock);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->installation_id, first->installation_id);
    EXPECT_FALSE(second->reset);
    EXPECT_EQ(storage_test::read_raw(dir() / snapshot_file_name), snapshot);  // nothing written
}

TEST_F(InstallationIdentityTest, UnopenableBootstrapStateIsSetAsideAndIdentityMadeAnew) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        // Whether the backend's secret outlives the recovery: an erased one has to be made anew,
        // while garbage in the snapshot leaves a usable secret, which is kept.
        bool same_secret;
    };
    const Case cases[] = {
        {"credential deleted", [&] { ASSERT_TRUE(backend->erase(id())); }, false},
        {"snapshot replaced by garbage", [&] { storage_test::write_raw(dir() / snapshot_file_name, "garbage"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the folder is cleared between rounds. The backend keeps its secret, so the second
        // round begins with a secret but no snapshot, and an identity must still be made.
        std::filesystem::remove_all(temp.path() / "state");
        auto old = ensure_installation_identity(*bootstrap(), clock);
        ASSERT_TRUE(old);
        const std::string old_secret = *backend->secret_of(id());
        c.damage();

        auto store = bootstrap();
        auto fresh = ensure_installation_identity(*store, clock);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->reset);
        EXPECT_NE(fresh->installation_id, old->installation_id);
        EXPECT_EQ(*backend->secret_of(id()) == old_secret, c.same_secret);
        const auto names = storage_test::file_names(dir());
        // The new snapshot and the old one set aside. Index 1 relies on the names being sorted:
        // "native-state.vault" is a prefix of the other name and so comes first.
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(names[1].starts_with("native-state.vault.unreadable-")) << names[1];
        // The new identity is the one kept.
        EXPECT_EQ(ensure_installation_identity(*bootstrap(), clock)->installation_id, fresh->installation_id);
    }
}

TEST_F(InstallationIdentityTest, AnUnreadableBootstrapSnapshotIsUnavailableAndNothingMoves) {
    auto old = ensure_installation_identity(*bootstrap(), clock);
    ASSERT_TRUE(old);
    const auto snapshot = dir() / snapshot_file_name;
    const std::string before = storage_test::read_raw(snapshot);
    ASSERT_EQ(::chmod(snapshot.c_str(), 0), 0);
    // Permission bits do not stop root, so the attempt runs as an unprivileged user. The closure
    // answers with an int, where 0 stands for exactly the expected error.
    int outcome = storage_test::as_unprivileged_user(temp.path(), [&] {
        auto identity = ensure_installation_identity(*bootstrap(), clock);
        return !identity && identity.error() == LocalStoreError::Unavailable ? 0 : 1;
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(storage_test::file_names(dir()), std::vector<std::string>{std::string(snapshot_file_name)});
    // The mode has to go back before the comparison, since an ordinary user could not read the
    // file with mode 0.
    ASSERT_EQ(::chmod(snapshot.c_str(), 0600), 0);
    EXPECT_EQ(storage_test::read_raw(snapshot), before);
    auto again = ensure_installation_identity(*bootstrap(), clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->installation_id, old->installation_id);
    EXPECT_FALSE(again->reset);
}

TEST_F(InstallationIdentityTest, ASecretOfTheWrongLengthRecoversOnceOrChangesNothing) {
    for (const std::string& bad : {std::string(16, 's'), std::string()}) {
        SCOPED_TRACE(bad.size());
        std::filesystem::remove_all(temp.path() / "state");
        auto old = ensure_installation_identity(*bootstrap(), clock);
        ASSERT_TRUE(old);
        // Only the backend is changed. The snapshot is still the one written under the good
        // 32-byte secret, so the secret's length is the sole damage.
        backend->set_raw(id(), bad);
        const std::string before = storage_test::read_raw(dir() / snapshot_file_name);

        // The recovery cannot finish (the new secret cannot be stored): everything is left
        // as it was, so a later start can still recover.
        backend->fail_writes = true;
        auto refused = ensure_installation_identity(*bootstrap(), clock);
        backend->fail_writes = false;
        ASSERT_FALSE(refused);
        EXPECT_EQ(storage_test::file_names(dir()), std::vector<std::string>{std::string(snapshot_file_name)});
        EXPECT_EQ(storage_test::read_raw(dir() / snapshot_file_name), before);

        // Set aside once, a new secret and identity, and every later start reads it.
        auto fresh = ensure_installation_identity(*bootstrap(), clock);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->reset);
        EXPECT_NE(fresh->installation_id, old->installation_id);
        EXPECT_EQ(backend->secret_of(id())->size(), 32u);
        auto later = ensure_installation_identity(*bootstrap(), clock);
        ASSERT_TRUE(later);
        EXPECT_FALSE(later->reset);
        EXPECT_EQ(later->installation_id, fresh->installation_id);
        // Still two files, the snapshot and the one set aside earlier: the later start found a
        // fitting secret and moved nothing more.
        EXPECT_EQ(storage_test::file_names(dir()).size(), 2u);
    }
}

TEST_F(InstallationIdentityTest, DamagedRecordIsReportedAndNeverReplaced) {
    auto store = bootstrap();
    ASSERT_TRUE(ensure_installation_identity(*store, clock));
    struct Case {
        const char* name;
        std::string content;
        // Chooses how the record gets in. local_store_write refuses a hash that does not fit the
        // content, so that case is planted beneath the store and the others go through it.
        bool matching_hash;
    };
    const Case cases[] = {
        {"hash no longer matches", R"({"installationId":"00000000000000000000000000000000"})", false},
        {"empty identifier", R"({"installationId":""})", true},
        {"unknown field", R"({"installationId":"ab","extra":1})", true},
        {"not JSON", "installation", true},
    };
    // The identity made above has revision 0, so the cases use 1, 2, 3 and 4. The write at 2
    // replaces the record with the wrong hash: that record still parses, so its revision can be
    // compared and the rewrite is accepted.
    uint64_t revision = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = make_store_record("device", "installation-identity", base::as_bytes(c.content), revision++, clock);
        if (!c.matching_hash) {
            // Planted behind the store's back, as damage on disk would be.
            auto state = open_native_state_once(store->root(), kBootstrapStoreLabel, kLocalStorePurpose);
            record.contentHash = store_content_hash(base::as_bytes(std::string_view("something else")));
            ASSERT_TRUE(native_state_put(**state, "record:device:installation-identity",
                                         base::as_bytes(write_store_record(record))));
            ASSERT_TRUE(native_state_commit(**state));
            // The store still holds the state it opened before. Without the reset it would answer
            // from that copy and miss the planted record.
            reset_local_store_cache(*store);
        } else {
            ASSERT_TRUE(local_store_write(*store, record));
        }
        const std::string snapshot = storage_test::read_raw(dir() / snapshot_file_name);
        auto result = ensure_installation_identity(*store, clock);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), LocalStoreError::RecordCorrupt);
        EXPECT_EQ(storage_test::file_names(dir()), std::vector<std::string>{"native-state.vault"});
        EXPECT_EQ(storage_test::read_raw(dir() / snapshot_file_name), snapshot);
    }
}

TEST_F(InstallationIdentityTest, OneElementArrayFormIsRead) {
    auto store = bootstrap();
    // The identity's content may also be an array with its fields by position. The record is
    // written before any identity exists, so revision 0 is accepted, and the call must return this
    // identifier rather than make one.
    const std::string content = R"(["0123456789abcdef0123456789abcdef"])";
    ASSERT_TRUE(local_store_write(*store, make_store_record("device", "installation-identity", base::as_bytes(content), 0, clock)));
    auto identity = ensure_installation_identity(*store, clock);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->installation_id, "0123456789abcdef0123456789abcdef");
}

}  // namespace
