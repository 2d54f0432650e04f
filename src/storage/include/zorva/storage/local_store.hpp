#pragma once
// The versioned record store: integrity-checked records by namespace and key on top of one
// native state (purpose "local-store-v1").
//
//   auto store = storage::new_local_store(installation_id, data_dir / "state", backend);
//   storage::EncryptedStoreRecord record{...};          // content base64, hash, time, revision
//   TRY(storage::local_store_write(*store, record));     // validated, committed before return
//   auto read = storage::local_store_read(*store, "account", key);
//   if (!read && read.error() == storage::LocalStoreError::RecordNotFound) { ... absent ... }
//
// Each record carries its content as standard base64 with its SHA-256, a time stamp and a
// revision that only grows. A manifest per namespace lists the keys in first-written order.
// Writes and removes of one store are serialised by the store itself (one writer lock from
// the revision check to the commit), so concurrent writers never commit each other's
// half-done change; readers run alongside.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/codec.hpp"
#include "zorva/base/guarded.hpp"
#include "zorva/base/result.hpp"
#include "zorva/storage/native_state.hpp"

namespace storage {

inline constexpr std::string_view kStoreContractVersion = "zorva-local.store.v1";
inline constexpr std::string_view kLocalStorePurpose = "local-store-v1";
inline constexpr size_t kMaxStoreKeyBytes = 256;
inline constexpr size_t kMaxStoreContentBytes = 1'048'576;
inline constexpr size_t kMaxNamespaceKeys = 1'024;

enum class LocalStoreError : uint8_t {
    Unavailable = 0,
    KeyUnavailable = 1,
    SnapshotCorrupt = 2,
    RecordNotFound = 3,
    RecordCorrupt = 4,
    InvalidRecord = 5,
    RevisionConflict = 6,
    NamespaceUnknown = 7,
};

// "fail_closed:encrypted_local_store_unavailable", "custody_key_unavailable", ...
[[nodiscard]] std::string_view custody_error_code(LocalStoreError error);

// The one translation of native-state failures into store failures.
[[nodiscard]] LocalStoreError translate_native_state_error(NativeStateError error);

// The five namespaces: "device", "grants", "account", "sessions", "workspace".
[[nodiscard]] bool is_store_namespace(std::string_view name);

// One stored record. Written compactly in this member order; read strictly (every key
// required, unknown keys refused; the seven values as an array are accepted too).
struct EncryptedStoreRecord {
    std::string contractVersion;
    std::string namespace_;  // "namespace" in JSON
    std::string key;
    std::string ciphertextBase64;
    std::string contentHash;
    std::string updatedAt;
    uint64_t revision = 0;

    friend bool operator==(const EncryptedStoreRecord&, const EncryptedStoreRecord&) = default;
};

[[nodiscard]] base::Result<EncryptedStoreRecord, std::string> parse_store_record(std::string_view json);
[[nodiscard]] std::string write_store_record(const EncryptedStoreRecord& record);

// {"keys":[...]}: every key once, in first-written order.
struct NamespaceManifest {
    std::vector<std::string> keys;
};

[[nodiscard]] base::Result<NamespaceManifest, std::string> parse_namespace_manifest(std::string_view json);
[[nodiscard]] std::string write_namespace_manifest_json(const NamespaceManifest& manifest);

struct NamespaceKeyList {
    std::string namespace_;
    std::vector<std::string> keys;
    bool truncated = false;
};

// Standard base64 with "=" padding.
[[nodiscard]] std::string encode_store_ciphertext(std::span<const uint8_t> content);
// Refuses the empty text, lengths that are not a multiple of 4, misplaced "=" and any
// character outside the standard alphabet; the unused bits of the last symbol are not checked.
[[nodiscard]] std::optional<base::Bytes> decode_store_ciphertext(std::string_view text);
// "sha256:" + 64 lowercase hex digits.
[[nodiscard]] std::string store_content_hash(std::span<const uint8_t> content);

// A complete record of `content` stamped now (time text of the clock's milliseconds).
[[nodiscard]] EncryptedStoreRecord make_store_record(std::string_view namespace_name, std::string_view key,
                                                     std::span<const uint8_t> content, uint64_t revision,
                                                     const base::Clock& clock = base::SystemClock::instance());

class LocalStore {
public:
    LocalStore(std::string label, NativeStateRoot root);
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] const NativeStateRoot& root() const { return root_; }

    // Raised and lowered (by atomic swap) only by the broker lock: a second check, apart
    // from the broker mutex, that one body at a time uses the store. Starts lowered.
    [[nodiscard]] std::atomic<bool>& in_use_marker() { return in_use_; }

    // The product-conversation subsystem's per-store cache. This store only creates it
    // empty (null) and empties it; its owner keeps its own type behind the pointer.
    [[nodiscard]] base::Guarded<std::shared_ptr<void>>& product_conversation_cache() { return cache_; }

private:
    friend struct LocalStoreAccess;

    std::string label_;
    NativeStateRoot root_;
    base::Guarded<std::shared_ptr<void>> cache_;
    base::Guarded<std::shared_ptr<NativeState>> handle_;
    std::mutex writer_;
    std::atomic<bool> in_use_{false};
};

// No I/O: the state is opened on first use. The store gets a root (and so a secret-store
// lock) of its own over the shared state folder.
[[nodiscard]] std::shared_ptr<LocalStore> new_local_store(std::string label, std::filesystem::path state_root,
                                                          std::shared_ptr<platform::RootSecretBackend> backend);

[[nodiscard]] base::Result<EncryptedStoreRecord, LocalStoreError> local_store_read(LocalStore& store,
                                                                                  std::string_view namespace_name,
                                                                                  std::string_view key);
// A record read for its content: the members of the stored record (its ciphertextBase64
// left empty) and the content, decoded once, its hash checked.
struct StoredContent {
    EncryptedStoreRecord record;
    base::Bytes content;
};

// local_store_read for a reader that wants the content rather than its base64 text: the
// same checks and errors, without a second decode.
[[nodiscard]] base::Result<StoredContent, LocalStoreError> local_store_read_content(LocalStore& store,
                                                                                   std::string_view namespace_name,
                                                                                   std::string_view key);
[[nodiscard]] base::Result<void, LocalStoreError> local_store_write(LocalStore& store,
                                                                    const EncryptedStoreRecord& record);
// Removing a key that holds no record succeeds and commits nothing.
[[nodiscard]] base::Result<void, LocalStoreError> local_store_remove(LocalStore& store,
                                                                     std::string_view namespace_name,
                                                                     std::string_view key);
// Keys sorted by their bytes, at most min(limit, 1024); truncated when more exist.
[[nodiscard]] base::Result<NamespaceKeyList, LocalStoreError> local_store_list_keys(LocalStore& store,
                                                                                   std::string_view namespace_name,
                                                                                   uint64_t limit);
// Drops the cached state and empties the product-conversation cache; the next operation
// opens the last committed snapshot. Cannot fail.
void reset_local_store_cache(LocalStore& store);
// <state root>/<native_state_id(label, "local-store-v1")>; no I/O.
[[nodiscard]] std::filesystem::path local_store_state_dir(const LocalStore& store);
// Destroys every folder directly under the state root (every native state, other owners'
// included) with its root secret. Returns the names (raw bytes) of the folders it removed,
// sorted by their bytes.
[[nodiscard]] base::Result<std::vector<std::string>, LocalStoreError> erase_native_states(LocalStore& store);

}  // namespace storage
