/*
 * Keeps lane records in the account namespace of the record store, each under a key hashed from
 * its account, device and session. Saving first reads the key to choose between raising the
 * revision of a stored record and admitting a new one, and for a new one it lists the present
 * records to apply the limit. Loading and listing compare the decoded identity with the one asked
 * for, because the key itself can't be turned back into its parts.
 */
#include "zorva/tirzo_lanes/lane_store.hpp"

#include <algorithm>
#include <limits>

#include "zorva/base/digest.hpp"
#include "zorva/base/rfc3339.hpp"

namespace tirzo_lanes {

using storage::LocalStoreError;
using local_execution::kAccountNamespace;

// Each part ends in a NUL so that its borders count in the hash: "ab" with "c" gives ab\0c\0,
// while "a" with "bc" gives a\0bc\0. This holds while the parts contain no NUL themselves.
// Changing the layout or the prefix would make stored records unreachable under their new keys.
std::string lane_record_key(std::string_view account_ref, std::string_view device_ref, std::string_view session_id) {
    std::string material;
    material.reserve(account_ref.size() + device_ref.size() + session_id.size() + 3);
    material.append(account_ref).push_back('\0');
    material.append(device_ref).push_back('\0');
    material.append(session_id).push_back('\0');
    return std::string(kLaneKeyPrefix) + base::digest_hex(base::sha256(material));
}

TirzoLaneRecordV1 new_lane_record(std::string account_ref, std::string device_ref, std::string session_id,
                                  std::string repository_handle_id, HostSessionPurpose purpose, std::string cwd,
                                  std::string provider, std::optional<std::string> receipt_lane_id,
                                  const base::Clock& clock) {
    TirzoLaneRecordV1 record;
    record.contract = std::string(kLaneRecordContract);
    record.accountRef = std::move(account_ref);
    record.deviceRef = std::move(device_ref);
    record.sessionId = std::move(session_id);
    record.repositoryHandleId = std::move(repository_handle_id);
    record.purpose = purpose;
    record.cwd = std::move(cwd);
    record.provider = std::move(provider);
    record.receiptLaneId = std::move(receipt_lane_id);
    // A clock before the epoch is raised to 0, so the formatter gets no negative time. ownWorktree
    // and settleIncomplete are not set here and keep the defaults of the struct.
    record.recordedAt = base::format_rfc3339_millis(std::max<int64_t>(clock.now_millis(), 0));
    return record;
}

StoreResult<std::vector<TirzoLaneRecordV1>> list_lane_records(StoreRecords& store, std::string_view account_ref,
                                                              std::string_view device_ref) {
    auto keys = TRY(store.list_keys(kAccountNamespace, storage::kMaxNamespaceKeys));
    std::vector<TirzoLaneRecordV1> records;
    for (const std::string& key : keys.keys) {
        // The namespace can hold keys of other kinds; the prefix picks out the lane records.
        if (!key.starts_with(kLaneKeyPrefix)) continue;
        auto stored = TRY(store.read(kAccountNamespace, key));
        auto record = decode_lane_record(stored);
        // One unreadable record fails the whole listing, even if it belongs to another account,
        // since its owner is known only after decoding.
        if (!record) return base::fail(LocalStoreError::RecordCorrupt);
        if (record->accountRef != account_ref || record->deviceRef != device_ref) continue;
        records.push_back(std::move(*record));
    }
    // The times are compared as text, which gives time order as long as they share the format
    // new_lane_record writes. Records of the same millisecond are ordered by session.
    std::stable_sort(records.begin(), records.end(), [](const TirzoLaneRecordV1& a, const TirzoLaneRecordV1& b) {
        if (a.recordedAt != b.recordedAt) return a.recordedAt < b.recordedAt;
        return a.sessionId < b.sessionId;
    });
    return records;
}

StoreResult<void> save_lane_record(StoreRecords& store, const TirzoLaneRecordV1& record) {
    std::string key = lane_record_key(record.accountRef, record.deviceRef, record.sessionId);
    uint64_t revision = 1;
    auto stored = store.read(kAccountNamespace, key);
    if (stored) {
        // Adding one to the highest revision would wrap to 0, so the save is refused instead.
        if (stored->revision == std::numeric_limits<uint64_t>::max()) return base::fail(LocalStoreError::InvalidRecord);
        revision = stored->revision + 1;
    } else if (stored.error() == LocalStoreError::RecordNotFound) {
        // The limit counts the records of this account and device and applies to new keys only.
        // With kMaxLaneRecords present another is refused, but a stored one can still be updated.
        auto existing = TRY(list_lane_records(store, record.accountRef, record.deviceRef));
        if (existing.size() >= kMaxLaneRecords) return base::fail(LocalStoreError::InvalidRecord);
    } else {
        return base::fail(stored.error());
    }
    std::string text;
    write_lane_record(record, text);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return store.write(storage::make_store_record(kAccountNamespace, key, bytes, revision, store.clock()));
}

StoreResult<std::optional<TirzoLaneRecordV1>> load_lane_record(StoreRecords& store, std::string_view account_ref,
                                                               std::string_view device_ref,
                                                               std::string_view session_id) {
    auto stored = store.read(kAccountNamespace, lane_record_key(account_ref, device_ref, session_id));
    if (!stored) {
        // A missing record is a normal answer, an empty optional; other store errors are passed
        // on.
        if (stored.error() == LocalStoreError::RecordNotFound) return std::optional<TirzoLaneRecordV1>();
        return base::fail(stored.error());
    }
    auto record = decode_lane_record(*stored);
    // A record whose identity differs from the one its key was made from counts as corrupt, not as
    // missing.
    if (!record || record->accountRef != account_ref || record->deviceRef != device_ref ||
        record->sessionId != session_id)
        return base::fail(LocalStoreError::RecordCorrupt);
    return std::optional<TirzoLaneRecordV1>(std::move(*record));
}

StoreResult<void> remove_lane_record(StoreRecords& store, const TirzoLaneRecordV1& record) {
    auto removed =
        store.remove(kAccountNamespace, lane_record_key(record.accountRef, record.deviceRef, record.sessionId));
    // A record that is already gone counts as removed, so a removal can be repeated.
    if (!removed && removed.error() != LocalStoreError::RecordNotFound) return base::fail(removed.error());
    return {};
}

}  // namespace tirzo_lanes
