// The record store's stored shapes: records, manifests, their codec and checks.
#include <algorithm>

#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/rfc3339.hpp"
#include "zorva/storage/local_store.hpp"

namespace storage {

constexpr auto json_record(const EncryptedStoreRecord*) {
    using R = EncryptedStoreRecord;
    namespace json = base::json;
    return json::record<R>("struct EncryptedStoreRecord", json::field("contractVersion", &R::contractVersion),
                           json::field("namespace", &R::namespace_), json::field("key", &R::key),
                           json::field("ciphertextBase64", &R::ciphertextBase64),
                           json::field("contentHash", &R::contentHash), json::field("updatedAt", &R::updatedAt),
                           json::field("revision", &R::revision));
}

constexpr auto json_record(const NamespaceManifest*) {
    return base::json::record<NamespaceManifest>("struct NamespaceManifest",
                                                 base::json::field("keys", &NamespaceManifest::keys));
}

base::Result<EncryptedStoreRecord, std::string> parse_store_record(std::string_view json) {
    return base::json::parse_as<EncryptedStoreRecord>(json);
}

std::string write_store_record(const EncryptedStoreRecord& record) { return base::json::to_json(record); }

base::Result<NamespaceManifest, std::string> parse_namespace_manifest(std::string_view json) {
    return base::json::parse_as<NamespaceManifest>(json);
}

std::string write_namespace_manifest_json(const NamespaceManifest& manifest) { return base::json::to_json(manifest); }

std::string encode_store_ciphertext(std::span<const uint8_t> content) { return base::base64_encode_padded(content); }

std::optional<base::Bytes> decode_store_ciphertext(std::string_view text) {
    return base::base64_decode_padded_lenient_bits(text);
}

std::string store_content_hash(std::span<const uint8_t> content) { return base::digest_text(base::sha256(content)); }

EncryptedStoreRecord make_store_record(std::string_view namespace_name, std::string_view key,
                                       std::span<const uint8_t> content, uint64_t revision, const base::Clock& clock) {
    return EncryptedStoreRecord{
        .contractVersion = std::string(kStoreContractVersion),
        .namespace_ = std::string(namespace_name),
        .key = std::string(key),
        .ciphertextBase64 = encode_store_ciphertext(content),
        .contentHash = store_content_hash(content),
        .updatedAt = base::format_rfc3339_millis(std::max<int64_t>(0, clock.now_millis())),
        .revision = revision,
    };
}

bool is_store_namespace(std::string_view name) {
    return name == "device" || name == "grants" || name == "account" || name == "sessions" || name == "workspace";
}

std::string_view custody_error_code(LocalStoreError error) {
    switch (error) {
        case LocalStoreError::Unavailable: return "fail_closed:encrypted_local_store_unavailable";
        case LocalStoreError::KeyUnavailable: return "custody_key_unavailable";
        case LocalStoreError::SnapshotCorrupt: return "custody_snapshot_corrupt";
        case LocalStoreError::RecordNotFound: return "custody_record_not_found";
        case LocalStoreError::RecordCorrupt: return "custody_record_corrupt";
        case LocalStoreError::InvalidRecord: return "custody_invalid_record";
        case LocalStoreError::RevisionConflict: return "custody_revision_conflict";
        case LocalStoreError::NamespaceUnknown: return "custody_namespace_unknown";
    }
    return "fail_closed:encrypted_local_store_unavailable";
}

LocalStoreError translate_native_state_error(NativeStateError error) {
    switch (error) {
        case NativeStateError::RootSecretMissing:
        case NativeStateError::RootSecretInvalid: return LocalStoreError::KeyUnavailable;
        case NativeStateError::SnapshotUnreadable: return LocalStoreError::SnapshotCorrupt;
        case NativeStateError::CredentialStoreUnavailable:
        case NativeStateError::StorageFailed:
        case NativeStateError::SchemaUnsupported: return LocalStoreError::Unavailable;
    }
    return LocalStoreError::Unavailable;
}

}  // namespace storage
