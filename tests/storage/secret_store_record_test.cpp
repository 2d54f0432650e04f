// A state folder keeps the secret store that made its root secrets: opened with the other
// store it is refused, never read as "secret missing", so nothing is set aside and no new
// state is made; a folder from before the record gets one from where its secrets are found.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/local_store.hpp"
#include "zorva/storage/secret_store_record.hpp"

namespace {

using storage_test::MemorySecretBackend;

constexpr std::string_view kRecordLabel = storage::kBootstrapStoreLabel;
constexpr std::string_view kRecordPurpose = storage::kLocalStorePurpose;

std::shared_ptr<MemorySecretBackend> store_named(std::optional<std::string> name) {
    auto backend = std::make_shared<MemorySecretBackend>();
    backend->name = std::move(name);
    return backend;
}

std::string record_of(const std::filesystem::path& dir) {
    auto recorded = storage::read_secret_store_record(dir);
    if (!recorded) return "<unreadable>";
    return recorded->value_or("<none>");
}

// Every name under the folder, so that "nothing moved, nothing made" can be compared.
std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A store that takes no secret (a dismissed keyring prompt) leaves a new folder unbound:
// the record is written only once the first root secret is in the store.
TEST(SecretStoreRecord, AStoreThatTookNoSecretDoesNotBindTheFolder) {
    support::TempDir dir("zorva-store-record");
    auto keyring = store_named("secret-service");
    keyring->fail_writes = true;
    const auto state = dir.path() / "state";
    auto refused = storage::open_native_state(storage::native_state_root(state, keyring), kRecordLabel, kRecordPurpose);
    ASSERT_FALSE(refused);
    EXPECT_EQ(record_of(state), "<none>");

    auto files = store_named("file");
    ASSERT_TRUE(storage::settle_secret_store_record(state, *files, *keyring));
    auto made = storage::open_native_state(storage::native_state_root(state, files), kRecordLabel, kRecordPurpose);
    ASSERT_TRUE(made);
    EXPECT_EQ(record_of(state), "file");
}

TEST(SecretStoreRecord, AFolderOpensOnlyWithTheStoreThatMadeIt) {
    support::TempDir dir("zorva-store-record");
    auto keyring = store_named("secret-service");
    auto files = store_named("file");
    const auto state = dir.path() / "state";

    auto made = storage::open_native_state(storage::native_state_root(state, keyring), kRecordLabel, kRecordPurpose);
    ASSERT_TRUE(made);
    EXPECT_EQ(support::read_file(state / "root-secret-store"), "secret-service\n");
    struct stat st {};
    ASSERT_EQ(::stat((state / "root-secret-store").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    made->state.reset();

    // The other store finds no secret, and must not take that for a lost one.
    const auto before = tree(dir.path());
    auto refused = storage::open_native_state(storage::native_state_root(state, files), kRecordLabel, kRecordPurpose);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), storage::NativeStateError::CredentialStoreUnavailable);
    EXPECT_EQ(files->size(), 0u);
    EXPECT_EQ(tree(dir.path()), before);
    // Nor does a state that does not exist yet get made there with the other store.
    EXPECT_FALSE(storage::open_native_state(storage::native_state_root(state, files), "another", kRecordPurpose));
    EXPECT_EQ(files->size(), 0u);
    EXPECT_EQ(tree(dir.path()), before);

    auto settled = storage::settle_secret_store_record(state, *files, *keyring);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().needed, "secret-service");
    EXPECT_TRUE(storage::settle_secret_store_record(state, *keyring, *files));

    // With its own store the state is all there: not reset.
    auto again = storage::open_native_state(storage::native_state_root(state, keyring), kRecordLabel, kRecordPurpose);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->reset);
    EXPECT_EQ(record_of(state), "secret-service");
}

TEST(SecretStoreRecord, AFolderFromBeforeTheRecordGetsTheStoreThatHoldsItsSecret) {
    struct Case {
        const char* what;
        bool secret_in_chosen, secret_in_other, chosen_fails, other_fails;
        bool opens;
        const char* record;  // after the check
        const char* needed;
    };
    const Case cases[] = {
        {"in the store it is started with", true, false, false, false, true, "file", ""},
        {"in the other store", false, true, false, false, false, "secret-service", "secret-service"},
        {"in neither: opens as it always did", false, false, false, false, true, "<none>", ""},
        {"the store it is started with cannot answer", true, false, true, false, true, "<none>", ""},
        {"the other store cannot be asked", false, true, false, true, false, "<none>", ""},
    };
    for (const auto& c : cases) {
        support::TempDir dir("zorva-store-record");
        const auto state = dir.path() / "state";
        // Made by a program that kept no record.
        auto maker = store_named(std::nullopt);
        ASSERT_TRUE(storage::open_native_state(storage::native_state_root(state, maker), kRecordLabel, kRecordPurpose)) << c.what;
        const std::string id = base::native_state_id(kRecordLabel, kRecordPurpose);
        const std::string secret = *maker->secret_of(id);
        auto chosen = store_named("file");
        auto other = store_named("secret-service");
        if (c.secret_in_chosen) chosen->set_raw(id, secret);
        if (c.secret_in_other) other->set_raw(id, secret);
        chosen->fail_reads = c.chosen_fails;
        other->fail_reads = c.other_fails;
        const auto before = tree(dir.path());

        auto settled = storage::settle_secret_store_record(state, *chosen, *other);
        EXPECT_EQ(settled.has_value(), c.opens) << c.what;
        EXPECT_EQ(record_of(state), c.record) << c.what;
        if (!settled) {
            EXPECT_EQ(settled.error().needed, c.needed) << c.what;
            if (settled.error().needed.empty()) {
                EXPECT_NE(settled.error().cause.find("reads refused"), std::string::npos);
            }
            auto after = tree(dir.path());
            std::erase(after, "state/root-secret-store");
            EXPECT_EQ(after, before) << c.what;
        }
        EXPECT_EQ(chosen->size(), c.secret_in_chosen ? 1u : 0u) << c.what;
    }

    // Found in neither store: the opener sets the old snapshot aside as it always did, and
    // the new secret records its store.
    support::TempDir dir("zorva-store-record");
    const auto state = dir.path() / "state";
    ASSERT_TRUE(storage::open_native_state(storage::native_state_root(state, store_named(std::nullopt)), kRecordLabel, kRecordPurpose));
    auto chosen = store_named("file");
    ASSERT_TRUE(storage::settle_secret_store_record(state, *chosen, *store_named("secret-service")));
    auto reopened = storage::open_native_state(storage::native_state_root(state, chosen), kRecordLabel, kRecordPurpose);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->reset);
    EXPECT_EQ(record_of(state), "file");
}

TEST(SecretStoreRecord, AnEmptyFolderOrAnUnreadableRecord) {
    support::TempDir dir("zorva-store-record");
    const auto state = dir.path() / "state";
    auto chosen = store_named("file");
    auto other = store_named("secret-service");
    // No state yet: nothing is asked and nothing written until a first secret is made.
    EXPECT_TRUE(storage::settle_secret_store_record(state, *chosen, *other));
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_EQ(chosen->calls.load() + other->calls.load(), 0);

    for (const char* bytes : {"keyring\n", "", "file\nfile\n", "secret-service \n"}) {
        std::filesystem::create_directories(state);
        storage_test::write_raw(state / "root-secret-store", bytes);
        auto settled = storage::settle_secret_store_record(state, *chosen, *other);
        ASSERT_FALSE(settled) << bytes;
        EXPECT_NE(settled.error().cause.find("root-secret-store"), std::string::npos);
        EXPECT_EQ(storage::open_native_state(storage::native_state_root(state, chosen), kRecordLabel, kRecordPurpose).error(),
                  storage::NativeStateError::StorageFailed)
            << bytes;
        EXPECT_EQ(chosen->size(), 0u);
    }
    EXPECT_FALSE(storage::write_secret_store_record(state, "keyring"));
}

}  // namespace
