/*
 * Reads and writes defect resolution records in the broker's record store, and finds the account,
 * device and checkout that a repository handle stands for. A record's key comes from its
 * resolution id, and that id is itself derived from owner, handle, project and group, so a lookup
 * computes the key instead of searching. Records are validated both when written and when read.
 * The functions that return StoreResult or LocalStoreError report store errors as they are; the
 * ones meant for commands turn them into reply identifiers and hide records of other owners.
 */
#include "zorva/defect_resolution/store.hpp"

#include <limits>

#include "zorva/base/rfc3339.hpp"
#include "zorva/base/validators.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/defect_resolution/worktree.hpp"
#include "zorva/repositories/repository.hpp"

namespace zorva::defect_resolution {

using storage::LocalStoreError;

namespace {

bool is_resolution_id(std::string_view id) { return base::is_prefixed_hex_id(id, kResolutionIdPrefix); }

// Both references must match: the same account on another device is a different owner.
bool same_owner(const DefectResolutionRecordV1& r, std::string_view account, std::string_view device) {
    return r.accountRef == account && r.deviceRef == device;
}

}  // namespace

std::string defect_resolution_key(std::string_view resolution_id) {
    return std::string(kStoreKeyPrefix) + std::string(resolution_id);
}

// Writes content under key, replacing what is there. A new key starts at revision 0 and an
// existing one gets its stored revision plus one, so a record at revision 4 is written back as 5.
// The revision comes from a read made just before the write, so no other writer of the key may
// come between the two.
StoreResult write_workspace_record(RecordStore& store, std::string_view key, std::string_view content,
                                   std::string_view updated_at) {
    std::uint64_t revision = 0;
    auto stored = store.read(kStoreNamespace, key);
    if (stored) {
        // One more would wrap round to 0 and make the newest record look like a first one.
        if (stored->revision == std::numeric_limits<std::uint64_t>::max())
            return base::fail(LocalStoreError::InvalidRecord);
        revision = stored->revision + 1;
    } else if (stored.error() != LocalStoreError::RecordNotFound) {
        // Any failure other than a missing record stops the write, so a record that cannot be read
        // is not overwritten.
        return base::fail(stored.error());
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    storage::EncryptedStoreRecord out{
        .contractVersion = std::string(storage::kStoreContractVersion),
        .namespace_ = std::string(kStoreNamespace),
        .key = std::string(key),
        .ciphertextBase64 = storage::encode_store_ciphertext(bytes),
        .contentHash = storage::store_content_hash(bytes),
        .updatedAt = std::string(updated_at),
        .revision = revision,
    };
    return store.write(out);
}

StoreResult save_defect_resolution(RecordStore& store, const DefectResolutionRecordV1& record) {
    // A record that load_defect_resolution would reject is refused here, before it can replace a
    // good one.
    TRY(validate_defect_resolution_record(record));
    return write_workspace_record(store, defect_resolution_key(record.resolutionId),
                                  defect_resolution_record_json(record), record.updatedAt);
}

base::Result<std::optional<DefectResolutionRecordV1>, LocalStoreError> load_defect_resolution(
    RecordStore& store, std::string_view resolution_id) {
    // The id becomes part of the key, so its form is checked before the store is asked.
    if (!is_resolution_id(resolution_id)) return base::fail(LocalStoreError::InvalidRecord);
    auto stored = store.read(kStoreNamespace, defect_resolution_key(resolution_id));
    if (!stored) {
        // Missing is an empty optional; callers decide whether that is an error.
        if (stored.error() == LocalStoreError::RecordNotFound) return std::optional<DefectResolutionRecordV1>();
        return base::fail(stored.error());
    }
    auto bytes = storage::decode_store_ciphertext(stored->ciphertextBase64);
    if (!bytes) return base::fail(LocalStoreError::RecordCorrupt);
    auto record = read_defect_resolution_record(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record) return base::fail(LocalStoreError::RecordCorrupt);
    TRY(validate_defect_resolution_record(*record));
    // The id inside must be the one asked for, so a record that sits under another resolution's
    // key is not taken for that resolution.
    if (record->resolutionId != resolution_id) return base::fail(LocalStoreError::RecordCorrupt);
    return std::optional<DefectResolutionRecordV1>(std::move(*record));
}

base::Result<DefectResolutionRecordV1, std::string> load_defect_resolution_in_scope(RecordStore& store,
                                                                                    std::string_view resolution_id,
                                                                                    std::string_view account_ref,
                                                                                    std::string_view device_ref) {
    auto loaded = load_defect_resolution(store, resolution_id);
    if (!loaded) return base::fail(std::string(kResolutionUnavailable));
    // A record of another account or device gets the same answer as a missing one, so the caller
    // does not learn that it exists.
    if (!*loaded || !same_owner(**loaded, account_ref, device_ref)) return base::fail(std::string(kResolutionNotFound));
    return std::move(**loaded);
}

base::Result<std::optional<ResolutionSummary>, std::string> find_defect_resolution(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, std::string_view group_id) {
    // The same five values give the id under which preparation saved the record.
    const std::string id = defect_resolution_id(account_ref, device_ref, repository_handle_id, project_ref, group_id);
    auto loaded = load_defect_resolution(store, id);
    if (!loaded) return base::fail(std::string(kResolutionUnavailable));
    if (!*loaded || !same_owner(**loaded, account_ref, device_ref)) return std::optional<ResolutionSummary>();
    const DefectResolutionRecordV1& record = **loaded;
    // A record whose worktree is gone or on another branch is reported as nothing found, which
    // matches preparation, where such a record is not reused either.
    if (!resolution_worktree_on_branch(record)) return std::optional<ResolutionSummary>();
    return std::optional<ResolutionSummary>(prepared_resolution(record));
}

// Returns records in the order of group_ids but skips groups that have none, so positions need not
// line up with the request. Unlike find_defect_resolution it does not look at the worktree;
// apply_status does that afterwards. One failed read fails the whole list.
base::Result<std::vector<DefectResolutionRecordV1>, std::string> list_defect_resolutions(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, const std::vector<std::string>& group_ids) {
    std::vector<DefectResolutionRecordV1> records;
    for (const std::string& group : group_ids) {
        auto loaded = load_defect_resolution(
            store, defect_resolution_id(account_ref, device_ref, repository_handle_id, project_ref, group));
        if (!loaded) return base::fail(std::string(kResolutionUnavailable));
        if (*loaded && same_owner(**loaded, account_ref, device_ref)) records.push_back(std::move(**loaded));
    }
    return records;
}

StoreResult remove_defect_resolution(RecordStore& store, std::string_view resolution_id) {
    if (!is_resolution_id(resolution_id)) return base::fail(LocalStoreError::InvalidRecord);
    auto removed = store.remove(kStoreNamespace, defect_resolution_key(resolution_id));
    // Already gone counts as removed, so a repeated call succeeds.
    if (!removed && removed.error() == LocalStoreError::RecordNotFound) return {};
    return removed;
}

base::Result<ResolutionScope, std::string> defect_resolution_scope(broker::BrokerRuntimeState& state,
                                                                  std::string_view repository_handle_id) {
    if (!state.repositorySetupContext) return base::fail(std::string(kContextUnavailable));
    // Works on a copy, whose account and device then go into the result, so the scope does not
    // point back into the broker's state.
    broker::RepositorySetupContext context = *state.repositorySetupContext;
    storage::LocalStore* store = broker::record_store(state);
    if (!store) return base::fail(std::string(kCheckoutUnavailable));
    // The mapping is looked up for this context's account and device, so a handle resolves to a
    // checkout only for its owner. Every lookup failure becomes the same identifier.
    auto checkout = repositories::load_repository_mapping(*store, context, repository_handle_id);
    if (!checkout) return base::fail(std::string(kCheckoutUnavailable));
    return ResolutionScope{context.accountRef, context.deviceRef, std::move(*checkout)};
}

std::string now_rfc3339_millis(const base::Clock& clock) { return base::format_rfc3339_millis(clock.now_millis()); }

}  // namespace zorva::defect_resolution
