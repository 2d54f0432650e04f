// The opt-in file store of root secrets: one file per account, mode 0600, in a 0700
// folder, each replaced atomically so a crash never leaves half a secret behind.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "zorva/base/codec.hpp"
#include "zorva/base/files.hpp"
#include "zorva/platform/root_secret/backend.hpp"

namespace platform {
namespace {

// Secrets are 32 bytes; anything much larger is not one of ours and is not read whole.
constexpr size_t kMaxSecretFile = 4096;

// An account names a file directly, so it must be one plain file name. Accounts that are
// not (they never come from native_state_id, only from odd folder names under the state
// root) cannot have an entry here.
bool is_plain_file_name(std::string_view account) {
    if (account.empty() || account.size() > 255 || account == "." || account == "..") return false;
    return account.find('/') == std::string_view::npos && account.find('\0') == std::string_view::npos;
}

class FileSecretBackend final : public RootSecretBackend {
public:
    explicit FileSecretBackend(std::filesystem::path folder) : folder_(std::move(folder)) {}

    base::Result<std::optional<base::SecureBytes>, SecretBackendError> read(std::string_view account) override {
        if (!is_plain_file_name(account)) return std::optional<base::SecureBytes>();
        const std::filesystem::path path = folder_ / std::string(account);
        base::remove_stale_temporaries(path);  // plaintext secrets of interrupted writes
        auto secret = base::read_file_bounded_secret(path, kMaxSecretFile, base::FollowLinks::No);
        if (!secret) {
            if (secret.error().kind == base::FileErrorKind::NotFound) return std::optional<base::SecureBytes>();
            return base::fail(SecretBackendError{secret.error().message});
        }
        return std::optional<base::SecureBytes>(std::move(*secret));
    }

    base::Result<void, SecretBackendError> write(std::string_view account, std::span<const uint8_t> secret) override {
        if (!is_plain_file_name(account))
            return base::fail(SecretBackendError{"root secret account is not a plain file name"});
        TRY(ensure_folder());
        auto written = base::write_file_atomic(folder_ / std::string(account), base::as_text(secret), 0600);
        if (!written) return base::fail(SecretBackendError{written.error().message});
        return {};
    }

    base::Result<void, SecretBackendError> erase(std::string_view account) override {
        if (!is_plain_file_name(account)) return {};
        std::filesystem::path path = folder_ / std::string(account);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return base::fail(SecretBackendError{fmt::format("remove {}: {}", path.string(), std::strerror(errno))});
        return {};
    }

    std::optional<std::string_view> store_name() const override { return kFileStoreName; }

private:
    base::Result<void, SecretBackendError> ensure_folder() {
        std::lock_guard lock(folder_mutex_);
        auto parent = base::create_private_dirs(folder_.parent_path());
        if (!parent) return base::fail(SecretBackendError{parent.error().message});
        auto made = base::create_private_dir(folder_);
        if (!made) return base::fail(SecretBackendError{made.error().message});
        return {};
    }

    std::filesystem::path folder_;
    std::mutex folder_mutex_;
};

}  // namespace

std::shared_ptr<RootSecretBackend> make_file_secret_backend(std::filesystem::path folder) {
    return std::make_shared<FileSecretBackend>(std::move(folder));
}

std::filesystem::path file_secret_folder(const std::filesystem::path& data_dir) { return data_dir / "root-secrets"; }

}  // namespace platform
