#pragma once
// Where the 32-byte root secrets of the encrypted native states live.
//
// One interface, two homes:
//   - the Secret Service (the desktop keyring), reached through libsecret: the default;
//   - plain 0600 files under the data folder, chosen only with
//     VORLAN_ZORVA_SECRET_STORE=file, for headless machines and tests.
// There is no fallback between them: a keyring that cannot be reached is an error, so that
// a missing keyring never silently turns into secrets lying in files.
//
// A backend answers three questions about one account (the native state's identifier):
// what bytes are stored, store these bytes (replacing), forget them. "Nothing stored" is
// an answer, not an error; every other trouble (no bus, locked keyring, time-out, I/O) is
// an error, because treating it as "nothing stored" would make the caller mint a new
// secret and set real data aside.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

namespace platform {

struct SecretBackendError {
    std::string message;  // for diagnostics; never holds secret bytes
};

struct SecretStoreFailure {
    std::string message;
    bool unreachable = false;  // the store itself could not be reached (no session bus, ...)
};

class RootSecretBackend {
public:
    virtual ~RootSecretBackend() = default;

    // The stored bytes as they are (any length), or nullopt when nothing is stored.
    [[nodiscard]] virtual base::Result<std::optional<base::SecureBytes>, SecretBackendError> read(
        std::string_view account) = 0;
    // Creates or replaces the entry of `account`.
    [[nodiscard]] virtual base::Result<void, SecretBackendError> write(std::string_view account,
                                                                       std::span<const uint8_t> secret) = 0;
    // Removes the entry; an entry that does not exist is success.
    [[nodiscard]] virtual base::Result<void, SecretBackendError> erase(std::string_view account) = 0;
    // What went wrong the first time a call failed, for the line that tells the user why
    // the local state stayed closed; nothing when no call failed or the store keeps no note.
    [[nodiscard]] virtual std::optional<SecretStoreFailure> first_failure() const { return std::nullopt; }
    // The store's name as VORLAN_ZORVA_SECRET_STORE spells it ("secret-service", "file"), which
    // a state folder records as the home of its secrets; nothing for a backend that is no
    // such store (and so records nothing and is held to no record).
    [[nodiscard]] virtual std::optional<std::string_view> store_name() const { return std::nullopt; }
};

inline constexpr std::string_view kSecretServiceStoreName = "secret-service";
inline constexpr std::string_view kFileStoreName = "file";

// The Secret Service through libsecret. Entries carry the attributes "service" (the
// application identifier) and "user" (the account). Every operation runs under one
// deadline of `timeout`, except while the keyring shows its own prompt (a new keyring asks
// for its password, a locked one for the password that unlocks it): that is waited for up
// to `prompt_patience`, and said so on stderr. A prompt dismissed or not answered in time
// is a failure that says so; a keyring that stays locked is unavailable, never empty.
[[nodiscard]] std::shared_ptr<RootSecretBackend> make_secret_service_backend(
    std::string service, std::chrono::milliseconds timeout = std::chrono::seconds(10),
    std::chrono::milliseconds prompt_patience = std::chrono::minutes(5));

// One 0600 file per account in `folder` (created 0700 on first write), written atomically.
// The secrets are NOT encrypted there.
[[nodiscard]] std::shared_ptr<RootSecretBackend> make_file_secret_backend(std::filesystem::path folder);

// The folder of the file store under the application's data folder.
[[nodiscard]] std::filesystem::path file_secret_folder(const std::filesystem::path& data_dir);

enum class RootSecretStoreKind { SecretService, File, Invalid };

// Reads VORLAN_ZORVA_SECRET_STORE: unset, empty or "secret-service" is the Secret Service,
// "file" the file store, anything else Invalid.
[[nodiscard]] RootSecretStoreKind root_secret_store_kind_from_env();
[[nodiscard]] RootSecretStoreKind root_secret_store_kind(const char* env_value);

// The backend of `kind`. Invalid gives a backend whose every call fails, so a mistyped
// choice fails closed instead of picking a store the user did not ask for.
[[nodiscard]] std::shared_ptr<RootSecretBackend> make_root_secret_backend(RootSecretStoreKind kind,
                                                                          std::string service,
                                                                          const std::filesystem::path& data_dir);

// The one line the program prints on standard error at start when the choice needs saying
// (the file store keeps secrets unencrypted; an invalid value is refused); nullopt for the
// Secret Service.
[[nodiscard]] std::optional<std::string> root_secret_store_notice(RootSecretStoreKind kind,
                                                                  const std::filesystem::path& data_dir);
// Prints root_secret_store_notice (if any) as one line on standard error.
void announce_root_secret_store(RootSecretStoreKind kind, const std::filesystem::path& data_dir);

// The one line that names why the keyring kept the local state closed and what the user can
// do instead, or nothing when the backend saw no failure. It never falls back by itself.
[[nodiscard]] std::optional<std::string> root_secret_store_failure_notice(const RootSecretBackend& backend,
                                                                          const std::filesystem::path& data_dir);

// The one line that says why this start may not open the data folder's state: its root
// secrets are in `needed` (a store name; empty when that is not known, `cause` then says
// why), and this start was given `chosen`. It names both stores and what to do instead.
[[nodiscard]] std::string root_secret_store_refusal_notice(std::string_view needed, RootSecretStoreKind chosen,
                                                           std::string_view cause,
                                                           const std::filesystem::path& data_dir);

}  // namespace platform
