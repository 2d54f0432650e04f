/*
 * Stores versioned records in a native state, under vault keys built from namespace and key, and
 * keeps one manifest per namespace that lists its keys. Reads look at the record's text in place
 * and check its content against the stored hash. Writes validate first, then take the writer lock,
 * compare revisions, update the manifest, put the record and commit once. The open state is cached
 * in the store and shared by its operations; a failed write or removal drops it, so that the next
 * call opens the state again from disk.
 */
#include "zorva/storage/local_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "store_record_view.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/storage/public_content.hpp"
#include "zorva/base/rfc3339.hpp"

namespace storage {

using base::fail;

// The store's private members, for the operations below.
struct LocalStoreAccess {
    // The handle and the cache sit behind locks whose lock() can fail, so callers test the guard
    // before using it. The writer is a plain mutex that serialises changes.
    static auto& handle(LocalStore& store) { return store.handle_; }
    static auto& cache(LocalStore& store) { return store.cache_; }
    static std::mutex& writer(LocalStore& store) { return store.writer_; }
};

namespace {

// Removing an "account" key that starts with this also empties the conversation cache.
constexpr std::string_view kConversationKeyPrefix = "product-conversation:";

using Handle = std::shared_ptr<NativeState>;

// Namespace "device" and key "installation-identity" give "record:device:installation-identity".
// The reserve counts 7 bytes for "record:", 6 for the namespace, 1 for the colon and 21 for the
// key, 35 in all.
std::string record_vault_key(std::string_view namespace_name, std::string_view key) {
    std::string out;
    out.reserve(7 + namespace_name.size() + 1 + key.size());
    out.append("record:").append(namespace_name).append(":").append(key);
    return out;
}

// The different prefix keeps a manifest from sharing a vault key with a record.
std::string manifest_vault_key(std::string_view namespace_name) {
    return std::string("manifest:").append(namespace_name);
}

// The cached state, opened on first use. The lock is held across the open so that
// concurrent first uses open the state once.
base::Result<Handle, LocalStoreError> local_store_handle(LocalStore& store) {
    auto guard = LocalStoreAccess::handle(store).lock();
    if (!guard) return fail(LocalStoreError::Unavailable);
    if (**guard) return **guard;
    // This opener does not set a bad snapshot aside; the error goes to the caller, who decides
    // about recovery. A failed open leaves the cache empty, so the next call tries again.
    auto opened = open_native_state_once(store.root(), store.label(), kLocalStorePurpose);
    if (!opened) return fail(translate_native_state_error(opened.error()));
    **guard = *opened;
    return std::move(*opened);
}

// Two layers of result: an error means the state could not be read, an empty optional means that
// nothing is stored at the key.
base::Result<std::optional<base::SecureBytes>, LocalStoreError> vault_get(NativeState& state, std::string_view key) {
    auto value = native_state_get(state, key);
    if (!value) return fail(translate_native_state_error(value.error()));
    return std::move(*value);
}

// Reads the record stored at KEY in place, under the state's lock: its text is viewed, not
// copied, and READ gets the record's members (views into that text, or into a record parsed
// from it when it is not in the form the store writes). False when nothing is stored;
// RecordCorrupt for a text that is no record.
base::Result<bool, LocalStoreError> visit_stored_record(NativeState& state, std::string_view key,
                                                        const std::function<void(const StoreRecordView&)>& read) {
    // The callback returns nothing, so a text that does not parse is reported through this flag
    // once the visit is over.
    bool corrupt = false;
    auto present = native_state_visit(state, key, [&](std::span<const uint8_t> value) {
        const std::string_view text = base::as_text(value);
        if (auto view = view_written_store_record(text)) return read(*view);
        auto parsed = parse_store_record(text);
        if (!parsed) {
            corrupt = true;
            return;
        }
        // These views point into `parsed`, which lives until the callback ends. READ must copy
        // whatever it wants to keep.
        read(StoreRecordView{parsed->contractVersion, parsed->namespace_, parsed->key, parsed->ciphertextBase64,
                             parsed->contentHash, parsed->updatedAt, parsed->revision});
    });
    if (!present) return fail(translate_native_state_error(present.error()));
    if (corrupt) return fail(LocalStoreError::RecordCorrupt);
    return *present;
}

// Turns the views into strings of their own, so the record can outlive the visit. Without the
// base64 text that member stays empty, which spares a copy when the caller takes the decoded
// content.
EncryptedStoreRecord record_of(const StoreRecordView& view, bool with_ciphertext) {
    return EncryptedStoreRecord{std::string(view.contractVersion),
                                std::string(view.namespace_),
                                std::string(view.key),
                                with_ciphertext ? std::string(view.ciphertextBase64) : std::string(),
                                std::string(view.contentHash),
                                std::string(view.updatedAt),
                                view.revision};
}

// Changes the state in memory; vault_commit makes it last.
base::Result<void, LocalStoreError> vault_put(NativeState& state, std::string_view key, std::string_view value) {
    auto put = native_state_put(state, key, base::as_bytes(value));
    if (!put) return fail(translate_native_state_error(put.error()));
    return {};
}

base::Result<void, LocalStoreError> vault_commit(NativeState& state) {
    if (!native_state_commit(state)) return fail(LocalStoreError::Unavailable);
    return {};
}

// Absent is an empty manifest; one that does not parse makes its namespace unwritable
// rather than silently forgetting its keys.
base::Result<NamespaceManifest, LocalStoreError> read_namespace_manifest(NativeState& state,
                                                                         std::string_view namespace_name) {
    auto stored = TRY(vault_get(state, manifest_vault_key(namespace_name)));
    if (!stored) return NamespaceManifest{};
    auto manifest = parse_namespace_manifest(base::as_text(stored->view()));
    if (!manifest) return fail(LocalStoreError::RecordCorrupt);
    return std::move(*manifest);
}

base::Result<void, LocalStoreError> write_namespace_manifest(NativeState& state, std::string_view namespace_name,
                                                             const NamespaceManifest& manifest) {
    return vault_put(state, manifest_vault_key(namespace_name), write_namespace_manifest_json(manifest));
}

// The checks run from cheap to costly where they can: version, namespace and key length come
// before the content is decoded. A wrong hash is RecordCorrupt and an unknown namespace
// NamespaceUnknown; the other refusals are InvalidRecord.
base::Result<void, LocalStoreError> validate_store_record(const EncryptedStoreRecord& record) {
    if (record.contractVersion != kStoreContractVersion) return fail(LocalStoreError::InvalidRecord);
    if (!is_store_namespace(record.namespace_)) return fail(LocalStoreError::NamespaceUnknown);
    if (record.key.empty() || record.key.size() > kMaxStoreKeyBytes) return fail(LocalStoreError::InvalidRecord);
    auto content = decode_store_ciphertext(record.ciphertextBase64);
    if (!content) return fail(LocalStoreError::InvalidRecord);
    const bool too_large = content->size() > kMaxStoreContentBytes;
    // Content over the limit is not hashed. Both verdicts are taken before the wipe, so the
    // decoded bytes are gone on each return below.
    const bool hash_matches = !too_large && store_content_hash(*content) == record.contentHash;
    base::wipe(*content);
    if (too_large) return fail(LocalStoreError::InvalidRecord);
    if (!hash_matches) return fail(LocalStoreError::RecordCorrupt);
    if (!base::parse_rfc3339_millis(record.updatedAt)) return fail(LocalStoreError::InvalidRecord);
    return {};
}

// Stores TEXT, the checked record of NAMESPACE_NAME/KEY at REVISION, and commits; under
// the store's writer lock.
base::Result<void, LocalStoreError> write_locked(LocalStore& store, std::string_view namespace_name,
                                                 std::string_view key, uint64_t revision, std::string_view text) {
    Handle state = TRY(local_store_handle(store));
    const std::string record_key = record_vault_key(namespace_name, key);
    // The starting 0 matters only if a record is found. With nothing stored, revision 0 is
    // accepted; with revision 3 stored, 3 is a conflict and 4 goes through.
    uint64_t stored_revision = 0;
    if (TRY(visit_stored_record(*state, record_key, [&](const StoreRecordView& stored) { stored_revision = stored.revision; })) &&
        stored_revision >= revision)
        return fail(LocalStoreError::RevisionConflict);
    NamespaceManifest manifest = TRY(read_namespace_manifest(*state, namespace_name));
    if (std::find(manifest.keys.begin(), manifest.keys.end(), key) == manifest.keys.end()) {
        // The limit applies to new keys only. A key already in a full manifest can still be
        // overwritten.
        if (manifest.keys.size() >= kMaxNamespaceKeys) return fail(LocalStoreError::InvalidRecord);
        manifest.keys.emplace_back(key);
        TRY(write_namespace_manifest(*state, namespace_name, manifest));
    }
    TRY(vault_put(*state, record_key, text));
    // One commit covers manifest and record, so a snapshot on disk does not list a new key without
    // its record.
    return vault_commit(*state);
}

base::Result<void, LocalStoreError> remove_locked(LocalStore& store, std::string_view namespace_name,
                                                  std::string_view key) {
    if (!is_store_namespace(namespace_name)) return fail(LocalStoreError::NamespaceUnknown);
    Handle state = TRY(local_store_handle(store));
    // The deletion comes first because its result tells whether there was anything to remove. If
    // the manifest then cannot be read or written, the deletion exists in memory only, and the
    // caller's resetting_on_failure discards it.
    auto removed = native_state_delete(*state, record_vault_key(namespace_name, key));
    if (!removed) return fail(translate_native_state_error(removed.error()));
    if (!*removed) return {};  // nothing was there: nothing to commit
    NamespaceManifest manifest = TRY(read_namespace_manifest(*state, namespace_name));
    auto it = std::find(manifest.keys.begin(), manifest.keys.end(), key);
    // A record that its manifest does not list is still removed and committed; the manifest is
    // then left as it is.
    if (it != manifest.keys.end()) {
        manifest.keys.erase(it);
        TRY(write_namespace_manifest(*state, namespace_name, manifest));
    }
    return vault_commit(*state);
}

// If the lock cannot be taken, the cache is left alone and no error is raised.
void empty_conversation_cache(LocalStore& store) {
    if (auto guard = LocalStoreAccess::cache(store).lock()) **guard = nullptr;
}

// A failed change may have left the cached state half-applied in memory: drop it, so the
// next operation reads the last committed snapshot.
template <class T>
base::Result<T, LocalStoreError> resetting_on_failure(LocalStore& store, base::Result<T, LocalStoreError> result) {
    if (!result) reset_local_store_cache(store);
    return result;
}

// Lets unique_ptr close the stream on every return from the listing. It is not called for a null
// stream.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Folder names directly under `dir`, as raw bytes; links and files are left out.
base::Result<std::vector<std::string>, LocalStoreError> list_state_folders(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) return fail(LocalStoreError::Unavailable);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) return fail(LocalStoreError::Unavailable);
            break;
        }
        // The name is copied because the next readdir may overwrite the entry.
        std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Without following links, a link to a folder shows up as a link and fails the S_ISDIR
        // test. An entry that cannot be examined, for example one deleted meanwhile, is skipped
        // and does not fail the listing.
        if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) names.push_back(std::move(name));
    }
    return names;
}

// Selects which form of the content read_checked hands back: the base64 text inside the record, or
// the decoded bytes beside it.
enum class Keep : uint8_t { Base64, Content };

// The record at KEY, its content decoded and its hash checked while the state is locked;
// the record keeps its base64 text, or the content is kept instead of being wiped.
base::Result<StoredContent, LocalStoreError> read_checked(LocalStore& store, std::string_view namespace_name,
                                                          std::string_view key, Keep keep) {
    if (!is_store_namespace(namespace_name)) return fail(LocalStoreError::NamespaceUnknown);
    Handle state = TRY(local_store_handle(store));
    StoredContent read;
    // Starts false, so content that does not decode and content with a wrong hash both end as
    // RecordCorrupt.
    bool intact = false;
    const bool present = TRY(visit_stored_record(*state, record_vault_key(namespace_name, key),
                                                 [&](const StoreRecordView& stored) {
                                                     auto content = decode_store_ciphertext(stored.ciphertextBase64);
                                                     if (!content) return;
                                                     intact = store_content_hash(*content) == stored.contentHash;
                                                     // The decoded bytes are wiped unless they are intact
                                                     // and the caller asked for them.
                                                     if (!intact || keep == Keep::Base64) base::wipe(*content);
                                                     if (!intact) return;
                                                     read.record = record_of(stored, keep == Keep::Base64);
                                                     if (keep == Keep::Content) read.content = std::move(*content);
                                                 }));
    // Absence has to be tested first: with no record the callback does not run, `intact` stays
    // false, and a missing record would be reported as corrupt.
    if (!present) return fail(LocalStoreError::RecordNotFound);
    if (!intact) return fail(LocalStoreError::RecordCorrupt);
    return read;
}

}  // namespace

// Opens nothing and so cannot fail on a bad state; the first operation that needs the state opens
// it.
LocalStore::LocalStore(std::string label, NativeStateRoot root) : label_(std::move(label)), root_(std::move(root)) {}

std::shared_ptr<LocalStore> new_local_store(std::string label, std::filesystem::path state_root,
                                            std::shared_ptr<platform::RootSecretBackend> backend) {
    return std::make_shared<LocalStore>(std::move(label), native_state_root(std::move(state_root), std::move(backend)));
}

base::Result<EncryptedStoreRecord, LocalStoreError> local_store_read(LocalStore& store, std::string_view namespace_name,
                                                                    std::string_view key) {
    // The content was decoded for the hash check and wiped; the caller gets the base64 text and
    // decodes it again if needed.
    StoredContent read = TRY(read_checked(store, namespace_name, key, Keep::Base64));
    return std::move(read.record);
}

base::Result<StoredContent, LocalStoreError> local_store_read_content(LocalStore& store,
                                                                      std::string_view namespace_name,
                                                                      std::string_view key) {
    // The record inside the result has an empty base64 text, as the content is returned decoded.
    return read_checked(store, namespace_name, key, Keep::Content);
}

base::Result<void, LocalStoreError> local_store_write(LocalStore& store, const EncryptedStoreRecord& record) {
    // The checks and the text need no lock: only the revision check to the commit does.
    TRY(validate_store_record(record));
    const std::string text = write_store_record(record);
    std::lock_guard writer(LocalStoreAccess::writer(store));
    // The write finishes before its result is examined, and local_store_handle has let go of the
    // handle's lock by then, so the reset can take that lock. The writer lock is still held, which
    // keeps another write from starting on the half-changed state.
    return resetting_on_failure(store, write_locked(store, record.namespace_, record.key, record.revision, text));
}

base::Result<std::string, LocalStoreError> local_store_write_public_content(LocalStore& store,
                                                                            std::string_view namespace_name,
                                                                     std::string_view key,
                                                                     std::span<const uint8_t> content,
                                                                     std::string_view updated_at, uint64_t revision) {
    // validate_store_record's checks in its order. The base64 text and the hash are made
    // here, so they are not read back: an empty content is refused as the empty text is.
    if (!is_store_namespace(namespace_name)) return fail(LocalStoreError::NamespaceUnknown);
    if (key.empty() || key.size() > kMaxStoreKeyBytes) return fail(LocalStoreError::InvalidRecord);
    if (content.empty() || content.size() > kMaxStoreContentBytes) return fail(LocalStoreError::InvalidRecord);
    if (!base::parse_rfc3339_millis(updated_at)) return fail(LocalStoreError::InvalidRecord);
    // This exact text is stored and also returned, so a caller can later pass it to
    // local_store_holds to learn whether the record is unchanged.
    std::string text =
        write_public_content_record(namespace_name, key, content, store_content_hash(content), updated_at, revision);
    std::lock_guard writer(LocalStoreAccess::writer(store));
    TRY(resetting_on_failure(store, write_locked(store, namespace_name, key, revision, text)));
    return text;
}

// Compares the whole stored text byte for byte, without parsing it or checking its hash. A record
// with equal content but another revision or time therefore does not match.
base::Result<bool, LocalStoreError> local_store_holds(LocalStore& store, std::string_view namespace_name,
                                                      std::string_view key, std::string_view text) {
    if (!is_store_namespace(namespace_name)) return fail(LocalStoreError::NamespaceUnknown);
    Handle state = TRY(local_store_handle(store));
    // Stays false when nothing is stored, so absence gives false and not RecordNotFound.
    bool same = false;
    auto present = native_state_visit(*state, record_vault_key(namespace_name, key),
                                      [&](std::span<const uint8_t> value) { same = base::as_text(value) == text; });
    if (!present) return fail(translate_native_state_error(present.error()));
    return same;
}

base::Result<void, LocalStoreError> local_store_remove(LocalStore& store, std::string_view namespace_name,
                                                       std::string_view key) {
    // The cache is emptied ahead of the removal, and so also when the removal fails or finds
    // nothing.
    if (namespace_name == "account" && key.starts_with(kConversationKeyPrefix)) empty_conversation_cache(store);
    std::lock_guard writer(LocalStoreAccess::writer(store));
    return resetting_on_failure(store, remove_locked(store, namespace_name, key));
}

// Answers from the manifest alone and does not touch the records.
base::Result<NamespaceKeyList, LocalStoreError> local_store_list_keys(LocalStore& store,
                                                                     std::string_view namespace_name, uint64_t limit) {
    if (!is_store_namespace(namespace_name)) return fail(LocalStoreError::NamespaceUnknown);
    Handle state = TRY(local_store_handle(store));
    NamespaceManifest manifest = TRY(read_namespace_manifest(*state, namespace_name));
    std::sort(manifest.keys.begin(), manifest.keys.end());  // std::string orders by unsigned bytes
    // The limit is capped while still 64 bits wide, so the cast to size_t cannot cut a huge value
    // down to a small one.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, kMaxNamespaceKeys));
    NamespaceKeyList list{std::string(namespace_name), std::move(manifest.keys), false};
    // The keys were sorted before this cut, so the result is the lowest n. Five keys with limit 2
    // give the first two and truncated = true; with limit 5 all five are returned and the flag
    // stays false.
    if (list.keys.size() > n) {
        list.truncated = true;
        list.keys.resize(n);
    }
    return list;
}

// Clears the store's own reference only. An operation that already holds the shared handle keeps
// using the old state until it returns.
void reset_local_store_cache(LocalStore& store) {
    empty_conversation_cache(store);
    if (auto guard = LocalStoreAccess::handle(store).lock()) **guard = nullptr;
}

// Must build the same path as open_native_state_once, which derives the folder name from the label
// and purpose in the same way.
std::filesystem::path local_store_state_dir(const LocalStore& store) {
    return store.root().dir / base::native_state_id(store.label(), kLocalStorePurpose);
}

base::Result<std::vector<std::string>, LocalStoreError> erase_native_states(LocalStore& store) {
    // Held to the end, so that no write or removal through this store can run while the folders
    // are being deleted.
    std::lock_guard writer(LocalStoreAccess::writer(store));
    reset_local_store_cache(store);
    // Covers each folder under the root, including those of other labels and purposes, not just
    // the one this store uses.
    std::vector<std::string> folders = TRY(list_state_folders(store.root().dir));
    std::vector<std::string> destroyed;
    for (std::string& name : folders) {
        auto removed = destroy_native_state_reporting(store.root(), name);
        if (!removed) return fail(translate_native_state_error(removed.error()));
        // A folder that vanished after the listing is not reported as destroyed. An error above
        // ends the loop, and folders handled before it stay destroyed.
        if (*removed) destroyed.push_back(std::move(name));
    }
    std::sort(destroyed.begin(), destroyed.end());
    return destroyed;
}

}  // namespace storage
