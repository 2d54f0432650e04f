#pragma once
// Custody of the notification metadata document: one record of namespace "account" per
// account and device, validated on every read and write, each replacement guarded by an
// optimistic revision and by one-way rules that keep a notification's progress from going
// back. The callers hold the broker lock; nothing here locks.
//
//   auto stored = TRY(notifications::load_notification_metadata(store, account, device));  // nullopt: none
//   bool written = TRY(notifications::save_notification_metadata(store, account, device, request, now_text));
//   TRY(notifications::erase_notification_metadata(store, account, device));
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/notifications/metadata.hpp"
#include "zorva/storage/local_store.hpp"

namespace notifications {

inline constexpr std::string_view kMetadataContractVersion = "zorva-notification-metadata.v1";
inline constexpr std::string_view kMetadataNamespace = "account";
inline constexpr std::string_view kMetadataKeyPrefix = "notification-metadata:";
inline constexpr uint64_t kMaxMetadataRevision = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr size_t kMaxMetadataRecords = 256;
inline constexpr size_t kMaxMetadataSeen = 4'096;
inline constexpr uint32_t kMaxMetadataOverflow = 2'147'483'647;
inline constexpr size_t kMaxMetadataBytes = 1'048'576;

using storage::LocalStoreError;

// 1 to 256 bytes of UTF-8 without control characters or Unicode white space.
[[nodiscard]] bool is_compact_text(std::string_view text);
// Exactly "sha256:" and 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_notification_id(std::string_view text);

// "notification-metadata:" + hex SHA-256 of ["account","device"]; InvalidRecord for a
// reference that is not a compact text.
[[nodiscard]] base::Result<std::string, LocalStoreError> notification_metadata_key(std::string_view account_ref,
                                                                                  std::string_view device_ref);
// "sha256:" + hex SHA-256 of the nine-element array of the pair, scope, category and source.
[[nodiscard]] std::string notification_record_id(std::string_view account_ref, std::string_view device_ref,
                                                 const Record& record);

[[nodiscard]] base::Result<void, LocalStoreError> validate_notification_metadata(const Metadata& metadata);
// Whether the written text is within the stored bound (exactly kMaxMetadataBytes passes).
[[nodiscard]] inline bool metadata_text_fits(std::string_view text) { return text.size() <= kMaxMetadataBytes; }

// The one-way tests of save: each is true when the new document breaks its rule.
[[nodiscard]] bool resolved_regressed(const Metadata& stored, const Metadata& next);
[[nodiscard]] bool delivery_regressed(const Metadata& stored, const Metadata& next);
[[nodiscard]] bool seen_record_revived(const Metadata& stored, const Metadata& next);

struct SaveRequest {
    Metadata metadata;
    uint64_t expectedRevision = 0;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, SaveRequest& out);

[[nodiscard]] base::Result<std::optional<Metadata>, LocalStoreError> load_notification_metadata(
    storage::LocalStore& store, std::string_view account_ref, std::string_view device_ref);
// True when written; false (nothing written) when the revision rule refuses it.
[[nodiscard]] base::Result<bool, LocalStoreError> save_notification_metadata(storage::LocalStore& store,
                                                                             std::string_view account_ref,
                                                                             std::string_view device_ref,
                                                                             const SaveRequest& request,
                                                                             std::string_view updated_at);
// Removing a pair that holds nothing succeeds.
[[nodiscard]] base::Result<void, LocalStoreError> erase_notification_metadata(storage::LocalStore& store,
                                                                             std::string_view account_ref,
                                                                             std::string_view device_ref);

}  // namespace notifications
