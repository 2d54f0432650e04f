// Choosing the home of the root secrets from VORLAN_ZORVA_SECRET_STORE, and the start-up
// line that says what was chosen when that matters to the user.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zorva/platform/root_secret/backend.hpp"

namespace platform {
namespace {

// One spelling serves the lookup and the messages, so the name a user is told to set is the name
// that is read.
constexpr const char* kEnvironmentVariable = "VORLAN_ZORVA_SECRET_STORE";

// Every call fails: the store the user asked for does not exist.
class RefusingBackend final : public RootSecretBackend {
public:
    base::Result<std::optional<base::SecureBytes>, SecretBackendError> read(std::string_view) override {
        return base::fail(refusal());
    }
    base::Result<void, SecretBackendError> write(std::string_view, std::span<const uint8_t>) override {
        return base::fail(refusal());
    }
    base::Result<void, SecretBackendError> erase(std::string_view) override { return base::fail(refusal()); }

private:
    // Names the variable and both accepted values, so whoever shows the error needs no other
    // context to say how to recover.
    static SecretBackendError refusal() {
        return {fmt::format("{} names no known secret store (expected \"secret-service\" or \"file\")",
                            kEnvironmentVariable)};
    }
};

}  // namespace

// The match is exact: "file" gives File, while "File" or "file " gives Invalid.
RootSecretStoreKind root_secret_store_kind(const char* env_value) {
    // Must come before the string_view is built, since building one from a null pointer is
    // undefined.
    if (env_value == nullptr) return RootSecretStoreKind::SecretService;
    std::string_view value(env_value);
    // A variable that is set but empty counts as unset.
    if (value.empty() || value == "secret-service") return RootSecretStoreKind::SecretService;
    if (value == "file") return RootSecretStoreKind::File;
    // A misspelt choice stays distinct from the default; otherwise "flie" would quietly send root
    // secrets to the keyring.
    return RootSecretStoreKind::Invalid;
}

RootSecretStoreKind root_secret_store_kind_from_env() {
    return root_secret_store_kind(std::getenv(kEnvironmentVariable));
}

std::shared_ptr<RootSecretBackend> make_root_secret_backend(RootSecretStoreKind kind, std::string service,
                                                            const std::filesystem::path& data_dir) {
    switch (kind) {
        case RootSecretStoreKind::SecretService: return make_secret_service_backend(std::move(service));
        case RootSecretStoreKind::File: return make_file_secret_backend(file_secret_folder(data_dir));
        // Leaves the switch for the refusing backend below, as a value outside the enumeration
        // would, so the caller gets an object whose calls fail and not a null pointer.
        case RootSecretStoreKind::Invalid: break;
    }
    return std::make_shared<RefusingBackend>();
}

std::optional<std::string> root_secret_store_notice(RootSecretStoreKind kind, const std::filesystem::path& data_dir) {
    switch (kind) {
        case RootSecretStoreKind::SecretService: return std::nullopt;
        case RootSecretStoreKind::File:
            // The path comes from the same helper that make_root_secret_backend uses, so the
            // folder named here is the one handed to the file backend.
            return fmt::format("vorlan-zorva: {}=file: root secrets are kept unencrypted in files under {}",
                               kEnvironmentVariable, file_secret_folder(data_dir).string());
        case RootSecretStoreKind::Invalid: break;
    }
    return fmt::format("vorlan-zorva: {} is neither \"secret-service\" nor \"file\"; encrypted local state stays closed",
                       kEnvironmentVariable);
}

void announce_root_secret_store(RootSecretStoreKind kind, const std::filesystem::path& data_dir) {
    // The line is passed as an argument to "%s", so a percent sign in a folder name is printed and
    // not read as a format.
    if (auto line = root_secret_store_notice(kind, data_dir)) std::fprintf(stderr, "%s\n", line->c_str());
}

std::optional<std::string> root_secret_store_failure_notice(const RootSecretBackend& backend,
                                                            const std::filesystem::path& data_dir) {
    auto failure = backend.first_failure();
    if (!failure) return std::nullopt;
    std::string cause = failure->message;
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, compare below 0x20
    // and be blanked.
    for (char& c : cause)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';  // one line, whatever the bus said
    return fmt::format("vorlan-zorva: the desktop keyring could not be {} ({}); {}=file keeps root secrets in 0600 "
                       "files under {} instead",
                       failure->unreachable ? "reached" : "used", cause, kEnvironmentVariable,
                       file_secret_folder(data_dir).string());
}

// Compares the store the state needs with the one chosen for this start. The two mismatches get
// advice on how to start instead; cause is used only in the last branch.
std::string root_secret_store_refusal_notice(std::string_view needed, RootSecretStoreKind chosen,
                                            std::string_view cause, const std::filesystem::path& data_dir) {
    std::string line;
    const bool with_file = chosen == RootSecretStoreKind::File;
    if (needed == kSecretServiceStoreName && with_file) {
        line = fmt::format(
            "vorlan-zorva: this state's root secrets are in the desktop keyring (Secret Service), but this start uses "
            "the file store ({}=file); start from the desktop session (a session bus with the keyring unlocked), or "
            "give {}=file a data folder of its own (XDG_DATA_HOME); nothing was changed in {}",
            kEnvironmentVariable, kEnvironmentVariable, data_dir.string());
    } else if (needed == kFileStoreName && !with_file) {
        line = fmt::format(
            "vorlan-zorva: this state's root secrets are in the file store ({}=file), but this start uses the desktop "
            "keyring (Secret Service); start with {}=file, or give the keyring a data folder of its own "
            "(XDG_DATA_HOME); nothing was changed in {}",
            kEnvironmentVariable, kEnvironmentVariable, data_dir.string());
    } else {
        // Reached when the needed store agrees with the choice, or when its name matches neither
        // constant, so only the caller's cause can explain the failure.
        line = fmt::format(
            "vorlan-zorva: this start ({}) cannot open the local state in {}: {}; nothing was changed",
            with_file ? "the file store, " + std::string(kEnvironmentVariable) + "=file" : "the desktop keyring",
            data_dir.string(), cause);
    }
    // Cleans the finished line and not just cause, because a folder name may also hold a line
    // feed.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

}  // namespace platform
