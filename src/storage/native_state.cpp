/*
 * Manages states on disk: each is a folder under the root with one snapshot file, opened with a
 * root secret that the platform's secret store keeps under the folder's name. Opening creates what
 * is missing, except that a snapshot without its secret is an error. open_native_state adds one
 * recovery, which renames the snapshot and opens again. Puts and deletes work on the vault in
 * memory and reach the file through a commit. Calls to the secret backend go through one lock.
 */
#include "zorva/storage/native_state.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "snapshot_vault.hpp"
#include "zorva/storage/secret_store_record.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/random.hpp"

namespace storage {
namespace {

using base::fail;

// The entries of a state live under this client path. Changing it, or the envelope key below,
// would make existing snapshots count as unreadable.
constexpr std::string_view kClientPath = "vorlan-zorva-native-state-v1";
constexpr std::string_view kEnvelopeKey = "schema-envelope";
constexpr uint32_t kSchemaVersion = 1;

// Written into a new snapshot before its first commit and checked on each later open, ahead of any
// other entry.
struct StateEnvelope {
    uint32_t schema_version = 0;
    uint64_t committed_generation = 0;
};

// Unknown keys are tolerated so that a later writer may add fields; the two we need are
// required, in object or array form.
constexpr auto json_record(const StateEnvelope*) {
    namespace json = base::json;
    return json::record<StateEnvelope>("struct StateEnvelope",
                                       json::field("schema_version", &StateEnvelope::schema_version),
                                       json::field("committed_generation", &StateEnvelope::committed_generation))
        .with({.unknown_fields = json::UnknownFields::Ignore});
}

std::string write_schema_envelope(const StateEnvelope& envelope) { return base::json::to_json(envelope); }

base::Result<StateEnvelope, NativeStateError> read_schema_envelope(SnapshotVault& vault) {
    auto stored = vault.get(kClientPath, kEnvelopeKey);
    // A failed lookup and a missing envelope are treated alike, since the creation path commits no
    // snapshot without one.
    if (!stored || !*stored) return fail(NativeStateError::SnapshotUnreadable);
    auto envelope = base::json::parse_as<StateEnvelope>(base::as_text((*stored)->view()));
    if (!envelope) return fail(NativeStateError::SnapshotUnreadable);
    return *envelope;
}

enum class Presence { Absent, Present };

// Only a file that is not there is absent. Any other failure to look (permissions, I/O)
// must not be taken for absence: the opener would make a new state over real data.
base::Result<Presence, NativeStateError> snapshot_presence(const std::filesystem::path& file) {
    struct stat st {};
    // lstat does not follow links, so a link that leads nowhere still counts as present and no new
    // state is made in its place.
    if (::lstat(file.c_str(), &st) == 0) return Presence::Present;
    if (errno == ENOENT) return Presence::Absent;
    return fail(NativeStateError::StorageFailed);
}

// Every folder made for a state is 0700: state folders are nobody else's business.
base::Result<void, NativeStateError> create_private_dirs(const std::filesystem::path& dir) {
    if (!base::create_private_dirs(dir)) return fail(NativeStateError::StorageFailed);
    return {};
}

// A missing client means that the snapshot lacks its expected content; other vault errors count as
// storage trouble.
NativeStateError put_error(VaultError error) {
    return error == VaultError::ClientMissing ? NativeStateError::SnapshotUnreadable : NativeStateError::StorageFailed;
}

// A folder name under the root, never a path that leads elsewhere.
bool is_single_component(std::string_view id) {
    // Refuses "", ".", ".." and names such as "a/b". A zero byte is refused too, because the
    // system calls would end the path there and act on a different name.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Renames `from` to `to` unless `to` exists; false when it does.
base::Result<bool, NativeStateError> rename_unless_taken(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
    // The kernel tests and renames in one step, so a file that appears at the last moment is not
    // overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return fail(NativeStateError::StorageFailed);
    // A file system without RENAME_NOREPLACE: look first, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    // Only ENOENT shows that the name is free; another failure to look must not be read as
    // permission to rename.
    if (errno != ENOENT) return fail(NativeStateError::StorageFailed);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(NativeStateError::StorageFailed);
    return true;
}

}  // namespace

std::string_view native_state_error_name(NativeStateError error) {
    switch (error) {
        case NativeStateError::CredentialStoreUnavailable: return "CredentialStoreUnavailable";
        case NativeStateError::RootSecretMissing: return "RootSecretMissing";
        case NativeStateError::RootSecretInvalid: return "RootSecretInvalid";
        case NativeStateError::SnapshotUnreadable: return "SnapshotUnreadable";
        case NativeStateError::StorageFailed: return "StorageFailed";
        case NativeStateError::SchemaUnsupported: return "SchemaUnsupported";
    }
    // Reached only for a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new enumerator has no case.
    return "NativeStateError";
}

// ---- Root secret store ---------------------------------------------------------------------

namespace {

// No backend and a backend without a name both give an empty name, and opening a state then skips
// the check of the recorded store.
std::optional<std::string> name_of(const std::shared_ptr<platform::RootSecretBackend>& backend) {
    if (!backend) return std::nullopt;
    auto name = backend->store_name();
    if (!name) return std::nullopt;
    return std::string(*name);
}

}  // namespace

PlatformRootSecretStore::PlatformRootSecretStore(std::shared_ptr<platform::RootSecretBackend> backend)
    : backend_(backend), store_name_(name_of(backend)) {}

// One critical section per call. A backend that throws unwinds through the guard, which
// poisons the lock for good; the exception itself ends here as an unavailable store.
template <class F>
auto PlatformRootSecretStore::locked(F&& body) -> decltype(body(std::declval<platform::RootSecretBackend&>())) {
    try {
        auto guard = backend_.lock();
        // A poisoned lock and a null backend give the same error. `**guard` is the shared pointer
        // and `***guard` the backend itself; the guard lives until the body has returned.
        if (!guard || !**guard) return fail(NativeStateError::CredentialStoreUnavailable);
        return body(***guard);
    } catch (...) {
        return fail(NativeStateError::CredentialStoreUnavailable);
    }
}

base::Result<std::optional<base::SecureBytes>, NativeStateError> PlatformRootSecretStore::get_root_secret(
    std::string_view id) {
    return locked([&](platform::RootSecretBackend& backend)
                      -> base::Result<std::optional<base::SecureBytes>, NativeStateError> {
        // An empty optional says that the store answered and has no such secret, while an error
        // says that it did not answer. Opening a state relies on this: it makes a new secret only
        // in the first case.
        auto secret = backend.read(id);
        if (!secret) return fail(NativeStateError::CredentialStoreUnavailable);
        return std::move(*secret);
    });
}

base::Result<void, NativeStateError> PlatformRootSecretStore::set_root_secret(std::string_view id,
                                                                              std::span<const uint8_t> secret) {
    return locked([&](platform::RootSecretBackend& backend) -> base::Result<void, NativeStateError> {
        if (!backend.write(id, secret)) return fail(NativeStateError::CredentialStoreUnavailable);
        return {};
    });
}

base::Result<void, NativeStateError> PlatformRootSecretStore::delete_root_secret(std::string_view id) {
    return locked([&](platform::RootSecretBackend& backend) -> base::Result<void, NativeStateError> {
        if (!backend.erase(id)) return fail(NativeStateError::CredentialStoreUnavailable);
        return {};
    });
}

NativeStateRoot native_state_root(std::filesystem::path dir, std::shared_ptr<platform::RootSecretBackend> backend) {
    // Copies of the returned root share this one store object, and with it the lock around the
    // backend.
    return NativeStateRoot{std::move(dir), std::make_shared<PlatformRootSecretStore>(std::move(backend))};
}

// ---- Native state ----------------------------------------------------------------------

NativeState::NativeState(std::unique_ptr<SnapshotVault> vault, uint64_t committed_generation)
    : vault_(std::move(vault)), committed_generation_(committed_generation) {}

// Defined here because deleting the vault needs the complete SnapshotVault type, which this file
// includes.
NativeState::~NativeState() = default;

const std::filesystem::path& NativeState::snapshot_path() const { return vault_->file(); }

base::Result<std::shared_ptr<NativeState>, NativeStateError> open_native_state_once(const NativeStateRoot& root,
                                                                                   std::string_view label,
                                                                                   std::string_view purpose) {
    // One id names both the folder and its root secret, so the two can be found and destroyed
    // together.
    const std::string id = base::native_state_id(label, purpose);
    const std::filesystem::path dir = root.dir / id;
    const std::filesystem::path file = dir / snapshot_file_name;

    // Copies of the whole snapshot that interrupted commits left behind.
    base::remove_stale_temporaries(file);
    // Looked up before anything is created: the answer decides below whether a new secret may be
    // made and what a vault failure means.
    const Presence presence = TRY(snapshot_presence(file));
    // The folder's secrets live in the store it records; with another store there is
    // nothing to read and nothing may be made.
    const std::optional<std::string>& store = root.secrets->store_name();
    std::optional<std::string> recorded;
    if (store) {
        recorded = TRY(read_secret_store_record(root.dir));
        // A folder with no recorded store passes. A recorded name that differs stops here, before
        // the wrong store is asked and its "no secret" is taken for a first start.
        if (recorded && *recorded != *store) return fail(NativeStateError::CredentialStoreUnavailable);
    }
    std::optional<base::SecureBytes> secret = TRY(root.secrets->get_root_secret(id));
    if (!secret) {
        // A fresh secret could not open what the lost one sealed, so none is made while a snapshot
        // exists.
        if (presence == Presence::Present) return fail(NativeStateError::RootSecretMissing);
        base::SecureBytes fresh = base::SecureBytes::zeroed(kVaultKeySize);
        if (!base::random_bytes(fresh.mutable_view())) return fail(NativeStateError::StorageFailed);
        // The secret is stored before the snapshot is written. A stop in between leaves a secret
        // without a snapshot, which the next open simply uses; the other order could leave a
        // snapshot that nobody can open.
        TRY(root.secrets->set_root_secret(id, fresh.view()));
        // The folder is bound to its store only once a secret is in it: a store that took
        // none (a dismissed keyring prompt) leaves the folder free for either store.
        if (store && !recorded) TRY(write_secret_store_record(root.dir, *store));
        secret = std::move(fresh);
    }
    if (secret->size() != kVaultKeySize) return fail(NativeStateError::RootSecretInvalid);
    // Comes after the checks on the secret, so an open refused by them does not create the state's
    // folder.
    TRY(create_private_dirs(dir));

    auto vault = SnapshotVault::create(file, secret->view());
    secret.reset();  // wiped; the vault holds its own guarded copy
    // With a snapshot in place a vault failure is blamed on the snapshot; with none there is
    // nothing to be unreadable, so it is a storage failure.
    const NativeStateError unreadable =
        presence == Presence::Present ? NativeStateError::SnapshotUnreadable : NativeStateError::StorageFailed;
    if (!vault) return fail(unreadable);

    if (presence == Presence::Absent) {
        (*vault)->create_client(kClientPath);
        // A new state is committed with its envelope before it is handed out, so later opens find
        // a snapshot that passes the checks below.
        std::string envelope = write_schema_envelope({kSchemaVersion, 0});
        if (!(*vault)->insert(kClientPath, kEnvelopeKey, base::as_bytes(envelope)) || !(*vault)->commit())
            return fail(NativeStateError::StorageFailed);
        return std::make_shared<NativeState>(std::move(*vault), 0);
    }

    // Only a snapshot that was read and failed its checks is unreadable; one that could not
    // be read at all (permissions, I/O) is a storage failure and must never be set aside.
    if (auto loaded = (*vault)->load(); !loaded)
        return fail(loaded.error() == VaultError::Io ? NativeStateError::StorageFailed : NativeStateError::SnapshotUnreadable);
    if (!(*vault)->load_client(kClientPath)) return fail(NativeStateError::SnapshotUnreadable);
    StateEnvelope envelope = TRY(read_schema_envelope(**vault));
    // Kept apart from SnapshotUnreadable, so that open_native_state reports a snapshot of another
    // schema version and does not move it aside.
    if (envelope.schema_version != kSchemaVersion) return fail(NativeStateError::SchemaUnsupported);
    return std::make_shared<NativeState>(std::move(*vault), envelope.committed_generation);
}

base::Result<OpenedNativeState, NativeStateError> open_native_state(const NativeStateRoot& root,
                                                                    std::string_view label,
                                                                    std::string_view purpose) {
    auto first = open_native_state_once(root, label, purpose);
    if (first) return OpenedNativeState{std::move(*first), false};
    // Only these two errors are met by setting the snapshot aside. With it gone, the second open
    // may make a missing secret, or reuse the existing one for a new snapshot.
    if (first.error() != NativeStateError::RootSecretMissing && first.error() != NativeStateError::SnapshotUnreadable)
        return fail(first.error());
    if (!quarantine_native_state(root, label, purpose)) return fail(NativeStateError::StorageFailed);
    auto second = TRY(open_native_state_once(root, label, purpose));
    return OpenedNativeState{std::move(second), true};
}

base::Result<std::filesystem::path, NativeStateError> quarantine_native_state(const NativeStateRoot& root,
                                                                              std::string_view label,
                                                                              std::string_view purpose) {
    const std::filesystem::path dir = root.dir / base::native_state_id(label, purpose);
    const std::filesystem::path file = dir / snapshot_file_name;
    // At second 1700000000 the first candidate ends in ".unreadable-1700000000". If that name is
    // taken, "-1" is added, then "-2", so earlier quarantined snapshots are kept.
    const std::string stem = fmt::format("{}.unreadable-{}", snapshot_file_name, root.clock->now_seconds());
    for (uint64_t n = 0;; ++n) {
        std::filesystem::path candidate = dir / (n == 0 ? stem : fmt::format("{}-{}", stem, n));
        // A taken name leads to the next number. Any other failure, including a snapshot that is
        // not there, leaves the loop through TRY.
        if (TRY(rename_unless_taken(file, candidate))) return candidate;
    }
}

base::Result<void, NativeStateError> restore_quarantined_snapshot(const NativeStateRoot& root,
                                                                  std::string_view label, std::string_view purpose,
                                                                  const std::filesystem::path& quarantined) {
    const std::filesystem::path file = root.dir / base::native_state_id(label, purpose) / snapshot_file_name;
    // False means that a snapshot already has the name. It is kept, the quarantined one stays
    // where it is, and the caller gets StorageFailed.
    if (!TRY(rename_unless_taken(quarantined, file))) return fail(NativeStateError::StorageFailed);
    return {};
}

base::Result<void, NativeStateError> discard_invalid_root_secret(const NativeStateRoot& root,
                                                                 std::string_view label, std::string_view purpose) {
    const std::string id = base::native_state_id(label, purpose);
    if (TRY(snapshot_presence(root.dir / id / snapshot_file_name)) == Presence::Present)
        return fail(NativeStateError::StorageFailed);  // the secret may still seal it
    std::optional<base::SecureBytes> secret = TRY(root.secrets->get_root_secret(id));
    // A missing secret or one of the right size needs no action. One of another size would make
    // each open fail with RootSecretInvalid; once it is deleted, the next open makes a new one.
    if (!secret || secret->size() == kVaultKeySize) return {};
    secret.reset();
    return root.secrets->delete_root_secret(id);
}

base::Result<void, NativeStateError> native_state_put(NativeState& state, std::string_view key,
                                                      std::span<const uint8_t> value) {
    auto inserted = state.vault().insert(kClientPath, key, value);
    if (!inserted) return fail(put_error(inserted.error()));
    return {};
}

base::Result<std::optional<base::SecureBytes>, NativeStateError> native_state_get(NativeState& state,
                                                                                  std::string_view key) {
    // Each vault failure on reading is reported as an unreadable snapshot, whereas a failed change
    // is sorted by put_error.
    auto value = state.vault().get(kClientPath, key);
    if (!value) return fail(NativeStateError::SnapshotUnreadable);
    return std::move(*value);
}

base::Result<bool, NativeStateError> native_state_visit(NativeState& state, std::string_view key,
                                                       const std::function<void(std::span<const uint8_t>)>& read) {
    // False when the key is absent. The callback sees the value in place, so it must not keep the
    // span after it returns.
    auto visited = state.vault().visit(kClientPath, key, read);
    if (!visited) return fail(NativeStateError::SnapshotUnreadable);
    return *visited;
}

base::Result<std::optional<base::SecureBytes>, NativeStateError> native_state_delete(NativeState& state,
                                                                                     std::string_view key) {
    // Hands back the removed value, or an empty optional when there was none; the local store uses
    // the latter to skip a needless commit.
    auto removed = state.vault().remove(kClientPath, key);
    if (!removed) return fail(put_error(removed.error()));
    return std::move(*removed);
}

base::Result<void, NativeStateError> native_state_commit(NativeState& state) {
    if (!state.vault().commit()) return fail(NativeStateError::StorageFailed);
    return {};
}

base::Result<bool, NativeStateError> destroy_native_state_reporting(const NativeStateRoot& root, std::string_view id) {
    // The id becomes part of a path that is deleted with everything below it, so it must be a
    // plain folder name.
    if (!is_single_component(id)) return fail(NativeStateError::StorageFailed);
    const std::filesystem::path dir = root.dir / std::string(id);
    bool removed = false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        std::error_code ec;
        // If the id names a link, remove_all deletes the link and not its target. On failure the
        // secret is kept, as part of the folder may remain.
        std::filesystem::remove_all(dir, ec);
        if (ec) return fail(NativeStateError::StorageFailed);
        removed = true;
    } else if (errno != ENOENT) {
        return fail(NativeStateError::StorageFailed);
    }
    // Runs even when the folder was already gone, so calling again after a failure at this step
    // finishes the job. That second call returns false, because it removed no folder.
    TRY(root.secrets->delete_root_secret(id));
    return removed;
}

base::Result<void, NativeStateError> destroy_native_state(const NativeStateRoot& root, std::string_view id) {
    TRY(destroy_native_state_reporting(root, id));
    return {};
}

}  // namespace storage
