/*
 * Yields the identifier kept in one record of the local store, making a random one when the store
 * has no such record. The entry point tries this once. If that fails because the key is
 * unavailable or the snapshot is corrupt, it drops the cached state, moves the snapshot aside,
 * discards a root secret of the wrong size and tries again. The flag in the result is true when
 * the identifier came from the second try.
 */
#include "zorva/storage/installation_identity.hpp"

#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/random.hpp"

namespace storage {
namespace {

using base::fail;

constexpr std::string_view kNamespace = "device";
constexpr std::string_view kKey = "installation-identity";

struct InstallationIdentityRecord {
    std::string installationId;
};

constexpr auto json_record(const InstallationIdentityRecord*) {
    return base::json::record<InstallationIdentityRecord>(
        "struct InstallationIdentityRecord",
        base::json::field("installationId", &InstallationIdentityRecord::installationId));
}

base::Result<std::string, LocalStoreError> create_installation_identity(LocalStore& store, const base::Clock& clock) {
    auto id = base::random_hex_id("");
    if (!id) return fail(LocalStoreError::Unavailable);
    const std::string content = base::json::to_json(InstallationIdentityRecord{*id});
    // Revision 0 succeeds only while no record is stored. If another caller wrote one after our
    // read, 0 >= 0 makes this a RevisionConflict instead of replacing that identifier.
    TRY(local_store_write(store, make_store_record(kNamespace, kKey, base::as_bytes(content), 0, clock)));
    return std::move(*id);
}

base::Result<std::string, LocalStoreError> load_or_create_installation_identity(LocalStore& store,
                                                                                const base::Clock& clock) {
    auto record = local_store_read(store, kNamespace, kKey);
    if (!record) {
        // Absence alone leads to creation. A corrupt or unreachable record is reported, so an
        // existing identifier is not replaced.
        if (record.error() == LocalStoreError::RecordNotFound) return create_installation_identity(store, clock);
        return fail(record.error());
    }
    auto content = decode_store_ciphertext(record->ciphertextBase64);
    if (!content) return fail(LocalStoreError::RecordCorrupt);
    auto identity = base::json::parse_as<InstallationIdentityRecord>(base::as_text(*content));
    if (!identity || identity->installationId.empty()) return fail(LocalStoreError::RecordCorrupt);
    return std::move(identity->installationId);
}

}  // namespace

base::Result<InstallationIdentity, LocalStoreError> ensure_installation_identity(LocalStore& store,
                                                                                const base::Clock& clock) {
    auto first = load_or_create_installation_identity(store, clock);
    if (first) return InstallationIdentity{std::move(*first), false};
    if (first.error() != LocalStoreError::KeyUnavailable && first.error() != LocalStoreError::SnapshotCorrupt)
        return fail(first.error());
    // A handle can be cached even though the read failed; the retry must open the state anew.
    reset_local_store_cache(store);
    auto aside = quarantine_native_state(store.root(), store.label(), kLocalStorePurpose);
    if (!aside) return fail(LocalStoreError::Unavailable);
    // Recovery happens once or not at all: a start-up that fails after setting the snapshot
    // aside puts it back, so that it is never both moved and still failing.
    auto second = [&]() -> base::Result<std::string, LocalStoreError> {
        // This has to follow the quarantine, because it refuses to act while a snapshot is in
        // place.
        if (!discard_invalid_root_secret(store.root(), store.label(), kLocalStorePurpose))
            return fail(LocalStoreError::Unavailable);
        return load_or_create_installation_identity(store, clock);
    }();
    if (!second) {
        // The second try may have cached a new state, which must not outlive the file change
        // below.
        reset_local_store_cache(store);
        (void)restore_quarantined_snapshot(store.root(), store.label(), kLocalStorePurpose, *aside);
        return fail(second.error());
    }
    return InstallationIdentity{std::move(*second), true};
}

}  // namespace storage
