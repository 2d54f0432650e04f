// The file store of root secrets and the choice between stores. The Secret Service itself
// is tested against a real keyring in secret_service_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/platform/root_secret/backend.hpp"
#include "zorva/storage/native_state.hpp"

namespace {

using platform::RootSecretStoreKind;

std::string text(const base::Result<std::optional<base::SecureBytes>, platform::SecretBackendError>& read) {
    if (!read) return "<error>";
    return storage_test::text_of(*read);
}

// Takes one account through its whole life, with the checks on disk made while exactly one secret
// is stored.
TEST(FileSecretStore, SetGetReplaceDeleteAndNotFound) {
    support::TempDir temp("zorva-file-secrets");
    // Only the path is worked out here; the first write has to create the folder, and the mode
    // checks below look at what it created.
    const auto folder = platform::file_secret_folder(temp.path() / "data");
    auto backend = platform::make_file_secret_backend(folder);
    const std::string account = base::native_state_id("l", "p");

    EXPECT_EQ(text(backend->read(account)), "<none>");  // also before the folder exists
    // Erasing is idempotent: an absent secret counts as erased, both before the first write and
    // after the last erase.
    EXPECT_TRUE(backend->erase(account));
    ASSERT_TRUE(backend->write(account, base::as_bytes(std::string_view("first secret"))));
    EXPECT_EQ(text(backend->read(account)), "first secret");
    // The replacement is shorter on purpose. Writing 6 bytes over the 12 of "first secret" without
    // cutting the file would read back as "secondsecret".
    ASSERT_TRUE(backend->write(account, base::as_bytes(std::string_view("second"))));
    EXPECT_EQ(text(backend->read(account)), "second");

    // The mask drops the file type bits of st_mode and keeps the permissions. The secret lies
    // there in plain text, so the file must be 0600 and its folder 0700, closed to group and
    // others.
    struct stat st {};
    ASSERT_EQ(::stat((folder / account).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The exact listing also fixes the file's name: it is the account string itself, with no
    // suffix.
    EXPECT_EQ(storage_test::file_names(folder), std::vector<std::string>{account});  // no temporary left

    ASSERT_TRUE(backend->erase(account));
    EXPECT_EQ(text(backend->read(account)), "<none>");
    EXPECT_TRUE(backend->erase(account));
}

// A leftover belongs to an account by its name, a dot, the account and then ".tmp-". Reading
// "acct" must clear its own leftover, still return the stored secret and leave alone the one of
// "other".
TEST(FileSecretStore, PlaintextTemporariesOfInterruptedWritesGoAtTheNextRead) {
    support::TempDir temp("zorva-secrets");
    const auto folder = temp.path() / "secrets";
    auto backend = platform::make_file_secret_backend(folder);
    ASSERT_TRUE(backend->write("acct", base::as_bytes(std::string_view("0123456789abcdef0123456789abcdef"))));
    storage_test::write_raw(folder / ".acct.tmp-Q1w2E3", "a secret of a write that was killed");
    storage_test::write_raw(folder / ".other.tmp-Q1w2E3", "kept for that account's own read");
    auto secret = backend->read("acct");
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ(storage_test::file_names(folder), (std::vector<std::string>{".other.tmp-Q1w2E3", "acct"}));
}

// An account serves as a file name, so the empty name, the two dot names and names with a slash
// are refused. Nothing can ever be stored under them, so a read finds nothing and an erase
// succeeds, while a write has to report failure.
TEST(FileSecretStore, AccountsThatAreNotOneFileNameNeverLeaveTheFolder) {
    support::TempDir temp("zorva-file-secrets");
    auto backend = platform::make_file_secret_backend(temp.path() / "secrets");
    // Lies one level above the secrets folder, exactly where "../outside" leads. A read that
    // followed the name would return this text, and a write or an erase would show in the check
    // after the loop.
    storage_test::write_raw(temp.path() / "outside", "not a secret");
    for (std::string_view account : {"", ".", "..", "../outside", "a/b"}) {
        EXPECT_EQ(text(backend->read(account)), "<none>") << account;
        EXPECT_FALSE(backend->write(account, base::as_bytes(std::string_view("x")))) << account;
        EXPECT_TRUE(backend->erase(account)) << account;
    }
    EXPECT_EQ(storage_test::read_raw(temp.path() / "outside"), "not a secret");
}

// A symbolic link under an account's name must make the read fail, even though its target exists
// and is readable.
TEST(FileSecretStore, LinkInPlaceOfASecretFileIsNotFollowed) {
    support::TempDir temp("zorva-file-secrets");
    const auto folder = temp.path() / "secrets";
    auto backend = platform::make_file_secret_backend(folder);
    // This write also creates the folder, which has to exist before the link can be placed in it.
    ASSERT_TRUE(backend->write("real", base::as_bytes(std::string_view("x"))));
    storage_test::write_raw(temp.path() / "elsewhere", "planted");
    std::filesystem::create_symlink(temp.path() / "elsewhere", folder / "linked");
    EXPECT_FALSE(backend->read("linked"));  // an error, not "nothing stored" and not the planted bytes
}

// An unset and an empty value both mean the Secret Service. Other values must match exactly, case
// included, so "FILE" and "files" become Invalid rather than being taken for either store.
TEST(RootSecretStoreChoice, OnlyExplicitFileOptInPicksFiles) {
    struct Case {
        const char* value;
        RootSecretStoreKind kind;
    };
    const Case cases[] = {{nullptr, RootSecretStoreKind::SecretService},
                          {"", RootSecretStoreKind::SecretService},
                          {"secret-service", RootSecretStoreKind::SecretService},
                          {"file", RootSecretStoreKind::File},
                          {"FILE", RootSecretStoreKind::Invalid},
                          {"files", RootSecretStoreKind::Invalid}};
    // The fallback "unset" keeps a null pointer out of the stream.
    for (const Case& c : cases) EXPECT_EQ(platform::root_secret_store_kind(c.value), c.kind) << (c.value ? c.value : "unset");

    const std::filesystem::path data = "/home/u/.local/share/com.vorlanzorva.app";
    // Only the file store has something to announce: its notice must say that the secrets are
    // unencrypted and name the data folder, all in one line.
    EXPECT_FALSE(platform::root_secret_store_notice(RootSecretStoreKind::SecretService, data));
    auto file_notice = platform::root_secret_store_notice(RootSecretStoreKind::File, data);
    ASSERT_TRUE(file_notice);
    EXPECT_NE(file_notice->find("unencrypted"), std::string::npos);
    EXPECT_NE(file_notice->find(data.string()), std::string::npos);
    EXPECT_EQ(file_notice->find('\n'), std::string::npos);  // one line
}

TEST(RootSecretStoreChoice, MistypedChoiceAndUnreachableKeyringFailClosed) {
    support::TempDir temp("zorva-secret-choice");
    // No session bus to be had: the Secret Service cannot answer, and nothing may fall
    // back to files.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(), 1);
    // Both kinds must end in the same error, although one is a bad setting and the other a keyring
    // out of reach.
    for (RootSecretStoreKind kind : {RootSecretStoreKind::Invalid, RootSecretStoreKind::SecretService}) {
        // An Invalid kind still yields a backend; the refusal shows only when a state is opened
        // with it.
        auto backend = platform::make_root_secret_backend(kind, "com.vorlanzorva.app", temp.path() / "data");
        auto root = storage::native_state_root(temp.path() / "data" / "state", backend);
        auto opened = storage::open_native_state(root, "l", "p");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), storage::NativeStateError::CredentialStoreUnavailable);
        // Neither folder may appear: the open has to fail before it creates any state, and without
        // starting a file store on the side.
        EXPECT_FALSE(std::filesystem::exists(temp.path() / "data" / "state"));
        EXPECT_FALSE(std::filesystem::exists(platform::file_secret_folder(temp.path() / "data")));
    }
}

}  // namespace
