/*
 * Keeps a small text record in the state folder naming the secret store that holds its root
 * secrets, and checks the store chosen for a start against it. With a record, settling is a
 * comparison of names. Without one, the folder's snapshots supply state ids, and the two backends
 * are asked for those ids' secrets, the chosen one first. Where a secret turns up decides the name
 * that is recorded, so later calls need no search.
 */
#include "zorva/storage/secret_store_record.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/storage/installation_identity.hpp"
#include "zorva/storage/local_store.hpp"

namespace storage {
namespace {

using base::fail;

constexpr size_t kMaxRecordBytes = 64;

bool is_known_store(std::string_view name) {
    return name == platform::kSecretServiceStoreName || name == platform::kFileStoreName;
}

// The states of the folder that have a snapshot, the bootstrap state first: its root secret
// is the one every start looks up first.
std::vector<std::string> states_with_snapshots(const std::filesystem::path& state_dir) {
    // The error_code overloads turn a missing folder into an empty list instead of an exception.
    std::vector<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(state_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // lstat does not follow links, so a symlink in the snapshot's place does not count as a
        // state.
        struct stat st {};
        const std::filesystem::path snapshot = it->path() / snapshot_file_name;
        if (::lstat(snapshot.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ids.push_back(it->path().filename().string());
    }
    std::sort(ids.begin(), ids.end());
    const std::string bootstrap = base::native_state_id(kBootstrapStoreLabel, kLocalStorePurpose);
    // Moves the one id to the front and shifts those before it by one, so the rest stay sorted: a,
    // b, BOOT, c becomes BOOT, a, b, c.
    if (auto found = std::find(ids.begin(), ids.end(), bootstrap); found != ids.end()) std::rotate(ids.begin(), found, found + 1);
    return ids;
}

}  // namespace

// An absent record is a success holding an empty optional; an unreadable one or an unknown name is
// an error, so callers can tell "never recorded" from "cannot be trusted".
base::Result<std::optional<std::string>, NativeStateError> read_secret_store_record(
    const std::filesystem::path& state_dir) {
    auto text = base::read_file_bounded(state_dir / secret_store_record_name, kMaxRecordBytes, base::FollowLinks::No);
    if (!text) {
        if (text.error().kind == base::FileErrorKind::NotFound) return std::optional<std::string>();
        return fail(NativeStateError::StorageFailed);
    }
    std::string_view name(*text);
    // Drops the one newline the writer adds; a second one would make the name unknown.
    if (name.ends_with('\n')) name.remove_suffix(1);
    if (!is_known_store(name)) return fail(NativeStateError::StorageFailed);
    return std::optional<std::string>(std::string(name));
}

base::Result<void, NativeStateError> write_secret_store_record(const std::filesystem::path& state_dir,
                                                               std::string_view store) {
    // Refuses here any name that reading would reject later.
    if (!is_known_store(store)) return fail(NativeStateError::StorageFailed);
    if (!base::create_private_dirs(state_dir)) return fail(NativeStateError::StorageFailed);
    if (!base::write_file_atomic(state_dir / secret_store_record_name, fmt::format("{}\n", store), 0600))
        return fail(NativeStateError::StorageFailed);
    return {};
}

// Success lets the start go on with the chosen store. A refusal carries either the name of the
// store that holds the secrets or, with that name empty, a message.
base::Result<void, SecretStoreRefusal> settle_secret_store_record(const std::filesystem::path& state_dir,
                                                                  platform::RootSecretBackend& chosen,
                                                                  platform::RootSecretBackend& other) {
    const std::filesystem::path record = state_dir / secret_store_record_name;
    auto chosen_name = chosen.store_name();
    if (!chosen_name) return {};  // no store at all: every open fails and says so
    auto recorded = read_secret_store_record(state_dir);
    if (!recorded)
        return fail(SecretStoreRefusal{"", fmt::format("{} cannot be read or names no secret store", record.string())});
    if (*recorded) {
        if (**recorded == *chosen_name) return {};
        return fail(SecretStoreRefusal{**recorded, {}});
    }

    // No record: a folder made before there were records, or no state yet.
    const std::vector<std::string> ids = states_with_snapshots(state_dir);
    // No snapshot means no secret to look for, and no record is written.
    if (ids.empty()) return {};
    auto keep = [&](std::string_view store) -> base::Result<void, SecretStoreRefusal> {
        if (!write_secret_store_record(state_dir, store))
            return fail(SecretStoreRefusal{"", fmt::format("{} cannot be written", record.string())});
        return {};
    };
    for (const std::string& id : ids) {
        auto secret = chosen.read(id);
        if (!secret) return {};  // the open meets the same trouble and reports it
        // The first secret found settles it, so the chosen store wins even if the other holds
        // secrets too.
        if (*secret) return keep(*chosen_name);
    }
    auto other_name = other.store_name();
    if (!other_name) return {};
    for (const std::string& id : ids) {
        auto secret = other.read(id);
        // Not knowing where the secrets are is no reason to set the state aside.
        if (!secret)
            return fail(SecretStoreRefusal{
                "", fmt::format("its root secrets are not in the {} store, and the {} store could not be asked ({})",
                                *chosen_name, *other_name, secret.error().message)});
        if (*secret) {
            // Recorded before refusing, so the next call gets its answer from the record; if
            // writing fails, that refusal is returned instead.
            TRY(keep(*other_name));
            return fail(SecretStoreRefusal{std::string(*other_name), {}});
        }
    }
    return {};  // neither store has them: the state opens as it always did
}

}  // namespace storage
