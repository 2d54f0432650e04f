/*
 * Exercises the on-disk state store from outside, through open, put, commit, quarantine and
 * destroy calls against a temporary folder, an in-memory secret backend and a clock that stands
 * still. A typical test commits through one handle, changes the file, the secret or the folder
 * behind the store's back, then opens again and checks the result, the file listing and the
 * backend. Later tests stop relying on the store's own reader: a small separate encoder, decoder
 * and sealer work on the raw snapshot file, and a plain map serves as the model of what it must
 * hold.
 */
#include "zorva/storage/native_state.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "storage_support.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/random.hpp"

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace storage;
using storage_test::MemorySecretBackend;
using storage_test::text_of;

// Label and purpose together give the identifier, so every open with this pair reaches the same
// folder and the same secret. Tests depend on that when they reopen.
constexpr std::string_view kStateLabel = "label-a";
constexpr std::string_view kPurpose = "purpose-a";

// Member order matters here: members are built in the order they are declared, so the temporary
// folder and the backend exist before root is made from them. Root comes last and is destroyed
// first, so the clock it points to outlives it.
class NativeStateTest : public ::testing::Test {
protected:
    NativeStateTest() : backend(std::make_shared<MemorySecretBackend>()), root(native_state_root(temp.path() / "state", backend)) {
        // Root keeps only a pointer to the fixture's clock, which fixes the time that ends up in
        // quarantine file names.
        root.clock = &clock;
    }

    // The same identifier is the key of the secret in the backend and the name of the folder under
    // root, which lets tests tamper with either one separately.
    std::string id() const { return base::native_state_id(kStateLabel, kPurpose); }
    std::filesystem::path dir() const { return root.dir / id(); }
    std::filesystem::path snapshot() const { return dir() / snapshot_file_name; }

    // Opens without the recovery path. A failure is recorded with EXPECT because gtest's ASSERT
    // macros need a void function; the caller then gets a null pointer and should assert on it
    // before going on.
    std::shared_ptr<NativeState> open_once() {
        auto state = open_native_state_once(root, kStateLabel, kPurpose);
        EXPECT_TRUE(state) << (state ? "" : native_state_error_name(state.error()));
        return state ? *state : nullptr;
    }
    // Uses a handle of its own and drops it on return, so a test that opens afterwards has to go
    // by what was committed. The ASSERTs leave only this helper, not the test that called it.
    void put_commit(std::string_view key, std::string_view value) {
        auto state = open_once();
        ASSERT_TRUE(native_state_put(*state, key, base::as_bytes(value)));
        ASSERT_TRUE(native_state_commit(*state));
    }

    support::TempDir temp{"zorva-native-state"};
    std::shared_ptr<MemorySecretBackend> backend;
    // Milliseconds: divided by 1000 with the 123 dropped, this gives the 1700000000 seen in the
    // quarantine names below.
    base::ManualClock clock{1'700'000'000'123};
    NativeStateRoot root;
};

// A first open must already leave everything on disk and in the backend, before any put or commit
// by the caller.
TEST_F(NativeStateTest, FirstOpenMakesSecretFolderSnapshotAndEnvelope) {
    auto state = open_once();
    ASSERT_TRUE(state);
    auto secret = backend->secret_of(id());
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 32u);
    EXPECT_TRUE(std::filesystem::is_regular_file(snapshot()));
    EXPECT_EQ(text_of(*native_state_get(*state, "schema-envelope")), R"({"schema_version":1,"committed_generation":0})");
    EXPECT_EQ(state->committed_generation(), 0u);
    EXPECT_EQ(state->schema_version(), 1u);

    struct stat st {};
    ASSERT_EQ(::stat(snapshot().c_str(), &st), 0);
    // The mask keeps the nine permission bits, so the file must be exactly read and write for its
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // Only group and other bits are looked at: the folder must grant them nothing, while the
    // owner's bits are left open.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // A second open reads the committed snapshot with the same secret.
    auto again = open_once();
    EXPECT_EQ(text_of(*native_state_get(*again, "schema-envelope")), R"({"schema_version":1,"committed_generation":0})");
    EXPECT_EQ(backend->secret_of(id()), secret);
}

TEST_F(NativeStateTest, PutGetDeleteAndCommitRoundTrip) {
    auto state = open_once();
    ASSERT_TRUE(native_state_put(*state, "a", base::as_bytes(std::string_view("one"))));
    // A second put under the same key replaces the first value; the checks below expect "two" both
    // before and after the reopen.
    ASSERT_TRUE(native_state_put(*state, "a", base::as_bytes(std::string_view("two"))));
    // The empty key and the empty value are both legal, and must come back as an entry that is
    // present and empty, not as a missing one.
    ASSERT_TRUE(native_state_put(*state, "", base::as_bytes(std::string_view(""))));
    ASSERT_TRUE(native_state_put(*state, "b", base::as_bytes(std::string_view("bee"))));
    EXPECT_EQ(text_of(*native_state_get(*state, "a")), "two");
    EXPECT_EQ(text_of(*native_state_delete(*state, "b")), "bee");
    // The star unwraps the call's result, so this tests the optional inside: deleting an absent
    // key succeeds and returns no value.
    EXPECT_FALSE(*native_state_delete(*state, "b"));
    ASSERT_TRUE(native_state_commit(*state));
    // Commit twice: the second works on the adopted body.
    ASSERT_TRUE(native_state_put(*state, "c", base::as_bytes(std::string_view("sea"))));
    ASSERT_TRUE(native_state_commit(*state));

    auto reopened = open_once();
    EXPECT_EQ(text_of(*native_state_get(*reopened, "a")), "two");
    EXPECT_EQ(text_of(*native_state_get(*reopened, "")), "");
    EXPECT_EQ(text_of(*native_state_get(*reopened, "c")), "sea");
    EXPECT_FALSE(*native_state_get(*reopened, "b"));
}

// The inner scope lets go of the first handle before the reopen, so the draft could only come back
// from disk.
TEST_F(NativeStateTest, PutWithoutCommitIsGoneAfterReopen) {
    {
        auto state = open_once();
        ASSERT_TRUE(native_state_put(*state, "draft", base::as_bytes(std::string_view("unsaved"))));
    }
    auto reopened = open_once();
    EXPECT_FALSE(*native_state_get(*reopened, "draft"));
}

TEST_F(NativeStateTest, MissingSecretRefusedOnceThenQuarantinedByRecovery) {
    put_commit("k", "v");
    const std::string old_secret = *backend->secret_of(id());
    const std::string old_snapshot = storage_test::read_raw(snapshot());
    // Only the secret goes; the snapshot stays, sealed under a secret that nobody holds any more.
    ASSERT_TRUE(backend->erase(id()));

    // The single open must report the missing secret and leave everything alone, since minting a
    // new one beside the old snapshot would not make that snapshot readable.
    auto once = open_native_state_once(root, kStateLabel, kPurpose);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error(), NativeStateError::RootSecretMissing);
    EXPECT_FALSE(backend->secret_of(id()));  // nothing written
    EXPECT_EQ(storage_test::read_raw(snapshot()), old_snapshot);

    // The recovering open moves the unreadable snapshot aside, starts an empty state and says so
    // through reset, so the caller can tell lost data from a first run.
    auto recovered = open_native_state(root, kStateLabel, kPurpose);
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(recovered->reset);
    EXPECT_FALSE(*native_state_get(*recovered->state, "k"));
    const auto aside = dir() / "native-state.vault.unreadable-1700000000";
    EXPECT_EQ(storage_test::read_raw(aside), old_snapshot);
    ASSERT_TRUE(backend->secret_of(id()));
    // The new state must get a newly made secret, not the old one back.
    EXPECT_NE(*backend->secret_of(id()), old_secret);
}

TEST_F(NativeStateTest, SecretOfWrongLengthIsInvalidAndNothingChanges) {
    put_commit("k", "v");
    const std::string before = storage_test::read_raw(snapshot());
    // One byte short of the 32 that a first open creates, the closest length that must still be
    // refused.
    backend->set_raw(id(), std::string(31, 'x'));
    auto files_before = storage_test::file_names(dir());

    // Both kinds of open must give the same answer: a secret that is present but malformed is no
    // ground for recovery, so nothing may be replaced or set aside.
    for (bool recovering : {false, true}) {
        auto error = recovering ? open_native_state(root, kStateLabel, kPurpose).error()
                                : open_native_state_once(root, kStateLabel, kPurpose).error();
        EXPECT_EQ(error, NativeStateError::RootSecretInvalid);
    }
    EXPECT_EQ(storage_test::file_names(dir()), files_before);
    EXPECT_EQ(storage_test::read_raw(snapshot()), before);
    EXPECT_EQ(backend->secret_of(id())->size(), 31u);
}

TEST_F(NativeStateTest, SchemaVersionTwoIsUnsupportedAndNotQuarantined) {
    // The envelope is stored as an ordinary entry, so a put can plant a version the reader does
    // not support.
    put_commit("schema-envelope", R"({"schema_version":2,"committed_generation":0})");
    for (bool recovering : {false, true}) {
        auto error = recovering ? open_native_state(root, kStateLabel, kPurpose).error()
                                : open_native_state_once(root, kStateLabel, kPurpose).error();
        EXPECT_EQ(error, NativeStateError::SchemaUnsupported);
    }
    // Comparing the whole listing proves two things at once: the snapshot was not renamed, and no
    // other file was left beside it.
    EXPECT_EQ(storage_test::file_names(dir()), std::vector<std::string>{"native-state.vault"});
}

TEST_F(NativeStateTest, EnvelopeReaderAcceptsArrayAndUnknownKeysButNotRepeats) {
    struct Case {
        const char* envelope;
        // An empty optional means that the open must succeed, and only then is the generation
        // compared.
        std::optional<NativeStateError> error;
        uint64_t generation;
    };
    // The array form goes by position, so [1,7] is schema version 1 and generation 7. The object
    // form goes by name in any order and ignores extra keys, but a missing, repeated or negative
    // field makes the snapshot unreadable.
    const Case cases[] = {
        {R"([1,7])", std::nullopt, 7},
        {R"({"committed_generation":3,"schema_version":1,"extra":true})", std::nullopt, 3},
        {R"({"schema_version":1})", NativeStateError::SnapshotUnreadable, 0},
        {R"({"schema_version":1,"schema_version":1,"committed_generation":0})", NativeStateError::SnapshotUnreadable, 0},
        {R"({"schema_version":-1,"committed_generation":0})", NativeStateError::SnapshotUnreadable, 0},
        {R"(not json)", NativeStateError::SnapshotUnreadable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.envelope);
        // This helper opens the state itself before it plants the envelope. That is why each pass
        // ends by removing the snapshot: a bad envelope left from the previous case would make
        // this open fail.
        put_commit("schema-envelope", c.envelope);
        auto state = open_native_state_once(root, kStateLabel, kPurpose);
        if (c.error) {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error(), *c.error);
        } else {
            ASSERT_TRUE(state);
            EXPECT_EQ((*state)->committed_generation(), c.generation);
        }
        // Put a good envelope back through a fresh state for the next case.
        std::filesystem::remove(snapshot());
    }
}

// The clock does not move between passes, so all three quarantines want the same name and the
// later ones need the suffixes -1 and -2 to avoid overwriting an earlier file.
TEST_F(NativeStateTest, QuarantinesInOneSecondGetNumberedSuffixes) {
    const char* expected[] = {"native-state.vault.unreadable-1700000000", "native-state.vault.unreadable-1700000000-1",
                              "native-state.vault.unreadable-1700000000-2"};
    for (const char* name : expected) {
        // The previous pass moved the snapshot away, so each pass must commit a new one to have
        // something to quarantine.
        put_commit("k", "v");
        auto moved = quarantine_native_state(root, kStateLabel, kPurpose);
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, dir() / name);
        EXPECT_FALSE(std::filesystem::exists(snapshot()));
    }
    // The folder and the secret stay; only the snapshot moves.
    EXPECT_TRUE(backend->secret_of(id()));
    EXPECT_EQ(storage_test::file_names(dir()).size(), 3u);
    // Nothing to move: a storage failure, not an invented path.
    auto none = quarantine_native_state(root, kStateLabel, kPurpose);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NativeStateError::StorageFailed);
}

TEST_F(NativeStateTest, UnreadableSnapshotMetadataIsAFailureNotAbsence) {
    // The state "folder" is a file: looking at the snapshot fails with ENOTDIR, which must
    // not count as "no snapshot yet" (that would mint a secret and a new state).
    std::filesystem::create_directories(root.dir);
    // Writes a plain file at the very path where the state folder belongs, which is why the parent
    // folder has to be created first.
    storage_test::write_raw(dir(), "not a folder");
    auto state = open_native_state_once(root, kStateLabel, kPurpose);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), NativeStateError::StorageFailed);
    // An empty backend shows that the open gave up before it stored a secret.
    EXPECT_EQ(backend->size(), 0u);
    EXPECT_EQ(storage_test::read_raw(dir()), "not a folder");
}

TEST_F(NativeStateTest, ASnapshotThatCannotBeReadIsAStorageFailureAndStaysInPlace) {
    // A file left behind by a run under another user: permission denied is not damage.
    put_commit("k", "v");
    const std::string before = storage_test::read_raw(snapshot());
    ASSERT_EQ(::chmod(snapshot().c_str(), 0), 0);
    auto files_before = storage_test::file_names(dir());
    // Root ignores file permission bits, so the opens have to run as another user for the chmod to
    // bite. The lambda reports by number: 1 means the single open answered wrongly, 2 the
    // recovering one, 0 neither.
    int outcome = storage_test::as_unprivileged_user(temp.path(), [&] {
        auto once = open_native_state_once(root, kStateLabel, kPurpose);
        auto recovering = open_native_state(root, kStateLabel, kPurpose);
        if (once || once.error() != NativeStateError::StorageFailed) return 1;
        if (recovering || recovering.error() != NativeStateError::StorageFailed) return 2;
        return 0;
    });
    EXPECT_EQ(outcome, 0);
    // An unchanged listing shows that the recovering open did not quarantine a file it merely
    // lacked permission to read.
    EXPECT_EQ(storage_test::file_names(dir()), files_before);
    EXPECT_EQ(storage_test::read_raw(snapshot()), before);
}

TEST_F(NativeStateTest, DestroyRemovesFolderAndSecretAndToleratesMissingFolder) {
    put_commit("k", "v");
    // An additional file in the folder, so that destroy has to remove more than the snapshot.
    storage_test::write_raw(dir() / "operation.lock", "");
    ASSERT_TRUE(destroy_native_state(root, id()));
    EXPECT_FALSE(std::filesystem::exists(dir()));
    EXPECT_FALSE(backend->secret_of(id()));

    // Folder already gone: the credential is still deleted and the call succeeds.
    backend->set_raw(id(), std::string(32, 's'));
    auto removed = destroy_native_state_reporting(root, id());
    ASSERT_TRUE(removed);
    // The value inside the successful result is false here because there was no folder left to
    // remove.
    EXPECT_FALSE(*removed);
    EXPECT_FALSE(backend->secret_of(id()));

    // An identifier that is not one folder name never reaches outside the root.
    for (std::string_view bad : {"", ".", "..", "../state", "a/b"}) {
        // Joined to the root path, an empty name or "." would mean the root with every state in
        // it, ".." and "../state" would lead out of it, and "a/b" would reach down into another
        // folder.
        auto refused = destroy_native_state(root, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), NativeStateError::StorageFailed);
    }
    EXPECT_TRUE(std::filesystem::exists(temp.path()));
}

TEST_F(NativeStateTest, PoisonedSecretStoreRefusesEverythingWithoutTouchingBackend) {
    PlatformRootSecretStore& store = *root.secrets;
    ASSERT_TRUE(store.set_root_secret("x", base::as_bytes(std::string_view("secret"))));
    // The backend throws on its next call. The store must turn that into an error result and from
    // then on count itself as poisoned.
    backend->throw_next = true;
    auto interrupted = store.get_root_secret("x");
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), NativeStateError::CredentialStoreUnavailable);
    EXPECT_TRUE(store.is_poisoned());

    // Taken after the throwing call, so an equal count at the end proves that none of the refused
    // calls reached the backend.
    const int calls = backend->calls;
    EXPECT_EQ(store.get_root_secret("x").error(), NativeStateError::CredentialStoreUnavailable);
    EXPECT_EQ(store.set_root_secret("x", base::as_bytes(std::string_view("s"))).error(),
              NativeStateError::CredentialStoreUnavailable);
    EXPECT_EQ(store.delete_root_secret("x").error(), NativeStateError::CredentialStoreUnavailable);
    // The full open is refused as well, and before it creates the state folder.
    EXPECT_EQ(open_native_state(root, kStateLabel, kPurpose).error(), NativeStateError::CredentialStoreUnavailable);
    EXPECT_EQ(backend->calls, calls);
    EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(NativeStateTest, NoSecretOrContentReachesTheStateFolderInTheClear) {
    std::string content(64, '\0');
    // Sixty-four random bytes will not turn up in a file by chance, so any match means that
    // content was written unsealed.
    ASSERT_TRUE(base::random_bytes(std::span(reinterpret_cast<uint8_t*>(content.data()), content.size())));
    {
        auto state = open_once();
        // Repeated commits give leftovers of earlier snapshot writes a chance to show up in the
        // search below.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(native_state_put(*state, "secret-entry-" + std::to_string(i), base::as_bytes(content)));
            ASSERT_TRUE(native_state_commit(*state));
        }
    }
    ASSERT_TRUE(quarantine_native_state(root, kStateLabel, kPurpose));  // an old snapshot lies beside
    put_commit("again", content);
    const std::string secret = *backend->secret_of(id());
    // Entry names are searched for as well as values and the secret, since keys too must not be
    // readable in any file under root.
    for (std::string_view needle : {std::string_view(secret), std::string_view(content),
                                    std::string_view("secret-entry-"), std::string_view("schema-envelope")}) {
        EXPECT_TRUE(storage_test::files_containing(root.dir, needle).empty());
    }
}

}  // namespace

namespace {

// Readers run while commits write and flush the snapshot: each read sees one whole value,
// of the round it belongs to or a later one, never a mix or freed bytes, and what is on disk
// at the end is the last round.
TEST_F(NativeStateTest, ReadersDuringCommitsSeeWholeValuesThatNeverGoBack) {
    auto state = open_once();
    ASSERT_TRUE(state);
    // Each value can be rebuilt from its round and letter alone: round 8 gives "8:" padded with
    // the letter to 4096 + 1 = 4097 bytes. A reader can therefore check every byte of what it saw
    // without sharing data with the writer.
    auto value_of = [](unsigned round, char which) {
        std::string value = std::to_string(round) + ":";
        value.resize(4096 + round % 7, which);  // the size changes with the round too
        return value;
    };
    auto round_of = [](std::string_view value) -> long {
        const size_t colon = value.find(':');
        if (colon == std::string_view::npos) return -1;
        return std::stol(std::string(value.substr(0, colon)));
    };
    ASSERT_TRUE(native_state_put(*state, "a", base::as_bytes(value_of(0, 'a'))));
    ASSERT_TRUE(native_state_put(*state, "b", base::as_bytes(value_of(0, 'b'))));
    ASSERT_TRUE(native_state_commit(*state));

    constexpr unsigned kRounds = 60;
    std::atomic<bool> done{false};
    // Readers only count their faults; the main thread checks the total once after joining them.
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            long last = 0;
            while (!done.load()) {
                long seen = -1;
                // The visitor gets a view of the stored bytes, so the full comparison is made
                // inside the callback, while a commit may be running on the main thread.
                auto visited = native_state_visit(*state, "a", [&](std::span<const uint8_t> bytes) {
                    const std::string_view text = base::as_text(bytes);
                    seen = round_of(text);
                    if (seen < 0 || text != value_of(static_cast<unsigned>(seen), 'a')) seen = -1;
                });
                auto b = native_state_get(*state, "b");
                // Last starts at 0, so this one comparison catches both a value that went back a
                // round and the -1 that marks a mangled one.
                if (!visited || !*visited || seen < last || !b || !*b) {
                    ++faults;
                    continue;
                }
                const std::string_view b_text = base::as_text((**b).view());
                const long b_round = round_of(b_text);
                // "b" is put right after "a": at most one round behind the "a" read before it.
                if (b_round < seen - 1 || b_text != value_of(static_cast<unsigned>(b_round), 'b')) ++faults;
                last = seen;
            }
        });
    for (unsigned round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(native_state_put(*state, "a", base::as_bytes(value_of(round, 'a'))));
        ASSERT_TRUE(native_state_put(*state, "b", base::as_bytes(value_of(round, 'b'))));
        ASSERT_TRUE(native_state_commit(*state));
    }
    // The readers loop until they see this flag, so it must be set before the joins or they would
    // wait for ever.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(faults.load(), 0);

    // Drops the handle the readers shared, so the last checks rest on a new open.
    state.reset();
    auto reopened = open_once();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(text_of(*native_state_get(*reopened, "a")), value_of(kRounds, 'a'));
    EXPECT_EQ(text_of(*native_state_get(*reopened, "b")), value_of(kRounds, 'b'));
}

}  // namespace

namespace {

// The snapshot file as the format lays it out, read and written here with libsodium's
// one-shot calls only: magic, version 1, cipher 1, a 24-byte nonce, then the body sealed
// with XChaCha20-Poly1305 under the first 16 bytes as associated data.
using Body = std::map<std::string, std::map<std::string, std::string>>;

// Most significant byte first: 258 is written as the bytes 0, 0, 1, 2.
void put_u32(std::string& out, uint32_t value) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(value >> shift));
}

// Writes counts and lengths ahead of the data they describe. The maps iterate in sorted key order,
// which settles the order of entries in the body; the byte-for-byte test below holds the store to
// that same order.
std::string encode_body(const Body& body) {
    std::string out;
    put_u32(out, static_cast<uint32_t>(body.size()));
    for (const auto& [path, entries] : body) {
        put_u32(out, static_cast<uint32_t>(path.size()));
        out += path;
        put_u32(out, static_cast<uint32_t>(entries.size()));
        for (const auto& [key, value] : entries) {
            put_u32(out, static_cast<uint32_t>(key.size()));
            out += key;
            put_u32(out, static_cast<uint32_t>(value.size()));
            out += value;
        }
    }
    return out;
}

// Works through its own copy of the view, cutting off the front as it reads. Any length that runs
// past the end gives an empty result, and a repeated key would keep its later value.
std::optional<Body> decode_body(std::string_view in) {
    auto u32 = [&](uint32_t& out) {
        if (in.size() < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<uint8_t>(in[i]);
        in.remove_prefix(4);
        return true;
    };
    auto bytes = [&](std::string& out) {
        uint32_t size = 0;
        // The length is compared with what remains before anything is copied, so a damaged size
        // cannot read beyond the buffer.
        if (!u32(size) || in.size() < size) return false;
        out.assign(in.substr(0, size));
        in.remove_prefix(size);
        return true;
    };
    Body body;
    uint32_t clients = 0;
    if (!u32(clients)) return std::nullopt;
    for (uint32_t c = 0; c < clients; ++c) {
        std::string path;
        uint32_t count = 0;
        if (!bytes(path) || !u32(count)) return std::nullopt;
        auto& entries = body[path];
        for (uint32_t e = 0; e < count; ++e) {
            std::string key, value;
            if (!bytes(key) || !bytes(value)) return std::nullopt;
            entries[key] = value;
        }
    }
    // Leftover bytes mean the counts and the data disagree, so the body is refused even though
    // every entry was read.
    if (!in.empty()) return std::nullopt;
    return body;
}

// Sixteen header bytes plus the 24-byte nonce: sealed data starts at offset 40.
constexpr size_t kPrefix = 16 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The explicit length is needed because the header contains zero bytes; without it the string
// would end after the seven letters.
const std::string kHeader("VZVAULT\0\0\0\0\1\0\0\0\1", 16);

// Returns the plain body, or nothing if the header differs or the seal does not verify. The key
// must hold 32 bytes, because libsodium reads that many from the pointer without being told its
// length.
std::optional<std::string> open_file(const std::string& file, const std::string& key) {
    if (file.size() < kPrefix + crypto_aead_xchacha20poly1305_ietf_ABYTES || file.compare(0, 16, kHeader) != 0)
        return std::nullopt;
    // The check above guarantees at least 40 + 16 = 56 bytes, so this subtraction cannot wrap; a
    // file of exactly 56 bytes holds an empty body.
    std::string body(file.size() - kPrefix - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    unsigned long long size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(body.data()), &size, nullptr,
                                                   u(file) + kPrefix, file.size() - kPrefix, u(file), 16, u(file) + 16,
                                                   u(key)) != 0 ||
        size != body.size())
        return std::nullopt;
    return body;
}

// The inverse of open_file, with a new random nonce each time. The buffer gets its final size
// before the pointers into it are taken, since a resize may move it.
std::string seal_file(const std::string& body, const std::string& key) {
    std::string file = kHeader;
    file.resize(kPrefix);
    randombytes_buf(file.data() + 16, kPrefix - 16);
    file.resize(kPrefix + body.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data()) + kPrefix, &size, u(body),
                                               body.size(), u(file), 16, nullptr, u(file) + 16, u(key));
    return file;
}

// The outer key under which the store files its entries; the tests below expect it to be the only
// one in a body.
constexpr const char* kClient = "vorlan-zorva-native-state-v1";

// Bodies of many sizes, around the sizes a commit seals in one go and beyond: what a commit
// writes opens with the one-shot call and holds exactly what was put, and a file sealed in
// one go (as every earlier snapshot was) opens with every value.
TEST_F(NativeStateTest, SnapshotsAreTheFormatsOneShotSealBothWays) {
    put_commit("", "");  // an empty key and value, in every body below
    const std::string key = *backend->secret_of(id());
    auto opened = open_file(storage_test::read_raw(snapshot()), key);
    ASSERT_TRUE(opened);
    // By the layout this is 116 bytes: 40 for the counts and the outer key, 8 for the empty entry
    // and 68 for the envelope.
    const size_t base_size = opened->size();
    constexpr size_t kPiece = 256 * 1024;
    // Each entry "v" adds 4 + 1 + 4 + its value to the body.
    std::vector<size_t> body_sizes = {base_size + 9, 1000, 4096, kPiece - 1, kPiece, kPiece + 1, kPiece + 63,
                                      2 * kPiece, 2 * kPiece + 64, 3 * kPiece - 17, 5 * kPiece + 100};
    // A fixed seed makes the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (size_t target : body_sizes) {
        SCOPED_TRACE(target);
        // Picks the value length that makes the whole body hit the target: for 1000 that is 1000 -
        // 116 - 9 = 875 bytes. The first target leaves an empty value.
        std::string value(target - base_size - 9, '\0');
        for (char& c : value) c = static_cast<char>(random());
        // Replaces the "v" left by the previous pass, so bodies do not add up and the size check
        // below stays exact.
        put_commit("v", value);
        auto body = open_file(storage_test::read_raw(snapshot()), key);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), target);
        auto decoded = decode_body(*body);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->size(), 1u);
        EXPECT_EQ((*decoded)[kClient]["v"], value);
        EXPECT_EQ((*decoded)[kClient]["schema-envelope"], R"({"schema_version":1,"committed_generation":0})");

        // The same content sealed in one go, under another value, reads back.
        Body written = *decoded;
        // The added character makes this value differ from the one the store committed, so the
        // read below can pass only if the file written here was really loaded.
        written[kClient]["v"] = value + "!";
        storage_test::write_raw(snapshot(), seal_file(encode_body(written), key));
        auto state = open_once();
        ASSERT_TRUE(state);
        EXPECT_EQ(text_of(*native_state_get(*state, "v")), value + "!");
        EXPECT_EQ(text_of(*native_state_get(*state, "")), "");
    }
}

// Bodies of many entries of scattered sizes, from under one sealing part to many parts (the
// commits that seal on several threads), so that parts begin and end inside lengths, keys
// and values: each file is, byte for byte, the one-shot seal of the body a plain encoder
// makes of what was put, under the file's own nonce.
TEST_F(NativeStateTest, ACommitIsTheOneShotSealOfItsBodyAtEverySize) {
    auto state = open_once();
    ASSERT_TRUE(state);
    const std::string key = *backend->secret_of(id());
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // Starts with the envelope because a fresh state already holds it and the encoder has to
    // reproduce the entire body.
    Body model{{kClient, {{"schema-envelope", R"({"schema_version":1,"committed_generation":0})"}}}};
    std::mt19937 random(13);
    size_t grown = 0;
    for (size_t target : {size_t{100'000}, size_t{400'000}, size_t{530'000}, size_t{1'100'000}, size_t{2'700'000}}) {
        SCOPED_TRACE(target);
        // The total carries over from one target to the next, so each commit holds all earlier
        // entries plus new ones. It counts entry bytes only, with 8 for the two lengths, so the
        // targets are approximate body sizes.
        while (grown < target) {
            std::string name = "entry-" + std::to_string(random());
            std::string value(random() % 9000, '\0');
            for (char& c : value) c = static_cast<char>(random());
            grown += 8 + name.size() + value.size();
            ASSERT_TRUE(native_state_put(*state, name, base::as_bytes(value)));
            model[kClient][name] = std::move(value);
        }
        ASSERT_TRUE(native_state_commit(*state));
        const std::string file = storage_test::read_raw(snapshot());
        const std::string body = encode_body(model);
        ASSERT_EQ(file.size(), kPrefix + body.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        // The nonce differs with each commit, so it has to be taken from the file itself; with the
        // same key, header and nonce, sealing gives the same bytes again.
        std::string expected = file.substr(0, kPrefix);  // the header and the nonce of this commit
        EXPECT_EQ(expected.substr(0, 16), kHeader);
        expected.resize(file.size());
        unsigned long long size = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(expected.data()) + kPrefix, &size,
                                                   u(body), body.size(), u(file), 16, nullptr, u(file) + 16, u(key));
        // A plain truth check keeps gtest from printing megabytes of binary data when the two
        // differ.
        EXPECT_TRUE(file == expected);
    }
}

// Many rounds of puts (new keys, replacements that grow and shrink), removals and commits
// against a plain map: after every commit each value reads back whole, through the state
// and from the file, so no commit drops, moves or wipes a value it kept.
TEST_F(NativeStateTest, CommitsKeepEveryValueAModelKeeps) {
    auto state = open_once();
    ASSERT_TRUE(state);
    const std::string key = *backend->secret_of(id());
    // Holds only what the test itself put; the store's own envelope entry is taken out before the
    // maps are compared.
    std::map<std::string, std::string> model;
    std::mt19937 random(11);
    auto value_of = [&](size_t size) {
        std::string value(size, '\0');
        for (char& c : value) c = static_cast<char>(random());
        return value;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const int changes = 1 + static_cast<int>(random() % 6);
        for (int c = 0; c < changes; ++c) {
            // With just 24 names, puts often replace existing values and deletes hit both present
            // and absent keys.
            const std::string name = "k" + std::to_string(random() % 24);
            const unsigned what = random() % 4;
            if (what == 0) {
                auto removed = native_state_delete(*state, name);
                ASSERT_TRUE(removed);
                // The delete must return a value exactly when the model held the key, so this has
                // to run before the model drops it.
                EXPECT_EQ(removed->has_value(), model.count(name) == 1);
                model.erase(name);
            } else {
                // Mostly small values, now and then one that spans several sealed pieces.
                const size_t size = what == 3 && random() % 5 == 0 ? 300000 + random() % 400000 : random() % 3000;
                // A large size needs what to be 3 and then a one in five draw, about one change in
                // twenty, and lies between 300000 and 699999 bytes. The others stay below 3000 and
                // may be empty.
                std::string value = value_of(size);
                ASSERT_TRUE(native_state_put(*state, name, base::as_bytes(value)));
                // Moved into the model only after the put, which still needed the bytes.
                model[name] = std::move(value);
            }
        }
        ASSERT_TRUE(native_state_commit(*state));
        for (const auto& [name, value] : model) {
            auto read = native_state_get(*state, name);
            ASSERT_TRUE(read && *read) << name;
            EXPECT_TRUE(text_of(*read) == value) << name;
        }
        // Checking the file after every round, not just at the end, ties a lost value to the
        // commit that lost it, even if the handle in memory still returns it.
        auto body = open_file(storage_test::read_raw(snapshot()), key);
        ASSERT_TRUE(body);
        auto decoded = decode_body(*body);
        ASSERT_TRUE(decoded);
        auto entries = (*decoded)[kClient];
        entries.erase("schema-envelope");
        EXPECT_TRUE(entries == model);
    }
    auto reopened = open_once();
    for (const auto& [name, value] : model) EXPECT_TRUE(text_of(*native_state_get(*reopened, name)) == value) << name;
}

}  // namespace
